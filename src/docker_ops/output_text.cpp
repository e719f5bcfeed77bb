#include "docker_ops/output_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "docker_ops/reply_memory.h"
#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes copied through unchanged: printable ASCII (and DEL) except `"` and `\`.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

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

// How many bytes at the start of `bytes` are copied through as they are.
// Plain ASCII and well-formed multi-byte UTF-8 are, so text in any script is
// one run; what ends a run is `"`, `\`, a control character, or an invalid or
// cut-off sequence. Eight bytes at a time: the way for any CPU.
std::size_t portable_run_length(const unsigned char* data, std::size_t size) {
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
      if (!kPlain[data[i]]) return i;
      ++i;
      continue;
    }
    const std::size_t length = utf8::multibyte_length(data + i, size - i);
    if (length == 0) return i;
    i += length;
  }
}

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* put_control_escape(char* out, unsigned char c) {
  switch (c) {
    case '\n': return put(out, "\\n");
    case '\t': return put(out, "\\t");
    case '\b': return put(out, "\\b");
    case '\f': return put(out, "\\f");
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  return put(out, std::string_view(escape, sizeof escape));
}

// `"`, `\` or a control character other than CR, escaped.
char* put_escape(char* out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out[0] = '\\';
    out[1] = static_cast<char>(c);
    return out + 2;
  }
  return put_control_escape(out, c);
}

#if defined(__x86_64__)

// The same answer 32 bytes at a time with AVX2. Each block is checked for
// bytes that end a run and, when it holds non-ASCII bytes, validated as
// UTF-8 with the previous block's last bytes (the table lookups of Keiser
// and Lemire, "Validating UTF-8 in less than one instruction per byte",
// 2021): three lookups by nibble of each byte and the one before it give
// every error of a two-byte window; a third or fourth byte must be a
// continuation, which the window cannot see, and is checked apart. Where a
// block holds something to stop at, the exact spot is left to the portable
// scan, from the last point known to lie between sequences: so the two
// answers are the same by construction, and the portable scan never reads
// more than a block and a sequence.
namespace avx2 {

#define NIMBREL_AVX2 __attribute__((target("avx2")))

NIMBREL_AVX2 inline __m256i table(std::uint8_t t0, std::uint8_t t1, std::uint8_t t2, std::uint8_t t3,
                                  std::uint8_t t4, std::uint8_t t5, std::uint8_t t6, std::uint8_t t7,
                                  std::uint8_t t8, std::uint8_t t9, std::uint8_t t10,
                                  std::uint8_t t11, std::uint8_t t12, std::uint8_t t13,
                                  std::uint8_t t14, std::uint8_t t15) {
  return _mm256_setr_epi8(
      static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
      static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
      static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
      static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15),
      static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
      static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
      static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
      static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15));
}

// The errors a pair of bytes can show, one bit each.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90.., F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // two continuations (fine as third or fourth byte)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// `input` shifted by `n` bytes, the first `n` taken from the end of `prev`.
template <int n>
NIMBREL_AVX2 inline __m256i previous(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - n);
}

NIMBREL_AVX2 inline __m256i high_nibbles(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// Non-zero where `input`, after `prev`, is not well-formed UTF-8 (a
// sequence cut off by the block's end is not an error yet).
NIMBREL_AVX2 inline __m256i utf8_errors(__m256i input, __m256i prev) {
  const __m256i prev1 = previous<1>(input, prev);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
            kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(prev1));
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr std::uint8_t kContinuation = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooShort, kContinuation | kOverlong3 | kTooLarge1000 | kOverlong4,
            kContinuation | kOverlong3 | kTooLarge, kContinuation | kSurrogate | kTooLarge,
            kContinuation | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
      high_nibbles(input));
  const __m256i pair_errors =
      _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // A third byte (two after E0..FF) or fourth (three after F0..FF) must be
  // a continuation; the pair check marks those as two continuations.
  const __m256i third = _mm256_subs_epu8(previous<2>(input, prev), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(previous<3>(input, prev), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, pair_errors);
}

// Bit i set where byte i ends a run when it is ASCII: below 0x20, `"`, `\`.
NIMBREL_AVX2 inline std::uint32_t stops(__m256i input) {
  const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(input, _mm256_set1_epi8(0x1F)),
                                            _mm256_set1_epi8(0x1F));
  const __m256i quote = _mm256_cmpeq_epi8(input, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(input, _mm256_set1_epi8('\\'));
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(control, _mm256_or_si256(quote, backslash))));
}

// How many of the block's last bytes begin a sequence it cuts off (0-3).
inline std::size_t cut_off_tail(const unsigned char* end) {
  if (end[-1] >= 0xC0) return 1;
  if (end[-2] >= 0xE0) return 2;
  if (end[-3] >= 0xF0) return 3;
  return 0;
}

// Copies the run to `out` as it goes (a block is stored before it is known
// how much of it belongs to the run: what lies past the run is written over
// later). REQUIRES: `out` has room for `size` bytes.
NIMBREL_AVX2 std::size_t copy_run(const unsigned char* data, std::size_t size, char* out) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  std::size_t settled = 0;  // everything before it is copied through; a sequence starts there
  bool cut_off = false;     // the previous block ended inside a sequence
  __m256i prev = _mm256_setzero_si256();
  while (i + kBlock <= size) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), input);
    const std::uint32_t stop = stops(input);
    const bool ascii = _mm256_movemask_epi8(input) == 0;
    bool valid = ascii && !cut_off;
    if (!valid) {
      const __m256i errors = utf8_errors(input, prev);
      valid = _mm256_testz_si256(errors, errors) != 0;
    }
    if (stop != 0) {
      // Valid up to the stop, which no sequence can reach into.
      if (valid) return i + static_cast<std::size_t>(__builtin_ctz(stop));
      break;
    }
    if (!valid) break;
    const std::size_t tail = cut_off_tail(data + i + kBlock);
    cut_off = tail > 0;
    i += kBlock;
    settled = i - tail;
    prev = input;
  }
  const std::size_t rest = portable_run_length(data + settled, size - settled);
  std::memcpy(out + settled, data + settled, rest);
  return settled + rest;
}

// Copies 64 bytes, however many of them are wanted.
NIMBREL_AVX2 inline void copy64(char* to, const unsigned char* from) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), first);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), second);
}

// What decode_blocks did: the input it used and the text that stands for it.
struct Decoded {
  std::size_t used = 0;
  std::size_t text = 0;  // bytes of decoded text, before escaping
};

// Decodes 64 bytes at a time for as long as the blocks are well-formed,
// writing what a block stops at (a control character, `"`, `\`) escaped in
// place, CR LF or a lone CR as LF, without leaving the loop: in docker's
// output a line end comes every few dozen bytes, and ending the run at each
// cost more than the scan. Every piece is copied with one 64-byte load and
// store, so the loop keeps 64 bytes past its block to read (it leaves the
// last 127 or fewer bytes to the caller) and may write 64 bytes past `out`'s
// text. It stops before a block that is not well-formed UTF-8 and once
// `out` has passed `out_end`, always between two sequences and never inside
// a CR LF pair. REQUIRES: `data` starts a sequence; room at `out` for
// (out_end - out) + 6 * 64 + 64 bytes.
NIMBREL_AVX2 Decoded decode_blocks(const unsigned char* data, std::size_t size, char*& out,
                                   const char* out_end) {
  constexpr std::size_t kBlock = 64;
  char* o = out;
  std::size_t i = 0;
  std::size_t from = 0;       // the next byte to write; past i by one after a CR LF across blocks
  std::size_t joined_lf = 0;  // LFs taken with the CR before them
  bool after_ascii = true;    // the block before ended in ASCII, so cut off no sequence
  __m256i prev = _mm256_setzero_si256();
  while (i + 2 * kBlock <= size && o < out_end) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    const bool second_ascii = _mm256_movemask_epi8(second) == 0;
    if (!after_ascii || !second_ascii || _mm256_movemask_epi8(first) != 0) {
      const __m256i errors =
          _mm256_or_si256(utf8_errors(first, prev), utf8_errors(second, first));
      if (_mm256_testz_si256(errors, errors) == 0) break;
    }
    // In well-formed text, no byte a block stops at lies inside a sequence.
    std::uint64_t stop = stops(first) | std::uint64_t{stops(second)} << 32;
    if (from > i) stop &= ~std::uint64_t{1};  // the LF of a CR LF pair, written with the CR
    for (; stop != 0; stop &= stop - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(stop));
      const std::size_t at = i + bit;
      copy64(o, data + from);
      o += at - from;
      const unsigned char c = data[at];
      from = at + 1;
      if (c == '\r') {
        o = put(o, "\\n");
        if (data[from] == '\n') {
          ++from;
          ++joined_lf;
          stop &= ~(std::uint64_t{2} << bit);  // nothing when the LF is the next block's
        }
      } else {
        o = put_escape(o, c);
      }
    }
    const std::size_t end = i + kBlock;
    if (from < end) {
      copy64(o, data + from);
      o += end - from;
      from = end;
    }
    after_ascii = second_ascii;
    prev = second;
    i = end;
  }
  // A sequence cut off by the last block's end is known to be whole only
  // once the next block is checked: it is left to the caller.
  const std::size_t tail = i == 0 || after_ascii ? 0 : cut_off_tail(data + i);
  out = o - tail;
  return {.used = from - tail, .text = from - tail - joined_lf};
}

#undef NIMBREL_AVX2

}  // namespace avx2

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#endif

// Copies the run at the start of `bytes` to `out`; returns its length.
// REQUIRES: `out` has room for bytes.size() bytes.
std::size_t copy_run(std::string_view bytes, char* out, bool avx2) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  if (avx2) return avx2::copy_run(data, bytes.size(), out);
#endif
  (void)avx2;
  const std::size_t run = portable_run_length(data, bytes.size());
  std::memcpy(out, data, run);
  return run;
}

bool use_avx2(OutputScan scan) {
#if defined(__x86_64__)
  return scan == OutputScan::kFastest && has_avx2();
#else
  (void)scan;
  return false;
#endif
}

// Where append writes before the text joins the pieces: one copy per read
// into memory kept for the next, instead of many small appends to pieces.
// Runs are looked for in windows of kWindow bytes, and what was written goes
// to the pieces once it passes kWindow, so the scratch never needs more than
// twice that: a special byte writes at most a control character's six-byte
// escape, the sequence pending from a read at most four, and the blocks stop
// within a block's escapes and its 64 bytes of overrun past kWindow.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kScratch = 2 * kWindow + 64;
constexpr std::size_t kBlocksPause = 64;

char* scratch() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kScratch);
  return buffer.get();
}

// Pieces start small, for the many short outputs, and grow to this.
constexpr std::size_t kFirstPiece = 256;
constexpr std::size_t kLargestPiece = 1024 * 1024;

}  // namespace

void TextPieces::append(const char* data, std::size_t size) {
  size_ += size;
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      const std::size_t capacity =
          pieces_.empty() ? std::max(kFirstPiece, size)
                          : std::clamp(2 * pieces_.back().capacity(), size, kLargestPiece);
      if (capacity >= kLargestPiece) ReplyMemory::note_large_output();
      pieces_.emplace_back().reserve(capacity);
    }
    std::string& piece = pieces_.back();
    const std::size_t taken = std::min(size, piece.capacity() - piece.size());
    piece.append(data, taken);
    data += taken;
    size -= taken;
  }
}

std::string TextPieces::joined() const {
  std::string text;
  text.reserve(size_);
  for (const auto& piece : pieces_) text += piece;
  return text;
}

std::vector<std::string> TextPieces::take_pieces() {
  size_ = 0;
  return std::move(pieces_);
}

void OutputText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (after_cr_) {
    after_cr_ = false;
    if (bytes[0] == '\n') bytes.remove_prefix(1);
  }
  char* const start = scratch();
  char* out = start;
  auto pass_full_scratch = [&] {
    if (static_cast<std::size_t>(out - start) > kWindow) {
      escaped_.append(start, static_cast<std::size_t>(out - start));
      out = start;
    }
  };
  if (pending_size_ > 0 && !bytes.empty()) bytes.remove_prefix(complete_pending(bytes, out));
  const bool avx2 = use_avx2(scan_);
#if defined(__x86_64__)
  // After a block that is not well-formed, the next kBlocksPause bytes go the
  // scalar way before the blocks are tried again (once no more than this many
  // bytes are left): trying them at every replaced byte of binary output cost
  // more than it won.
  std::size_t blocks_when_left = bytes.size();
#endif
  while (!bytes.empty()) {
#if defined(__x86_64__)
    if (avx2 && bytes.size() <= blocks_when_left) {
      const auto decoded = avx2::decode_blocks(reinterpret_cast<const unsigned char*>(bytes.data()),
                                               bytes.size(), out, start + kWindow);
      decoded_size_ += decoded.text;
      bytes.remove_prefix(decoded.used);
      if (decoded.used == 0) blocks_when_left = bytes.size() - std::min(bytes.size(), kBlocksPause);
      pass_full_scratch();
      if (bytes.empty()) break;
    }
#endif
    // What the blocks leave (the last bytes, or what is not well-formed)
    // goes one run and one special byte at a time. A run cut short by the
    // window's end goes on in the next turn; a sequence cut by it is read
    // whole by write_special, which sees it all.
    const std::size_t run = copy_run(bytes.substr(0, kWindow), out, avx2);
    out += run;
    decoded_size_ += run;
    bytes.remove_prefix(run);
    if (!bytes.empty() && run < kWindow) bytes.remove_prefix(write_special(bytes, out));
    pass_full_scratch();
  }
  escaped_.append(start, static_cast<std::size_t>(out - start));
}

std::size_t OutputText::complete_pending(std::string_view bytes, char*& out) {
  // The pending bytes joined with as many new ones as the sequence can
  // still use, then read as if they had come together.
  char joined[4];
  const std::size_t held = pending_size_;
  std::memcpy(joined, pending_, held);
  const std::size_t taken = std::min(bytes.size(), sizeof joined - held);
  std::memcpy(joined + held, bytes.data(), taken);
  pending_size_ = 0;
  // The pending bytes begin a valid sequence, so whatever is read covers
  // them all.
  return write_sequence(std::string_view(joined, held + taken), out) - held;
}

std::size_t OutputText::write_special(std::string_view bytes, char*& out) {
  const auto c = static_cast<unsigned char>(bytes[0]);
  if (c >= 0x80) return write_sequence(bytes, out);
  decoded_size_ += 1;
  if (c == '\r') {
    out = put(out, "\\n");
    if (bytes.size() == 1) {
      after_cr_ = true;
      return 1;
    }
    return bytes[1] == '\n' ? 2 : 1;
  }
  out = put_escape(out, c);
  return 1;
}

std::size_t OutputText::write_sequence(std::string_view bytes, char*& out) {
  const utf8::Sequence sequence = utf8::first_sequence(bytes);
  switch (sequence.kind) {
    case utf8::Sequence::Kind::kValid:
      out = put(out, bytes.substr(0, sequence.length));
      decoded_size_ += sequence.length;
      break;
    case utf8::Sequence::Kind::kIncomplete:
      std::memcpy(pending_, bytes.data(), sequence.length);
      pending_size_ = sequence.length;
      break;
    case utf8::Sequence::Kind::kInvalid:
      out = put(out, kReplacement);
      decoded_size_ += kReplacement.size();
      break;
  }
  return sequence.length;
}

void OutputText::finish() {
  if (pending_size_ > 0) {
    // What is left is one maximal subpart cut off by the end of the stream.
    escaped_.append(kReplacement);
    decoded_size_ += kReplacement.size();
    pending_size_ = 0;
  }
  after_cr_ = false;
}

}  // namespace nimbrel::docker_ops
