// The two scans of the output decoder, AVX2 and portable, on any bytes cut
// into reads anywhere: the same escaped text as the plain decoder of
// output_reads.h, byte for byte. Half the inputs are raw bytes; a quarter
// are spelled from a small alphabet of letters in every UTF-8 length
// and of the bytes the decoder stops at, so long runs that cross many
// 32-byte blocks are common, as in real output; a quarter are spelled from
// the bytes at the edges of UTF-8's ranges (leads, continuations, CR, LF),
// so that well-formed, overlong, surrogate and cut-off sequences lie side by
// side, as in binary output.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/output_text.h"
#include "fuzz_check.h"
#include "output_reads.h"

namespace {

using nimbrel::docker_ops::OutputScan;
using nimbrel::docker_ops::OutputText;
using nimbrel::fuzz::check;
using nimbrel::fuzz::decoded_in_reads;
using nimbrel::fuzz::reference_escaped;

constexpr std::string_view kTextAlphabet[] = {
    "a",   "z", " ", "\xc3\xb1", "\xce\xbb", "\xe2\x82\xac", "\xe3\x81\x82", "\xf0\x9f\x98\x80",
    "\r\n", "\r", "\n", "\t", "\"", "\\", "\x1b", "\x7f", "\x80", "\xbf", "\xc0", "\xc2", "\xe0",
    "\xed", "\xef", "\xf0", "\xf4", "\xf5", "\xff", "\xa0", "\x90", "\x8f",
};

constexpr std::string_view kBinaryAlphabet[] = {
    "\x80", "\x8f", "\x90", "\x9f", "\xa0", "\xbf", "\xc0", "\xc1", "\xc2", "\xdf", "\xe0",
    "\xe1", "\xec", "\xed", "\xee", "\xef", "\xf0", "\xf1", "\xf3", "\xf4", "\xf5", "\xff",
    "\r",   "\n",   "a",    "\"",   "\x01",
};

template <std::size_t n>
std::string spelled(std::string_view letters, const std::string_view (&alphabet)[n]) {
  std::string text;
  for (const char letter : letters) text += alphabet[static_cast<unsigned char>(letter) % n];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Bit 0: spelled; bit 1: from the binary alphabet.
  const auto mode = input.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> read_sizes(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (std::size_t& n : read_sizes) n = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::string rest = input.ConsumeRemainingBytesAsString();
  const std::string bytes = (mode & 1) == 0 ? rest
                            : (mode & 2) == 0 ? spelled(rest, kTextAlphabet)
                                              : spelled(rest, kBinaryAlphabet);

  OutputText fastest = decoded_in_reads(bytes, read_sizes, OutputScan::kFastest);
  OutputText portable = decoded_in_reads(bytes, read_sizes, OutputScan::kPortable);
  const std::string expected = reference_escaped(bytes);
  check(fastest.json_escaped() == expected, "the fastest scan differs from the reference");
  check(portable.json_escaped() == expected, "the portable scan differs from the reference");
  check(fastest.empty() == portable.empty(), "the scans differ on empty()");
  return 0;
}
