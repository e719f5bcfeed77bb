#!/usr/bin/env bash
# Installs what the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: unit tests, end-to-end
# tests against the built binary with a fake docker, and tests against a
# private Docker engine and registry started for this run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"

install_missing "${NIMBREL_BUILD_PACKAGES[@]}" libgtest-dev curl iproute2 util-linux \
  docker.io docker-registry busybox-static apache2-utils
install_browser_test_tools

# In CI every warning is an error, and the engine must start.
warnings_as_errors=OFF
if [ "${CI:-}" = "true" ]; then
  warnings_as_errors=ON
  export NIMBREL_ENGINE_REQUIRED=1
fi

cmake --preset dev -S "$root" -DCMAKE_COMPILE_WARNING_AS_ERROR="$warnings_as_errors" >/dev/null
cmake --build "$root/build/dev" -j "$(jobs_for_build)"
# Each layer's headers compiled on their own against what the layer links: a
# header that includes a layer above its own fails here.
cmake --build "$root/build/dev" -j "$(jobs_for_build)" --target all_verify_interface_header_sets

# Each fuzz target for a short fixed time on its committed seed corpus;
# scripts/fuzz.sh SECONDS runs them for longer.
"$root/scripts/fuzz.sh" 30

# The benchmarks only have to work here; their figures come from
# scripts/bench.sh on a quiet machine.
"$root/scripts/bench.sh" --smoke

# One private engine and registry for every test that needs them; the tests
# find them through NIMBREL_ENGINE_ENV and skip loudly when it is absent or
# says the engine is unavailable. (A short path: its sockets live under it.)
engine_dir=$(mktemp -d /tmp/nimbrel-engine.XXXXXX)
trap '"$root/tests/e2e/engine.sh" stop "$engine_dir" >/dev/null 2>&1 || true' EXIT
"$root/tests/e2e/engine.sh" start "$engine_dir"
export NIMBREL_ENGINE_ENV="$engine_dir/engine.env"

install_browser_test_packages "$root"
install_api_test_packages "$root"
ctest --test-dir "$root/build/dev" --output-on-failure -j "$(jobs_for_build)" "$@"
