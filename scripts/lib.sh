# Shared by the project's scripts: installs missing Debian packages, through
# sudo when not root. Sourced, not run.

# Packages needed to build the service.
NIMBREL_BUILD_PACKAGES=(cmake make g++ libboost1.81-dev libboost-json1.81-dev
  libboost-program-options1.81-dev)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing PACKAGE...: installs those not yet installed; runs apt-get
# update once, and only when something is missing.
install_missing() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  # On stderr: a script's stdout may be the service's own.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
}

jobs_for_build() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  [ "$n" -gt 8 ] && n=8
  echo "$n"
}

# What the browser and packaging tests need beyond the build: Debian's
# Chromium, openssl (a certificate for the https test pages), dpkg-dev
# (dpkg-shlibdeps, for the package's Depends), lintian (checks the package),
# and Node.js with npm. Debian's
# nodejs and npm only when the machine has no node of its own: a Node.js
# installed otherwise brings its own npm, which Debian's npm package would
# conflict with.
install_browser_test_tools() {
  install_missing chromium openssl dpkg-dev lintian
  if ! command -v node >/dev/null 2>&1; then
    install_missing nodejs npm
  elif ! command -v npm >/dev/null 2>&1; then
    install_missing npm
  fi
}

# The browser tests' npm packages, exactly as package-lock.json has them
# (playwright-core brings no browser; the tests use Debian's Chromium).
# The console's own (the terminal emulator) come from its folder's lock file.
install_browser_test_packages() {
  (cd "$1/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
  install_console_packages "$1"
}

# The API document's linters, openapi-typescript, openapi-fetch and tsc,
# exactly as tests/api/package-lock.json has them.
install_api_test_packages() {
  (cd "$1/tests/api" && npm ci --no-audit --no-fund --loglevel=error)
}

# The console page's npm packages, exactly as examples/console/package-lock.json
# has them, into examples/console/node_modules (which is never committed).
install_console_packages() {
  (cd "$1/examples/console" && npm ci --no-audit --no-fund --loglevel=error)
}
