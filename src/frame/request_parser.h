#pragma once
// Reading one request from the bytes of a connection, with the service's
// limits, and the framing rules a request must meet before its body is read.

#include <boost/beast/http/basic_parser.hpp>
#include <optional>

#include "frame/message.h"

namespace nimbrel::frame {

// The memory that kept request bodies take, shared by the parsers of every
// connection, against the router's body_memory_limit().
struct BodyMemory {
  std::size_t held = 0;
};

// Beast's request parser, building a Request, with two differences: fields
// of a chunked body's trailer section are discarded, never merged into the
// header, and the memory a body takes is drawn from a shared BodyMemory
// (the parse fails with kBodyMemoryFull when it would pass `memory_limit`).
// Header limit kHeaderLimit, body limit kBodyLimit. The parser reads only
// what it is given (put); the caller bounds how much it buffers, and so
// bounds a chunk line and the trailer section, which must each be whole in
// the buffer to be parsed.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Bodies bounded one by one only.
  RequestParser() : RequestParser(nullptr, 0) {}
  // Bodies also bounded together: all that `memory` holds stays within
  // `memory_limit`.
  // REQUIRES: `memory` outlives the parser.
  RequestParser(BodyMemory* memory, std::size_t memory_limit);
  // Gives back what the body drew, so it must outlive the request it
  // released.
  ~RequestParser() override;
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The request read so far: the header once is_header_done().
  const Request& get() const { return request_; }
  Request release() { return std::move(request_); }
  // From now on the body's bytes are read and dropped, within the same
  // limits: for a request refused on its header.
  void drop_body() { drop_body_ = true; }

 private:
  void on_request_impl(http::verb method, boost::beast::string_view method_string,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code& ec) override;
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  // Grows the body's room to hold `more` bytes, drawing it from memory_.
  bool make_room(std::size_t more);

  Request request_;
  bool drop_body_ = false;
  BodyMemory* memory_;
  std::size_t memory_limit_;
  std::size_t drawn_ = 0;  // from memory_
};

// The parse error for a body that would pass the parser's memory limit.
inline const boost::system::error_code kBodyMemoryFull =
    make_error_code(boost::system::errc::not_enough_memory);

// The reply refusing a request whose header breaks the framing rules, after
// which the connection must close; nullopt for a header that passes:
//  - HTTP/1.1 without exactly one Host field: 400;
//  - Transfer-Encoding whose last coding is not chunked (`chunked` is the
//    parser's verdict), or chunked applied twice: 400, the body's end cannot
//    be known;
//  - any transfer coding other than the one final chunked: 501.
std::optional<WholeReply> framing_refusal(const Request& header, bool chunked);

// True when the client waits for "100 Continue" before sending its body:
// HTTP/1.1 or later and an Expect of 100-continue in any letter case.
bool expects_continue(const Request& header);

}  // namespace nimbrel::frame
