#pragma once
// What a handler sees of the frame: the request it is given, the reply it
// returns, and the limits every request was read within.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "frame/replies.h"

namespace nimbrel::frame {

using Request = http::request<http::string_body>;
using Handler = std::function<boost::asio::awaitable<Reply>(const Request&)>;

// Beast's number for HTTP/1.1 (major times ten plus minor).
inline constexpr unsigned kHttp11 = 11;

// Limits of what a client may send. The header limit also bounds each chunk
// line and a chunked body's trailer section.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
// What the bodies of every request being read or served may take together:
// room for the running command's body and the 64 waiting beside it, each of
// the largest size. Only routes that read their bodies keep them (the others
// drop them as they arrive), and those wait in a bounded queue, so the queue
// refuses first; this bound holds whatever routes a build adds, and past it
// a request gets 503 instead of more memory.
inline constexpr std::size_t kBodyMemoryLimit = 65 * kBodyLimit;
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{60};

}  // namespace nimbrel::frame
