#pragma once
// What the output decoder's fuzz targets share: decoding bytes as they come
// in reads of the sizes the input chose, and the plain decoder both scans
// must agree with.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/output_text.h"
#include "util/utf8.h"

namespace nimbrel::fuzz {

// Decodes `bytes` with `scan`, cut after each of `read_sizes` bytes (then
// the rest in one read), and finishes the stream.
inline docker_ops::OutputText decoded_in_reads(const std::string& bytes,
                                               const std::vector<std::size_t>& read_sizes,
                                               docker_ops::OutputScan scan) {
  docker_ops::OutputText text(scan);
  std::size_t at = 0;
  for (const std::size_t n : read_sizes) {
    const std::size_t taken = std::min(n, bytes.size() - at);
    text.append(std::string_view(bytes).substr(at, taken));
    at += taken;
  }
  text.append(std::string_view(bytes).substr(at));
  text.finish();
  return text;
}

// The escaped text of `bytes` the plain way, one sequence at a time: CR LF
// and lone CR as LF, one U+FFFD per maximal subpart of an invalid sequence,
// JSON escapes for `"`, `\` and the control characters.
inline std::string reference_escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::first_sequence(bytes.substr(i));
      if (sequence.kind == utf8::Sequence::Kind::kValid) {
        out += bytes.substr(i, sequence.length);
      } else {
        out += "\xEF\xBF\xBD";
      }
      i += sequence.length;
      continue;
    }
    ++i;
    switch (c) {
      case '\r':
        out += "\\n";
        if (i < bytes.size() && bytes[i] == '\n') ++i;
        break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace nimbrel::fuzz
