// Throughput of the pure functions on the request and output paths, in bytes
// of input per second. copy_only is the floor they are compared with: the
// same bytes appended in the same chunks to a fresh string that has room for
// them all: one allocation, each byte touched once, nothing else.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <string_view>

#include "docker_ops/output_text.h"
#include "docker_ops/words.h"
#include "sample_text.h"
#include "frame/replies.h"

namespace nimbrel::bench {
namespace {

// The service reads docker's pipes in pieces of this size.
constexpr std::size_t kChunk = 64 * 1024;

const std::string& mixed() {
  static const std::string text = mixed_text_block();
  return text;
}

const std::string& ascii() {
  static const std::string text = ascii_text_block();
  return text;
}

// One MiB of bytes at random, as `docker save` or `docker export` write a
// tar archive to stdout: mostly invalid UTF-8, the decoder's slowest input.
const std::string& binary() {
  static const std::string bytes = random_bytes_block();
  return bytes;
}

// The mixed text as the service holds it once decoded: LF line ends.
const std::string& decoded_mixed() {
  static const std::string text = with_lf_line_ends(mixed());
  return text;
}

// A long command line of the kinds people paste: quotes of both kinds,
// backslashes, options with values.
const std::string& command_line() {
  static const std::string text = [] {
    const std::string_view piece =
        " run --rm -e \"GREETING=hola mundo\" -e 'PATH_EXTRA=/opt/a b' "
        "-v /srv/data:/data:ro --label com.example.note=una\\ nota "
        "--name web_1 registry.local/team/web:1.4.2 sh -c \"echo \\\"listo\\\"; exec serve\"";
    std::string out = "docker";
    while (out.size() < 16 * 1024) out.append(piece);
    return out;
  }();
  return text;
}

void set_bytes(benchmark::State& state, std::size_t bytes_per_iteration) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes_per_iteration));
}

void run_output_text(benchmark::State& state, const std::string& input,
                     docker_ops::OutputScan scan = docker_ops::OutputScan::kFastest) {
  // As in the service once an output has passed a MiB: the pieces come from
  // the heap and stay there when freed, so each iteration measures the
  // decoding, not faulting fresh pages in.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  for (auto _ : state) {
    docker_ops::OutputText text(scan);
    for (std::size_t at = 0; at < input.size(); at += kChunk) {
      text.append(std::string_view(input).substr(at, kChunk));
    }
    text.finish();
    // Taken as the reply takes them: the pieces as they are, never joined.
    auto pieces = text.take_json_pieces();
    benchmark::DoNotOptimize(pieces.data());
  }
  set_bytes(state, input.size());
}

void copy_only(benchmark::State& state) {
  const std::string& input = mixed();
  for (auto _ : state) {
    std::string copy;
    copy.reserve(input.size());
    for (std::size_t at = 0; at < input.size(); at += kChunk) {
      copy.append(std::string_view(input).substr(at, kChunk));
    }
    benchmark::DoNotOptimize(copy.data());
  }
  set_bytes(state, input.size());
}

void output_text_mixed(benchmark::State& state) { run_output_text(state, mixed()); }
void output_text_ascii(benchmark::State& state) { run_output_text(state, ascii()); }
void output_text_binary(benchmark::State& state) { run_output_text(state, binary()); }
void output_text_mixed_portable(benchmark::State& state) {
  run_output_text(state, mixed(), docker_ops::OutputScan::kPortable);
}
void output_text_binary_portable(benchmark::State& state) {
  run_output_text(state, binary(), docker_ops::OutputScan::kPortable);
}

void split_words(benchmark::State& state) {
  const std::string& input = command_line();
  for (auto _ : state) {
    auto words = docker_ops::split_words(input);
    benchmark::DoNotOptimize(words.ok());
  }
  set_bytes(state, input.size());
}

void json_string_mixed(benchmark::State& state) {
  const std::string& input = decoded_mixed();
  for (auto _ : state) {
    std::string literal = frame::json_string(input);
    benchmark::DoNotOptimize(literal.data());
  }
  set_bytes(state, input.size());
}

BENCHMARK(copy_only);
BENCHMARK(output_text_mixed)->Name("OutputText::append, mixed text with CR LF");
BENCHMARK(output_text_ascii)->Name("OutputText::append, ASCII text");
BENCHMARK(output_text_binary)->Name("OutputText::append, random bytes");
BENCHMARK(output_text_mixed_portable)->Name("OutputText::append, mixed text, portable scan");
BENCHMARK(output_text_binary_portable)->Name("OutputText::append, random bytes, portable scan");
BENCHMARK(split_words)->Name("split_words, 16 KiB command");
BENCHMARK(json_string_mixed)->Name("json_string (JSON escaping), mixed text");

}  // namespace
}  // namespace nimbrel::bench

BENCHMARK_MAIN();
