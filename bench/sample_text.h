#pragma once
// The text the benchmarks feed through the output path, shared by the fake
// docker that prints it and the microbenchmarks that decode it, and the text
// the service is to make of it.

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace nimbrel::bench {

inline constexpr std::size_t kSampleBlockSize = 1024 * 1024;

// One MiB of docker-like output, valid UTF-8: every line ends in CR LF and
// holds non-ASCII letters (Spanish, German, Greek, Cyrillic, Japanese); every
// 8th has tabs, every 50th terminal escapes, quotes and backslashes, every
// 64th a lone CR as progress lines have. It ends on a line end, so blocks can
// follow each other without splitting a UTF-8 sequence or a CR LF pair.
inline std::string mixed_text_block() {
  std::string block;
  block.reserve(kSampleBlockSize);
  char line[256];
  for (unsigned n = 0;; ++n) {
    std::string_view extra;
    if (n % 8 == 0) extra = "\tcolumna\tvalor";
    if (n % 50 == 0) extra = "\x1b[1mnegrita\x1b[0m \"entre comillas\" C:\\ruta\\archivo";
    if (n % 64 == 0) extra = "progreso 50%\rprogreso 100%";
    const int length = std::snprintf(
        line, sizeof line,
        "l\xC3\xADnea %06u: Gr\xC3\xB6\xC3\x9F"
        "e \xC3\xB1"
        "and\xC3\xBA caf\xC3\xA9 "
        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC "
        "\xD0\x9A\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0 "
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E sha256:4f2a9c0e7b1d %.*s\r\n",
        n, static_cast<int>(extra.size()), extra.data());
    const auto size = static_cast<std::size_t>(length);
    if (block.size() + size + 2 > kSampleBlockSize) break;
    block.append(line, size);
  }
  block.append(kSampleBlockSize - 2 - block.size(), '.');
  block.append("\r\n");
  return block;
}

// One MiB of plain ASCII with LF line ends, like `docker ps` or `docker images`.
inline std::string ascii_text_block() {
  std::string block;
  block.reserve(kSampleBlockSize);
  char line[256];
  for (unsigned n = 0;; ++n) {
    const int length = std::snprintf(
        line, sizeof line,
        "%012x   registry.local/team/service-%04u:1.%u.0   \"/entrypoint.sh serve\"   "
        "%u hours ago   Up %u hours   0.0.0.0:%u->80/tcp   service_%u\n",
        n * 2654435761u, n % 10000, n % 40, n % 24, n % 24, 8000 + n % 1000, n);
    const auto size = static_cast<std::size_t>(length);
    if (block.size() + size + 1 > kSampleBlockSize) break;
    block.append(line, size);
  }
  block.append(kSampleBlockSize - 1 - block.size(), '.');
  block.append("\n");
  return block;
}

// One MiB of bytes at random, as `docker save` or `docker export` write a
// tar archive's compressed layers to stdout: mostly invalid UTF-8.
inline std::string random_bytes_block() {
  std::mt19937 random(2024);
  std::string bytes(kSampleBlockSize, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What docker's output looks like once the service has decoded it: CR LF and
// lone CR become LF. The benchmarks' outputs are valid UTF-8 throughout.
inline std::string with_lf_line_ends(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text += raw[i];
    } else {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }
  return text;
}

}  // namespace nimbrel::bench
