// The scan every CPU runs: runs found eight bytes at a time, and bytes that
// are not UTF-8 decoded one at a time from tables.

#include <cstdint>
#include <cstring>

#include "docker_ops/output_scan.h"
#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

// True when any of the eight bytes of `word` is not plain. Exact as a yes/no
// answer (the per-byte flags may be wrong past the first hit, which is why
// the caller then looks byte by byte).
bool has_special_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  auto has_zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t non_ascii = word & kHighs;
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t quote = has_zero_byte(word ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero_byte(word ^ (kOnes * '\\'));
  return (non_ascii | control | quote | backslash) != 0;
}

std::size_t run_length(const unsigned char* data, std::size_t size) {
  std::size_t i = 0;
  for (;;) {
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if (has_special_byte(word)) break;
      i += 8;
    }
    if (i >= size) return size;
    if (data[i] < 0x80) {
      if (!output_bytes::kPlain[data[i]]) return i;
      ++i;
      continue;
    }
    const std::size_t length = utf8::multibyte_length(data + i, size - i);
    if (length == 0) return i;
    i += length;
  }
}

std::size_t copy_run(const unsigned char* data, std::size_t size, char* out) {
  const std::size_t run = run_length(data, size);
  std::memcpy(out, data, run);
  return run;
}

// The rules of lead bytes as tables: the length of the sequence a byte
// begins (0 for bytes that cannot begin one of two bytes or more), and the
// range allowed for its second byte, as its lowest value and its width.
struct LeadTables {
  std::uint8_t length[256];
  std::uint8_t second_low[256];
  std::uint8_t second_width[256];
};

constexpr LeadTables kLeads = [] {
  LeadTables tables{};
  for (std::size_t b = 0; b < 256; ++b) {
    const utf8::LeadRule rule = utf8::lead_rule(static_cast<unsigned char>(b));
    if (rule.length < 2) continue;
    tables.length[b] = rule.length;
    tables.second_low[b] = rule.second_min;
    tables.second_width[b] = static_cast<std::uint8_t>(rule.second_max - rule.second_min);
  }
  return tables;
}();

// Bytes that are not UTF-8 one at a time, with no branch that random bytes
// would make unpredictable: each byte's fate comes from the byte, the three
// after it and what the last lead matched, and it is written by one lookup
// in kPieces. A lead's sequence is whole when its second byte fits it and
// the bytes it needs after that are continuations; an invalid sequence's
// maximal subpart is the lead and the continuations that matched, so a
// continuation belongs to the last lead's sequence when that lead's match
// reaches it, and is replaced on its own otherwise.
//
// It begins only where the bytes begin with an invalid or cut-off sequence,
// and returns once kCleanRun bytes in a row were written as they are (so
// that text goes back to the runs), near the end of `data` (a sequence or CR
// LF pair it began there is finished from the bytes after it), or once `out`
// has passed `out_end`.
std::size_t decode_invalid(const unsigned char* data, std::size_t size, char*& out,
                           const char* out_end) {
  constexpr std::size_t kAhead = 3;
  constexpr std::size_t kCleanRun = 16;
  if (size <= kAhead || data[0] < 0x80 || utf8::multibyte_length(data, size) != 0) return 0;
  char* o = out;
  std::size_t i = 0;
  std::size_t reach_end = 0;  // the bytes before it are the last lead's match
  bool reach_whole = false;   // and that lead's sequence is whole
  std::size_t clean = 0;
  unsigned prev = 0;
  while (i + kAhead < size && o < out_end) {
    const unsigned b = data[i];
    const unsigned length = kLeads.length[b];
    const bool second =
        (length >= 2) &
        (static_cast<std::uint8_t>(data[i + 1] - kLeads.second_low[b]) <= kLeads.second_width[b]);
    const bool third = second & (length >= 3) & ((data[i + 2] & 0xC0) == 0x80);
    const bool fourth = third & (length >= 4) & ((data[i + 3] & 0xC0) == 0x80);
    const unsigned matched = 1u + second + third + fourth;
    const bool lead = b >= 0xC0;
    const bool continuation = (b & 0xC0) == 0x80;
    const bool whole = matched == length;
    const bool reached = i < reach_end;
    const bool replaced = (lead & !whole) | (continuation & !reached);
    const bool dropped = (continuation & reached & !reach_whole) | ((b == '\n') & (prev == '\r'));
    const unsigned fate = unsigned{replaced} * output_bytes::kReplaced +
                          unsigned{dropped} * output_bytes::kDropped;
    const std::uint64_t text = output_bytes::kPieces.of[fate * 256 + b];
    std::memcpy(o, &text, sizeof text);
    o += text >> 56;
    // As masks rather than branches, which random bytes would mispredict.
    const std::size_t lead_mask = 0 - std::size_t{lead};
    reach_end = (reach_end & ~lead_mask) | ((i + matched) & lead_mask);
    reach_whole = (reach_whole & !lead) | (whole & lead);
    clean = (clean + 1) & (0 - std::size_t{fate == output_bytes::kWritten});
    prev = b;
    ++i;
    if (clean >= kCleanRun && i >= reach_end && prev != '\r') {
      out = o;
      return i;
    }
  }
  if (i < reach_end) {
    // The rest of the last lead's match: kept when its sequence is whole,
    // dropped (its U+FFFD is written) when not.
    if (reach_whole) {
      std::memcpy(o, data + i, reach_end - i);
      o += reach_end - i;
    }
    i = reach_end;
  } else if (prev == '\r' && data[i] == '\n') {
    ++i;
  }
  out = o;
  return i;
}

constexpr OutputScanner kPortable{&copy_run, &decode_invalid};

}  // namespace

std::size_t portable_run_length(const unsigned char* data, std::size_t size) {
  return run_length(data, size);
}

const OutputScanner& portable_scanner() { return kPortable; }

}  // namespace nimbrel::docker_ops
