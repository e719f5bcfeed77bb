#!/usr/bin/env bash
# Measures the service next to baselines taken in the same run and prints one
# table of medians and ratios.
#
#   scripts/bench.sh           the full run (about two minutes): also writes
#                              docs/benchmarks.md with the table and the machine
#   scripts/bench.sh --smoke   a few seconds: only checks that every benchmark
#                              works; writes nothing
#
# Builds an optimised binary with the benchmarks in build/bench, then runs the
# microbenchmarks and, in a network namespace of its own (so 127.0.0.1:5001 is
# never shared with anything else), the service with its client and the bare
# baseline side by side. Installs what is missing first (Debian packages,
# through sudo when not root). Exits non-zero when something does not work; a
# missed target is reported in the table, not by the exit status.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"

smoke=false
case "${1:-}" in
  "") ;;
  --smoke) smoke=true ;;
  *) echo "usage: scripts/bench.sh [--smoke]" >&2; exit 2 ;;
esac

# strace counts the service's system calls per command.
install_missing "${NIMBREL_BUILD_PACKAGES[@]}" libbenchmark-dev iproute2 util-linux strace
# The real-client benchmark runs `docker --version`; no engine is needed.
command -v docker >/dev/null 2>&1 || install_missing docker.io

build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_BENCH=ON \
  -DNIMBREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(jobs_for_build)" --target nimbrel nimbrel_bench nimbrel_microbench nimbrel_bench_terminal \
  >/dev/null

scratch=$(mktemp -d /tmp/nimbrel-bench-run.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

if $smoke; then
  micro_options=(--benchmark_min_time=0.001 --benchmark_repetitions=2)
  driver_options=(--smoke)
else
  micro_options=(--benchmark_min_time=0.2 --benchmark_repetitions=5)
  driver_options=()
fi
echo "bench: microbenchmarks" >&2
"$build/bench/nimbrel_microbench" "${micro_options[@]}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$scratch/micro.json" --benchmark_out_format=json >/dev/null \
  2>"$scratch/micro.err" || { cat "$scratch/micro.err" >&2; exit 1; }
"$root/tests/e2e/in_netns.sh" "$build/bench/nimbrel_bench" "${driver_options[@]}" \
  --micro "$scratch/micro.json" --table "$scratch/table.md"
echo "bench: terminal" >&2
"$root/tests/e2e/in_netns.sh" "$build/bench/nimbrel_bench_terminal" "${driver_options[@]}" \
  > "$scratch/terminal.md"

$smoke && exit 0

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain -- src bench CMakeLists.txt 2>/dev/null)" ]; then
  commit="$commit with uncommitted changes"
fi
mkdir -p "$root/docs"
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
  echo "# Benchmarks"
  echo
  echo "One full run of \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), source at $commit."
  echo
  echo "Machine: $(nproc) CPUs (nproc), ${cpu:-unknown CPU}, kernel $(uname -r)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end of the run."
  echo
  echo "Every service figure is compared with a baseline measured in the same run, interleaved with"
  echo "it, so a machine that is busier or quieter moves both alike. Times are medians; latencies"
  echo "are percentiles of sequential probes. The service is the optimised build; it, its client and"
  echo "the baselines run in a network namespace of their own."
  echo
  cat "$scratch/table.md"
  echo
  cat "$scratch/terminal.md"
  echo
  cat "$root/bench/notes.md"
} > "$root/docs/benchmarks.md.new"
mv "$root/docs/benchmarks.md.new" "$root/docs/benchmarks.md"
echo "bench: wrote docs/benchmarks.md" >&2
