#!/usr/bin/env bash
# Runs the systemd user unit under a real user manager (`systemd --user`) in
# private PID, mount and network namespaces, and checks that it starts, serves
# its own user, refuses another user's program, and stops on
# `systemctl --user stop`. Also checks that without AF_NETLINK in the unit's
# sandbox the service refuses to start (exit status 1).
#   test_unit.sh NIMBREL_BINARY
# Exits 77 (skipped) where it cannot run: not root, no namespaces, no systemd.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
binary=$(realpath "$1")

if [[ ${NIMBREL_UNIT_INSIDE:-} != 1 ]]; then
  skip() { echo "test_unit: SKIPPED: $*"; exit 77; }
  [[ $EUID -eq 0 ]] || skip "needs root for the namespaces"
  [[ -x /lib/systemd/systemd ]] || skip "no systemd here"
  command -v setpriv >/dev/null && command -v curl >/dev/null || skip "needs setpriv and curl"
  unshare --pid --mount --net --fork --mount-proc true 2>/dev/null || skip "no PID/mount namespaces"
  NIMBREL_UNIT_INSIDE=1 exec unshare --pid --mount --net --fork --mount-proc "$0" "$@"
fi

fail() { echo "test_unit: FAIL: $*" >&2; exit 1; }
ip link set lo up
# A private /run with what a booted system manager leaves there: the mark that
# systemd runs, and the inaccessible nodes the sandbox binds over hidden paths.
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
hidden=/run/systemd/inaccessible
mkdir -p "$hidden"
install -m 0 /dev/null "$hidden/reg"
mkdir -m 0 "$hidden/dir"
mknod -m 0 "$hidden/chr" c 0 0
mknod -m 0 "$hidden/blk" b 0 0
mkfifo -m 0 "$hidden/fifo"
# The binary under test, where the unit can see it wherever the checkout is:
# the unit's private /tmp and the scratch home below would hide a build
# under /tmp or under $HOME.
mkdir -p /run/nimbrel-under-test
install -m 0755 "$binary" /run/nimbrel-under-test/nimbrel
binary=/run/nimbrel-under-test/nimbrel
export XDG_RUNTIME_DIR=/run/user/$EUID
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
# A scratch home, so the unit's ~/.docker and the unit itself go nowhere real.
mount -t tmpfs tmpfs "$HOME"
units=$HOME/.config/systemd/user
mkdir -p "$units/nimbrel.service.d"
cp "$here/nimbrel.service" "$units/"
# A sanitizer build's leak check cannot stop the process's threads inside the
# sandbox and would turn a clean stop into exit status 1.
cat >"$units/nimbrel.service.d/binary.conf" <<CONF
[Service]
Environment=ASAN_OPTIONS=detect_leaks=0
ExecStart=
ExecStart=$binary \$NIMBREL_ORIGINS
CONF

/lib/systemd/systemd --user >/dev/null 2>&1 &
manager=$!
trap 'kill "$manager" 2>/dev/null; wait "$manager" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/systemd/private ]] && break; sleep 0.1; done
[[ -S $XDG_RUNTIME_DIR/systemd/private ]] || fail "the user manager did not come up"
sctl() { systemctl --user "$@"; }
sctl daemon-reload

sctl start nimbrel || fail "the unit did not start: $(sctl status nimbrel --no-pager || true)"
for _ in $(seq 50); do curl -s -o /dev/null 127.0.0.1:5001/ && break; sleep 0.1; done
own=$(curl -s -m 5 127.0.0.1:5001/execute -d '{"textoComando":"docker --version"}' -o /dev/null \
  -w '%{http_code}')
[[ $own != 403 && $own != 000 ]] || fail "the unit's own user got $own"
other=$(setpriv --reuid 65534 --regid 65534 --clear-groups \
  curl -s -m 5 127.0.0.1:5001/execute -d '{"textoComando":"docker --version"}')
[[ $other == *"serves only the programs of its own user"* ]] || fail "another user got: $other"
sctl stop nimbrel || fail "systemctl --user stop failed"
state=$(sctl is-active nimbrel || true)
[[ $state == inactive ]] || fail "the unit is $state after stop: $(sctl status nimbrel --no-pager || true)"
! curl -s -m 2 -o /dev/null 127.0.0.1:5001/ || fail "something still listens after stop"
echo "test_unit: started, served its own user ($own), refused uid 65534, stopped"

# The same unit without netlink sockets: the caller check cannot work, and
# the service must say so and exit 1 rather than serve or refuse everyone.
printf '[Service]\nRestrictAddressFamilies=\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n' \
  >"$units/nimbrel.service.d/no-netlink.conf"
sctl daemon-reload
sctl start nimbrel 2>/dev/null || true
for _ in $(seq 50); do
  status=$(sctl show -p ExecMainStatus --value nimbrel)
  [[ $status != 0 ]] && break
  sleep 0.1
done
[[ $status == 1 ]] || fail "without AF_NETLINK the service ended with status $status, not 1"
sctl stop nimbrel 2>/dev/null || true
echo "test_unit: without AF_NETLINK it refused to start (status 1)"
