// A command request from raw bytes, as a client sends them in reads of any
// size: Beast's parser with the service's limits, then the endpoint's steps
// before anything runs (the body as a JSON object, the console line,
// given-ness, trimming, the docker prefix, the word split). The console line
// is always one line of valid UTF-8 without control characters, and the mask
// for login passwords leaves every other command as it is.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docker_ops/console_line.h"
#include "docker_ops/given.h"
#include "docker_ops/words.h"
#include "fuzz_check.h"
#include "service/request_body.h"
#include "util/utf8.h"

namespace {

namespace http = boost::beast::http;
using nimbrel::fuzz::check;
using nimbrel::fuzz::is_valid_utf8;

// The service's limits on a request.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

// One line: the prefix, then no C0, DEL or C1 code point before the final LF.
void check_console_line(std::string_view line) {
  check(line.starts_with("Comando recibido:  "), "console line without its prefix");
  check(line.ends_with('\n'), "console line without its line end");
  check(is_valid_utf8(line), "console line is not valid UTF-8");
  std::string_view rest = line.substr(0, line.size() - 1);
  while (!rest.empty()) {
    // The line is valid UTF-8 (checked above): every sequence is whole.
    const std::size_t length = nimbrel::utf8::first_sequence(rest).length;
    const char32_t c = nimbrel::utf8::decode(rest, length);
    check(c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F),
          "a control character in the console line");
    rest.remove_prefix(length);
  }
}

// What the command endpoint decides from a parsed body, short of running.
void decide(std::string_view body) {
  const auto object = nimbrel::service::read_json_object(body);
  if (!object) return;
  const boost::json::value* command = object->if_contains("textoComando");
  check_console_line(nimbrel::docker_ops::console_line(command));
  if (!nimbrel::docker_ops::is_given(command) || !command->is_string()) return;

  const std::string_view text(command->get_string().data(), command->get_string().size());
  const std::string_view trimmed = nimbrel::utf8::trim_white_space(text);
  check(
      trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
      "trimming left the text");
  bool has_login_word = false;
  for (const auto& span : nimbrel::docker_ops::split_words_lenient(trimmed)) {
    has_login_word = has_login_word || span.word == "login";
  }
  if (!has_login_word) {
    check(nimbrel::docker_ops::mask_login_password(text) == text,
          "a command that is no login was masked");
  }
  if (!trimmed.starts_with("docker")) return;
  const auto words = nimbrel::docker_ops::split_words(trimmed);
  if (words) check(!words->empty(), "a text starting with docker split into no words");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte is the size of each read (0: all at once), the rest the bytes sent.
  const std::size_t read_size = data[0] == 0 ? size : data[0];
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  std::string buffered;  // received, not yet taken by the parser
  boost::beast::error_code ec;
  for (std::size_t at = 0; at < sent.size() && !parser.is_done();) {
    const std::size_t n = std::min(read_size, sent.size() - at);
    buffered.append(sent.substr(at, n));
    at += n;
    buffered.erase(0, parser.put(boost::asio::buffer(buffered), ec));
    if (ec == http::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) return 0;
  }
  if (!parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const auto& request = parser.get();
  check(request.body().size() <= kBodyLimit, "a body past the limit was read");
  decide(request.body());
  return 0;
}
