#pragma once
// What the output decoder's fuzz targets share: decoding bytes as they come
// in reads of the sizes the input chose.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/output_text.h"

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

}  // namespace nimbrel::fuzz
