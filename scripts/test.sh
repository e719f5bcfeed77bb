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

# In CI every warning is an error.
warnings_as_errors=OFF
[ "${CI:-}" = "true" ] && warnings_as_errors=ON

cmake --preset dev -S "$root" -DCMAKE_COMPILE_WARNING_AS_ERROR="$warnings_as_errors" >/dev/null
cmake --build "$root/build/dev" -j "$(jobs_for_build)"
ctest --test-dir "$root/build/dev" --output-on-failure -j "$(jobs_for_build)" "$@"
