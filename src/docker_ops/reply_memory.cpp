#include "docker_ops/reply_memory.h"

#include <malloc.h>

#include <boost/system/error_code.hpp>

namespace nimbrel::docker_ops {
namespace {

// The C library's defaults: a freed block at the top of the heap past this
// is returned at once.
constexpr int kDefaultTrimThreshold = 128 * 1024;
// Larger than any piece of decoded output (a MiB), so pieces come from the
// heap, where freeing them leaves them for reuse, instead of mmap, which
// unmaps them when freed.
constexpr int kMmapThreshold = 4 * 1024 * 1024;
// While keeping: never return the top of the heap on free.
constexpr int kKeepTrimThreshold = 1 << 30;

ReplyMemory* g_current = nullptr;

}  // namespace

ReplyMemory::ReplyMemory(const boost::asio::any_io_executor& executor,
                         std::chrono::steady_clock::duration idle)
    : idle_(idle), timer_(executor) {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kDefaultTrimThreshold);
  g_current = this;
}

ReplyMemory::~ReplyMemory() {
  if (g_current == this) g_current = nullptr;
}

void ReplyMemory::note_large_output() {
  if (g_current != nullptr) g_current->keep();
}

void ReplyMemory::note_collected(std::size_t before, std::size_t after) {
  if (after / kLargeOutput > before / kLargeOutput) note_large_output();
}

void ReplyMemory::keep() {
  deadline_ = std::chrono::steady_clock::now() + idle_;
  if (!keeping_) {
    mallopt(M_TRIM_THRESHOLD, kKeepTrimThreshold);
    keeping_ = true;
  }
  // A timer already armed for an earlier deadline moves on when it fires:
  // cheaper than re-arming it for every MiB of output.
  if (!armed_) arm();
}

void ReplyMemory::arm() {
  armed_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: this is being destroyed
    armed_ = false;
    if (std::chrono::steady_clock::now() < deadline_) {
      arm();
    } else {
      give_back();
    }
  });
}

void ReplyMemory::give_back() {
  // A reply still being written when this runs frees its memory later, and
  // with the default threshold that memory goes back as it is freed.
  mallopt(M_TRIM_THRESHOLD, kDefaultTrimThreshold);
  malloc_trim(0);
  keeping_ = false;
  ++given_back_;
}

}  // namespace nimbrel::docker_ops
