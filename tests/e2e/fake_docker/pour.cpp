// Stands in for docker where only the speed of its output matters:
//   docker MIB   writes MIB MiB of text on stdout as fast as it can, from the
//                moment it starts, and exits 0.
// Statically linked and without the fake docker's bookkeeping, it has
// written its first pipe-full before the service first looks at its pipe,
// and it keeps the pipe full while the service reads and decodes.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
  std::string block;
  while (block.size() < 1024 * 1024) block += "a line of text, all of it plain ASCII.\n";
  block.resize(1024 * 1024);
  for (long i = 0; i < mib; ++i) {
    for (std::size_t done = 0; done < block.size();) {
      const ssize_t n = ::write(1, block.data() + done, block.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      done += static_cast<std::size_t>(n);
    }
  }
  return 0;
}
