/*
 * Builds a Request from the callbacks Beast's parser makes: the request line and fields go into
 * request_ first, then the body's bytes. Body bytes that are kept pass through make_room, which
 * draws their room from the shared BodyMemory before the string grows; the destructor returns the
 * whole draw. framing_refusal and expects_continue stand apart from the parser and judge a header
 * already read.
 */
#include "frame/request_parser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <string>
#include <vector>

#include "frame/field_value.h"

namespace nimbrel::frame {
namespace {

namespace beast = boost::beast;

// The codings named by every Transfer-Encoding field, in order, without
// their parameters.
std::vector<std::string_view> transfer_codings(const Request& header) {
  std::vector<std::string_view> codings;
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view value = field->value();
    while (!value.empty()) {
      // Takes one item per turn: "gzip;q=1, chunked" gives "gzip", then "chunked". Empty items, as
      // in ",,", are skipped.
      const auto comma = value.find(',');
      const std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const std::string_view coding = trim(item.substr(0, item.find(';')));
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  return codings;
}

}  // namespace

RequestParser::RequestParser(BodyMemory* memory, std::size_t memory_limit)
    : memory_(memory), memory_limit_(memory_limit) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  body_limit(kBodyLimit);
}

RequestParser::~RequestParser() {
  if (memory_ != nullptr) memory_->held -= drawn_;
}

// Makes sure `more` bytes fit, or returns false with the body and the accounts unchanged. A full
// body of 1000 bytes that needs 10 more asks for max(1010, 2000) = 2000, if kBodyLimit allows that
// much.
bool RequestParser::make_room(std::size_t more) {
  std::string& body = request_.body();
  if (body.size() + more <= body.capacity()) return true;
  // Grown by doubling, but never past the body limit, so a body never holds
  // more than kBodyLimit.
  const std::size_t room =
      std::min(std::max(body.size() + more, 2 * body.capacity()), std::max(kBodyLimit, body.size() + more));
  if (memory_ != nullptr) {
    // Only growth is charged: with drawn_ at 1000 and room at 2000, held rises by 1000. Both
    // counts change before reserve(), so if that throws, the destructor still gives the draw back.
    const std::size_t extra = room > drawn_ ? room - drawn_ : 0;
    if (memory_->held + extra > memory_limit_) return false;
    memory_->held += extra;
    drawn_ += extra;
  }
  body.reserve(room);
  return true;
}

void RequestParser::on_request_impl(http::verb method, beast::string_view method_string,
                                    beast::string_view target, int version,
                                    beast::error_code& ec) {
  // Beast's method() setter throws on verb::unknown, so a method it does not know is kept as its
  // text.
  if (method == http::verb::unknown) {
    request_.method_string(method_string);
  } else {
    request_.method(method);
  }
  request_.target(target);
  request_.version(static_cast<unsigned>(version));
  ec = {};
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  ec = {};
  // A trailer field: its sender cannot have meant it as a header field, and
  // merged it could pass for one (an Origin, an Accept).
  if (is_header_done()) return;
  // insert(), unlike set(), keeps repeated fields apart. framing_refusal counts Host fields and
  // the router counts Origin fields, so both depend on duplicates surviving here.
  request_.insert(name, name_string, value);
}

void RequestParser::on_header_impl(beast::error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      beast::error_code& ec) {
  // A declared length is reserved in one step, so a body the shared memory cannot hold fails
  // before its bytes are stored. A chunked body declares none and grows in on_body_impl instead.
  ec = {};
  // The length has passed the body limit already.
  if (content_length && !drop_body_ && !make_room(static_cast<std::size_t>(*content_length))) {
    ec = kBodyMemoryFull;
  }
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  ec = {};
  // Reporting the full size marks the bytes as consumed, so parsing goes on to the body's end
  // while nothing more is stored or drawn.
  if (drop_body_) return body.size();
  if (!make_room(body.size())) {
    ec = kBodyMemoryFull;
    return 0;
  }
  request_.body().append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view,
                                         beast::error_code& ec) {
  ec = {};  // extensions mean nothing here
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code& ec) { ec = {}; }

std::optional<WholeReply> framing_refusal(const Request& header, bool chunked) {
  if (header.version() >= kHttp11 && header.count(http::field::host) != 1) {
    return detail_reply(http::status::bad_request,
                        "an HTTP/1.1 request needs exactly one Host field");
  }
  const std::vector<std::string_view> codings = transfer_codings(header);
  // A Transfer-Encoding field that names no coding, such as an empty one, does not pass here: it
  // goes on to the `chunked` check below.
  if (codings.empty() && header.find(http::field::transfer_encoding) == header.end()) {
    return std::nullopt;
  }
  // Reading on would take the body's bytes for the next request (request
  // smuggling), so these are refused and the connection closed.
  if (!chunked) {
    return detail_reply(http::status::bad_request, "Transfer-Encoding must end with chunked");
  }
  // The last coding is left out, as `chunked` has vouched for it: "chunked, chunked" is refused
  // here, while "gzip, chunked" goes on to the 501 that names gzip. Writing i + 1 keeps the bound
  // from wrapping when the list is empty.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) {
      return detail_reply(http::status::bad_request, "chunked may be applied only once");
    }
  }
  if (codings.size() > 1) {
    return detail_reply(http::status::not_implemented,
                        "transfer coding " + std::string(codings[0]) + " is not implemented");
  }
  return std::nullopt;
}

bool expects_continue(const Request& header) {
  const auto expect = header.find(http::field::expect);
  return header.version() >= kHttp11 && expect != header.end() &&
         beast::iequals(trim(expect->value()), "100-continue");
}

}  // namespace nimbrel::frame
