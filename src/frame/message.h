#pragma once
// What a handler sees of the frame: the request it is given, the reply it
// returns, and the limits every request was read within.

#include <algorithm>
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
// What the bodies of every request being read or served may take together,
// for a wait queue of `queue_capacity` tickets: room for a body of the
// largest size on each ticket, and for one at least. Only routes that read
// their bodies keep them (the others drop them as they arrive); a queued
// route's requests are turned away by the full queue first, and a route that
// reads its body without queueing shares the same room. Past it a request
// gets 503 instead of more memory.
constexpr std::size_t body_memory_limit(std::size_t queue_capacity) {
  return std::max<std::size_t>(queue_capacity, 1) * kBodyLimit;
}
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{60};

}  // namespace nimbrel::frame
