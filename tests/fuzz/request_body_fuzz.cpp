// A command request from raw bytes, as a client sends them in reads of any
// size: the service's parser, reading no more than the session buffers, and
// its framing rules, then the endpoint's steps
// before anything runs (the body as a JSON object, the console line,
// given-ness, trimming, the docker prefix, the word split). The console line
// is always one line of valid UTF-8 without control characters, and the mask
// for login passwords leaves every other command as it is.

#include <boost/asio/buffer.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docker_ops/console_line.h"
#include "docker_ops/given.h"
#include "docker_ops/words.h"
#include "fuzz_check.h"
#include "frame/request_body.h"
#include "frame/request_parser.h"
#include "util/utf8.h"

namespace {

namespace http = boost::beast::http;
using nimbrel::fuzz::check;
using nimbrel::fuzz::is_valid_utf8;

using nimbrel::frame::kBodyLimit;
using nimbrel::frame::kHeaderLimit;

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
  const auto object = nimbrel::frame::read_json_object(body);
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

  // As the session does: empty lines before the request line are passed over.
  std::size_t start = 0;
  while (start < sent.size() && (sent[start] == '\n' || sent.substr(start).starts_with("\r\n"))) {
    start += sent[start] == '\n' ? 1 : 2;
  }
  const std::string_view request_bytes = sent.substr(start);

  nimbrel::frame::RequestParser parser;
  parser.eager(true);
  std::string buffered;  // received, not yet taken by the parser
  boost::beast::error_code ec;
  for (std::size_t at = 0; at < request_bytes.size() && !parser.is_done();) {
    // The session buffers at most the header limit.
    const std::size_t n =
        std::min({read_size, request_bytes.size() - at, kHeaderLimit - buffered.size()});
    buffered.append(request_bytes.substr(at, n));
    at += n;
    buffered.erase(0, parser.put(boost::asio::buffer(buffered), ec));
    if (ec == http::error::need_more) {
      ec = {};
      if (buffered.size() == kHeaderLimit) return 0;  // past the limit: refused
      continue;
    }
    if (ec) return 0;
  }
  if (ec || !parser.is_done()) return 0;
  const auto& request = parser.get();
  check(request.body().size() <= kBodyLimit, "a body past the limit was read");
  // Every field comes from the header section, none from a trailer.
  const std::string_view header_section =
      request_bytes.substr(0, request_bytes.find("\r\n\r\n") + 4);
  for (const auto& field : request) {
    const std::string_view name = field.name_string();
    check(boost::algorithm::ifind_first(header_section, name).begin() != header_section.end(),
          "a header field that is not in the header section");
  }
  if (nimbrel::frame::framing_refusal(request, parser.chunked())) return 0;
  check(request.version() < 11 || request.count(http::field::host) == 1,
        "HTTP/1.1 without exactly one Host passed");
  decide(request.body());
  return 0;
}
