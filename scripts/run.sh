#!/usr/bin/env bash
# Builds an optimised nimbrel and starts it in the foreground.
#   scripts/run.sh [--allow-origin ORIGIN]...
# Installs what is missing first (Debian packages, through sudo when not root).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"

install_missing "${NIMBREL_BUILD_PACKAGES[@]}"
# The service drives the docker client; Debian's docker.io provides one when
# the machine has none.
command -v docker >/dev/null 2>&1 || install_missing docker.io

# Build output goes to stderr: stdout is the service's own, one console line
# per command, so it can be piped to a log.
cmake --preset run -S "$root" >/dev/null
cmake --build "$root/build/run" -j "$(jobs_for_build)" --target nimbrel >&2
exec "$root/build/run/nimbrel" "$@"
