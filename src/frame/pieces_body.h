#pragma once
// A Beast body made of several strings, sent one after another without being
// joined first: the reply to a command is small framing around the (possibly
// large) escaped outputs, and joining them would double the peak memory.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::frame {

struct PiecesBody {
  using value_type = std::vector<std::string>;

  static std::uint64_t size(const value_type& pieces) {
    std::uint64_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    return total;
  }

  class writer {
   public:
    using const_buffers_type = std::vector<boost::asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, value_type& pieces)
        : pieces_(pieces) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    // Hands out the pieces in batches of at most kBatch bytes: a small reply
    // leaves in one write together with its header, a large one in writes
    // short enough that the loop turns often, so other connections are not
    // held up while it goes out. Beast asks for a batch only once the one
    // before is written, so the pieces done by then are freed: a large
    // reply's memory is returned as it goes out, not all at once at its end.
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      for (; released_ < next_; ++released_) std::string().swap(pieces_[released_]);
      const_buffers_type batch;
      std::size_t room = kBatch;
      while (next_ < pieces_.size() && room > 0) {
        const std::string& piece = pieces_[next_];
        const std::size_t taken = std::min(room, piece.size() - offset_);
        if (taken > 0) batch.emplace_back(piece.data() + offset_, taken);
        room -= taken;
        offset_ += taken;
        if (offset_ == piece.size()) {
          ++next_;
          offset_ = 0;
        }
      }
      if (batch.empty()) return boost::none;
      return std::make_pair(std::move(batch), next_ < pieces_.size());
    }

   private:
    static constexpr std::size_t kBatch = 128 * 1024;
    value_type& pieces_;
    std::size_t next_ = 0;      // the first piece not wholly handed out
    std::size_t offset_ = 0;    // how much of it has been
    std::size_t released_ = 0;  // the first piece not yet freed
  };
};

}  // namespace nimbrel::frame
