// Stands in for docker on a terminal:
//   docker echo        puts its terminal in raw mode and writes back every
//                      byte it reads, as a shell echoes a keystroke; ends at
//                      end of input or on the byte 0x04;
//   docker flood MIB   writes exactly MIB MiB of 'x' to its terminal in
//                      64 KiB writes and exits 0.

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) {
    termios mode{};
    tcgetattr(0, &mode);
    cfmakeraw(&mode);
    tcsetattr(0, TCSANOW, &mode);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || std::memchr(buffer, 4, static_cast<std::size_t>(n)) != nullptr) return 0;
      if (!write_all(buffer, static_cast<std::size_t>(n))) return 1;
    }
  }
  if (argc >= 3 && std::strcmp(argv[1], "flood") == 0) {
    // Raw, so the terminal passes the bytes on as they are.
    termios mode{};
    tcgetattr(1, &mode);
    cfmakeraw(&mode);
    tcsetattr(1, TCSANOW, &mode);
    const std::string block(64 * 1024, 'x');
    const long blocks = std::atol(argv[2]) * 16;
    for (long i = 0; i < blocks; ++i) {
      if (!write_all(block.data(), block.size())) return 1;
    }
    return 0;
  }
  return 2;
}
