// Output decoding on any bytes docker might write, cut into reads anywhere:
// the text is the same as from one read, is valid JSON string content whose
// decoded form has no CR, and is the input itself when the input was valid
// UTF-8 without CR.

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "docker_ops/output_text.h"
#include "fuzz_check.h"
#include "output_reads.h"

namespace {

using nimbrel::docker_ops::OutputScan;
using nimbrel::docker_ops::OutputText;
using nimbrel::fuzz::check;
using nimbrel::fuzz::decoded_in_reads;
using nimbrel::fuzz::is_valid_utf8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Where the reads end, taken from the end of the input; the rest is output.
  std::vector<std::size_t> read_sizes(input.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (std::size_t& n : read_sizes) n = input.ConsumeIntegralInRange<std::size_t>(0, 16);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  OutputText whole;
  whole.append(bytes);
  whole.finish();

  OutputText in_reads = decoded_in_reads(bytes, read_sizes, OutputScan::kFastest);

  const std::string escaped = whole.json_escaped();
  check(in_reads.json_escaped() == escaped, "reads cut elsewhere decode differently");
  std::string joined;
  for (const std::string& piece : in_reads.take_json_pieces()) joined += piece;
  check(joined == escaped, "the pieces do not make up the text");

  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse("\"" + escaped + "\"", ec);
  check(!ec && parsed.is_string(), "not valid JSON string content");
  const boost::json::string& text = parsed.get_string();
  const std::string_view decoded(text.data(), text.size());
  check(decoded.find('\r') == std::string_view::npos, "a CR survived");
  check(whole.empty() == decoded.empty(), "empty() is wrong");
  if (is_valid_utf8(bytes) && bytes.find('\r') == std::string::npos) {
    check(decoded == bytes, "valid UTF-8 without CR was changed");
  }
  return 0;
}
