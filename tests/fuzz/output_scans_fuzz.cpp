// The two scans of the output decoder, AVX2 and portable, on any bytes cut
// into reads anywhere: the same escaped text, the same decoded size. Half the
// inputs are raw bytes; the other half are spelled from a small alphabet of
// letters in every UTF-8 length and of the bytes the decoder stops at, so
// long runs that cross many 32-byte blocks are common, as in real output.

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

constexpr std::string_view kAlphabet[] = {
    "a",   "z", " ", "\xc3\xb1", "\xce\xbb", "\xe2\x82\xac", "\xe3\x81\x82", "\xf0\x9f\x98\x80",
    "\r\n", "\r", "\n", "\t", "\"", "\\", "\x1b", "\x7f", "\x80", "\xbf", "\xc0", "\xc2", "\xe0",
    "\xed", "\xef", "\xf0", "\xf4", "\xf5", "\xff", "\xa0", "\x90", "\x8f",
};

std::string spelled(std::string_view letters) {
  std::string text;
  for (const char letter : letters) {
    text += kAlphabet[static_cast<unsigned char>(letter) % std::size(kAlphabet)];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool spell = input.ConsumeBool();
  std::vector<std::size_t> read_sizes(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (std::size_t& n : read_sizes) n = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::string rest = input.ConsumeRemainingBytesAsString();
  const std::string bytes = spell ? spelled(rest) : rest;

  OutputText fastest = decoded_in_reads(bytes, read_sizes, OutputScan::kFastest);
  OutputText portable = decoded_in_reads(bytes, read_sizes, OutputScan::kPortable);
  check(fastest.json_escaped() == portable.json_escaped(), "the scans decode differently");
  check(fastest.empty() == portable.empty(), "the scans differ on empty()");
  return 0;
}
