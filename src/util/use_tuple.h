#pragma once
// The completion token of every awaited operation on the loop: errors come
// back as values beside the result instead of as exceptions, so a failed
// read or wait is handled where it happens.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace nimbrel
