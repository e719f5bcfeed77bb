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
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs_for_build() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  [ "$n" -gt 8 ] && n=8
  echo "$n"
}
