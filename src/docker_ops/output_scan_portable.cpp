// The scan every CPU runs: runs found eight bytes at a time; no block
// decoder, so everything else goes one special byte at a time in OutputText.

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

std::size_t decode_no_blocks(const unsigned char*, std::size_t, char*&, const char*) { return 0; }

constexpr OutputScanner kPortable{&copy_run, &decode_no_blocks};

}  // namespace

std::size_t portable_run_length(const unsigned char* data, std::size_t size) {
  return run_length(data, size);
}

const OutputScanner& portable_scanner() { return kPortable; }

}  // namespace nimbrel::docker_ops
