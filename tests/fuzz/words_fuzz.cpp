// The word splitter on any text: the lenient split never fails and its spans
// lie in the text in order; where the strict split succeeds both give the
// same words, each span read alone gives its word again, and the words quoted
// back into a text split into themselves. Both splits, the mask and the
// console line give exactly what the byte-at-a-time reference gives.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/console_line.h"
#include "docker_ops/words.h"
#include "fuzz_check.h"
#include "words_reference.h"

namespace {

using nimbrel::docker_ops::split_words;
using nimbrel::docker_ops::split_words_lenient;
using nimbrel::fuzz::check;
namespace reference = nimbrel::fuzz::reference;

// The word between single quotes, each quote of its own written as '\''.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = split_words(text);
  const auto lenient = split_words_lenient(text);

  const auto expected_strict = reference::split_words(text);
  check(strict.ok() == expected_strict.ok(), "strict split fails where the reference does not");
  check(strict ? *strict == *expected_strict : strict.error() == expected_strict.error(),
        "strict split differs from the reference");
  const auto expected_lenient = reference::split_words_lenient(text);
  check(lenient.size() == expected_lenient.size(), "lenient split differs from the reference");
  for (std::size_t i = 0; i < lenient.size(); ++i) {
    check(lenient[i].word == expected_lenient[i].word &&
              lenient[i].begin == expected_lenient[i].begin &&
              lenient[i].end == expected_lenient[i].end,
          "a lenient span differs from the reference");
  }
  const boost::json::value command(boost::json::string_view(text.data(), text.size()));
  check(nimbrel::docker_ops::console_line(&command) == reference::console_line(&command),
        "console line differs from the reference");
  check(nimbrel::docker_ops::mask_login_password(text) == reference::mask_login_password(text),
        "mask differs from the reference");

  std::size_t previous_end = 0;
  for (const auto& span : lenient) {
    check(span.begin >= previous_end, "spans overlap or go backwards");
    check(span.begin < span.end && span.end <= text.size(), "span outside the text");
    previous_end = span.end;
  }
  if (!strict) {
    check(!strict.error().empty(), "a failure without a reason");
    return 0;
  }

  check(strict->size() == lenient.size(), "strict and lenient split differ in count");
  for (std::size_t i = 0; i < lenient.size(); ++i) {
    check((*strict)[i] == lenient[i].word, "strict and lenient split differ in a word");
    const std::string_view source =
        text.substr(lenient[i].begin, lenient[i].end - lenient[i].begin);
    const auto alone = split_words(source);
    check(alone && alone->size() == 1 && alone->front() == lenient[i].word,
          "a span read alone is not its word");
  }

  std::string again;
  for (const std::string& word : *strict) {
    if (!again.empty()) again += ' ';
    again += quoted(word);
  }
  const auto resplit = split_words(again);
  check(resplit && *resplit == *strict, "quoted words do not split back into themselves");
  return 0;
}
