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

  // Hands out the pieces a batch at a time, so a small reply leaves in one
  // write together with its head.
  class writer {
   public:
    using const_buffers_type = std::vector<boost::asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& parts)
        : parts_(parts) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const_buffers_type batch;
      std::size_t bytes = 0;
      while (next_ < parts_.size() && batch.size() < kBatchPieces && bytes < kBatchBytes) {
        const std::string& part = parts_[next_++];
        if (part.empty()) continue;
        batch.emplace_back(boost::asio::buffer(part));
        bytes += part.size();
      }
      if (batch.empty()) return boost::none;
      return std::make_pair(std::move(batch), next_ < parts_.size());
    }

   private:
    static constexpr std::size_t kBatchPieces = 16;
    static constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;
    const value_type& parts_;
    std::size_t next_ = 0;
  };
};

}  // namespace nimbrel::service
