#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang with ASan and UBSan) into
# build/fuzz and runs each for SECONDS (default 30) from its seed corpus in
# tests/fuzz/corpus/<target>/. Inputs the fuzzer finds go to
# build/fuzz/corpus/<target>/, never into the repository; a failing input is
# kept as build/fuzz/crashes/<target>/crash-* and the script fails.
#   scripts/fuzz.sh [SECONDS]     e.g. scripts/fuzz.sh 600 for a longer run
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"
seconds=${1:-30}
targets=(words output_text output_scans cors request_body session loopback_host terminal)

install_missing cmake make clang libclang-rt-14-dev libboost1.81-dev
cmake -S "$root/tests/fuzz" -B "$root/build/fuzz" >/dev/null
cmake --build "$root/build/fuzz" -j "$(jobs_for_build)"

failed=()
for target in "${targets[@]}"; do
  found="$root/build/fuzz/corpus/$target"
  crashes="$root/build/fuzz/crashes/$target"
  mkdir -p "$found" "$crashes"
  # Requests reach their limits (8 KiB of header fields, 1 MiB of body) only
  # in inputs far longer than libFuzzer's default 4 KiB; let them grow soon.
  timeout=10
  case $target in
    request_body | session) max_len=$((128 * 1024)) len_control=10 ;;
    # Each input starts a child on a terminal: fewer, and longer, inputs.
    # A terminal's closing handshake may take its whole time bound (11 s).
    terminal) max_len=$((16 * 1024)) len_control=10 timeout=30 ;;
    *) max_len=4096 len_control=100 ;;
  esac
  echo "== fuzz_$target for ${seconds} s" >&2
  # The first corpus directory receives new inputs; the seeds are only read.
  if ! "$root/build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout="$timeout" \
      -rss_limit_mb=4096 -max_len="$max_len" -len_control="$len_control" \
      -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$found" "$root/tests/fuzz/corpus/$target" 2> "$root/build/fuzz/$target.log"; then
    failed+=("$target")
    tail -n 40 "$root/build/fuzz/$target.log" >&2
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' \
      "$root/build/fuzz/$target.log" | sed 's/^/   /' >&2 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failures in ${failed[*]}; inputs in build/fuzz/crashes/" >&2
  exit 1
fi
