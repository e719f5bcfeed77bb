// Stands in for docker where the output or the duration matters:
//   docker output MIB   writes exactly MIB MiB of text on stdout and exits 0:
//                       lines ended by CR LF with non-ASCII letters and a few
//                       control characters, all valid UTF-8;
//   docker random MIB   writes exactly MIB MiB of bytes at random on stdout
//                       and exits 0, as `docker save` does;
//   docker sleep MS     sleeps MS milliseconds and exits 0, writing nothing.
// The text is one 1 MiB block (sample_text.h) written again and again, so the
// program itself costs little next to moving the bytes.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "sample_text.h"

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const long amount = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(amount));
    return 0;
  }
  if (mode == "output" || mode == "random") {
    const std::string block = mode == "output" ? nimbrel::bench::mixed_text_block()
                                               : nimbrel::bench::random_bytes_block();
    for (long i = 0; i < amount; ++i) {
      if (!write_all(1, block)) return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: docker output MIB | docker random MIB | docker sleep MS\n");
  return 2;
}
