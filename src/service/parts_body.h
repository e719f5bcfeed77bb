#pragma once
// A Beast body made of several strings, sent one after another without being
// joined first: the reply to a command is small framing around the (possibly
// large) escaped outputs, and joining them would double the peak memory.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::service {

struct PartsBody {
  using value_type = std::vector<std::string>;

  static std::uint64_t size(const value_type& parts) {
    std::uint64_t total = 0;
    for (const auto& part : parts) total += part.size();
    return total;
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& parts)
        : parts_(parts) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      while (next_ < parts_.size() && parts_[next_].empty()) ++next_;
      if (next_ == parts_.size()) return boost::none;
      const std::string& part = parts_[next_++];
      return std::make_pair(boost::asio::buffer(part), next_ < parts_.size());
    }

   private:
    const value_type& parts_;
    std::size_t next_ = 0;
  };
};

}  // namespace nimbrel::service
