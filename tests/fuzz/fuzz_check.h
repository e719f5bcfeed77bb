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
    const utf8::Sequence sequence = utf8::first_sequence(text);
    if (sequence.kind != utf8::Sequence::Kind::kValid) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

}  // namespace nimbrel::fuzz
