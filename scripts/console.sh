#!/usr/bin/env bash
# Serves the web console on http://localhost:PORT (3000 unless given), from
# 127.0.0.1 only: the page and its terminal emulator's npm packages. The
# packages are installed (npm ci) only when examples/console/node_modules does
# not hold exactly what examples/console/package-lock.json pins, and it says
# so; otherwise it serves at once, with no network.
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

console=$root/examples/console

# True when node_modules matches the lock file: npm's record of what it
# installed (node_modules/.package-lock.json, written once an install has
# finished, so an install killed part-way leaves none) lists exactly the
# locked packages at their locked versions and integrity, and the files the
# page loads are there.
packages_match() {
  node - "$console" <<'JS'
const fs = require("fs");
const path = require("path");
const dir = process.argv[2];
try {
  const locked = JSON.parse(fs.readFileSync(path.join(dir, "package-lock.json"), "utf8")).packages;
  const installed = JSON.parse(fs.readFileSync(path.join(dir, "node_modules/.package-lock.json"), "utf8")).packages;
  const names = Object.keys(locked).filter((name) => name !== "");
  if (names.length !== Object.keys(installed).length) process.exit(1);
  for (const name of names) {
    const [want, have] = [locked[name], installed[name]];
    if (!have || have.version !== want.version || have.integrity !== want.integrity) process.exit(1);
  }
  for (const file of ["@xterm/xterm/lib/xterm.mjs", "@xterm/xterm/css/xterm.css", "@xterm/addon-fit/lib/addon-fit.mjs"]) {
    fs.accessSync(path.join(dir, "node_modules", file));
  }
} catch {
  process.exit(1);
}
JS
}

if ! packages_match; then
  echo "Installing the console's npm packages (node_modules does not match examples/console/package-lock.json): npm ci" >&2
  if ! (cd "$console" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error >&2); then
    echo "The console's npm packages could not be installed (is the npm registry reachable?): the page is served," \
      "but its Terminal view has no terminal emulator until scripts/console.sh installs them." >&2
  fi
fi
echo "Console: http://localhost:$port/ (start the service with --allow-origin http://localhost:$port)" >&2
exec node "$root/tests/browser/support/static_server.js" "$port" "$console"
