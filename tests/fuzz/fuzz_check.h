#pragma once
// What the fuzz targets share: a check that stops the run with a message the
// fuzzer keeps next to the input, and a UTF-8 validity test.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/utf8.h"

namespace nimbrel::fuzz {

// Aborts (a crash to libFuzzer, which saves the input) when `ok` is false.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

inline bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t subpart = 0;
    const std::size_t length = utf8::valid_sequence_length(text, &subpart);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace nimbrel::fuzz
