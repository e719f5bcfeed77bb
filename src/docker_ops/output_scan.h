#pragma once
// The two ways OutputText finds, in docker's bytes, what it must change: one
// for every CPU (output_scan_portable.cpp) and one with AVX2
// (output_scan_avx2.cpp), behind one interface, chosen once. Both give the
// same text: the unit tests and the fuzz target output_scans compare them.
// Also what every scan writes for a byte it changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nimbrel::docker_ops {

struct OutputScanner {
  // Copies the run at the start of `data` that goes through unchanged (plain
  // ASCII and well-formed multi-byte UTF-8; a run ends at `"`, `\`, a
  // control character, or an invalid or cut-off sequence) to `out`; returns
  // its length. REQUIRES: room at `out` for `size` bytes.
  std::size_t (*copy_run)(const unsigned char* data, std::size_t size, char* out);

  // Decodes whole blocks at the start of `data`: well-formed text, the
  // escapes, CR LF or a lone CR as LF, and each invalid sequence as U+FFFD,
  // as OutputText would one byte at a time. Writes at `out` and moves it on;
  // returns how many bytes it used, which may be none. It leaves to the
  // caller at least a sequence that the end of `data` cuts short and a CR
  // that ends `data` (the next read may complete either), and stops once
  // `out` has passed `out_end`; it always stops between two sequences and
  // never between a CR and its LF.
  // REQUIRES: `data` starts a sequence and is not the LF of a CR LF pair;
  // room at `out` for (out_end - out) + kBlocksOverrun bytes.
  std::size_t (*decode_blocks)(const unsigned char* data, std::size_t size, char*& out,
                               const char* out_end);
};

// How far decode_blocks may write past `out_end`.
inline constexpr std::size_t kBlocksOverrun = 6 * 128 + 128;

// Every CPU's way: runs eight bytes at a time, invalid bytes from tables.
const OutputScanner& portable_scanner();
// The AVX2 way, or nullptr where the CPU (or the build's target) has none.
const OutputScanner* avx2_scanner();
// The fastest of the two this CPU runs, chosen at the first call.
const OutputScanner& fastest_scanner();

// The portable scan's run length, with which the AVX2 scan ends its runs.
std::size_t portable_run_length(const unsigned char* data, std::size_t size);

namespace output_bytes {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes copied through unchanged: printable ASCII (and DEL) except `"` and `\`.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

inline char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// `"`, `\` or a control character other than CR, escaped for the inside of
// a JSON string.
inline char* put_escape(char* out, unsigned char c) {
  switch (c) {
    case '"': return put(out, "\\\"");
    case '\\': return put(out, "\\\\");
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

// What a byte becomes, by what the scan found it to be (kept as it is, or
// escaped; the U+FFFD of an invalid sequence; nothing), as one piece: its
// text in the low bytes, the length of that text in the top one, so that
// writing a byte is one load and one eight-byte store.
enum ByteFate : std::uint8_t { kWritten = 0, kReplaced = 1, kDropped = 2 };

inline constexpr std::uint64_t piece(std::string_view text) {
  std::uint64_t value = std::uint64_t{text.size()} << 56;
  for (std::size_t i = 0; i < text.size(); ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  }
  return value;
}

// By fate * 256 + byte.
struct Pieces {
  std::uint64_t of[3 * 256];
};

inline constexpr Pieces kPieces = [] {
  Pieces pieces{};
  for (std::size_t b = 0; b < 256; ++b) {
    char text[8] = {static_cast<char>(b)};
    std::size_t size = 1;
    if (b == '\r') {
      text[0] = '\\';
      text[1] = 'n';
      size = 2;
    } else if (b < 0x80 && !kPlain[b]) {
      // put_escape's text, spelled out so that the table is built at compile time.
      constexpr char kHex[] = "0123456789abcdef";
      text[0] = '\\';
      size = 2;
      switch (b) {
        case '"': text[1] = '"'; break;
        case '\\': text[1] = '\\'; break;
        case '\n': text[1] = 'n'; break;
        case '\t': text[1] = 't'; break;
        case '\b': text[1] = 'b'; break;
        case '\f': text[1] = 'f'; break;
        default:
          text[1] = 'u';
          text[2] = '0';
          text[3] = '0';
          text[4] = kHex[b >> 4];
          text[5] = kHex[b & 0xF];
          size = 6;
      }
    }
    pieces.of[kWritten * 256 + b] = piece(std::string_view(text, size));
    pieces.of[kReplaced * 256 + b] = piece(kReplacement);
    pieces.of[kDropped * 256 + b] = 0;
  }
  return pieces;
}();

}  // namespace output_bytes
}  // namespace nimbrel::docker_ops
