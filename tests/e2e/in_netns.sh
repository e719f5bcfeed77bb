#!/bin/bash
# Runs its arguments in a network namespace of their own with loopback up, so
# each end-to-end test has 127.0.0.1:5001 to itself: tests run in parallel and
# never meet anything else listening on the machine.
set -euo pipefail

if [[ ${NIMBREL_NETNS_INSIDE:-} == 1 ]]; then
  unset NIMBREL_NETNS_INSIDE
  ip link set lo up
  exec "$@"
fi

export NIMBREL_NETNS_INSIDE=1
if [[ $EUID -eq 0 ]] && unshare --net true 2>/dev/null; then
  exec unshare --net "$0" "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net "$0" "$@"
fi

unset NIMBREL_NETNS_INSIDE
cat >&2 <<'NOTE'
******************************************************************************
in_netns.sh: NO NETWORK NAMESPACE could be created (neither `unshare --net` as
root nor `unshare --user --map-root-user --net`). Running on the machine's own
loopback: the tests need 127.0.0.1:5001 free and must run one at a time (-j1).
******************************************************************************
NOTE
exec "$@"
