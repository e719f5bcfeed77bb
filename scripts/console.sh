#!/usr/bin/env bash
# Serves the web console on http://localhost:PORT (3000 unless given), from
# 127.0.0.1 only: the page and its terminal emulator's npm packages, installed
# first exactly as examples/console/package-lock.json has them.
#   scripts/console.sh [PORT]
# Start the service with the page's origin: scripts/run.sh --allow-origin http://localhost:PORT
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib.sh"

port=${1:-3000}
if ! [[ $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "usage: scripts/console.sh [PORT]" >&2
  exit 2
fi
if ! command -v node >/dev/null 2>&1; then
  install_missing nodejs npm
elif ! command -v npm >/dev/null 2>&1; then
  install_missing npm
fi
install_console_packages "$root" >&2
echo "Console: http://localhost:$port/ (start the service with --allow-origin http://localhost:$port)" >&2
exec node "$root/tests/browser/support/static_server.js" "$port" "$root/examples/console"
