#!/usr/bin/env bash
# A private Docker engine and registry for the end-to-end tests.
#
#   engine.sh start DIR   starts both and writes DIR/engine.env (NAME=VALUE lines)
#   engine.sh stop DIR    stops both, leaves nothing behind and removes DIR
#
# The engine (Debian's dockerd with a containerd of its own) and the registry
# (Debian's docker-registry) share a network namespace that holds nothing but a
# loopback interface: whatever a test asks of docker, no packet can leave the
# machine, and a mistaken pull from Docker Hub fails at once. The docker client
# reaches the engine through the unix socket DIR/docker.sock, so tests and the
# service can sit in any other network namespace. Login and push are made by the
# daemon, which is why the registry lives in the daemon's namespace.
#
# Where no engine can be had (not root, no network namespaces, a daemon that will
# not come up), start writes NIMBREL_ENGINE_UNAVAILABLE=<reason> to DIR/engine.env,
# says so loudly on stderr and exits 0, so the tests skip loudly instead of failing.
# With NIMBREL_ENGINE_REQUIRED=1 that case exits 1 instead, for machines that must
# have an engine (CI).
set -euo pipefail

readonly PROG=${0##*/}
readonly PACKAGES=(docker.io docker-registry busybox-static apache2-utils iproute2)
readonly TEST_IMAGE=nimbrel-test/busybox:latest
readonly REGISTRY_USER=nimbrel
readonly FIRST_REGISTRY_PORT=5050
readonly LAST_REGISTRY_PORT=5099
readonly MARKER=.nimbrel-engine  # holds the engine's id; a DIR without it is never removed
# dockerd, containerd and runc from Debian's packages; /usr/local may hold other
# docker tools (here a newer client) that are not part of this engine.
readonly DAEMON_PATH=/usr/sbin:/usr/bin:/sbin:/bin
# dockerd's and containerd's sockets live under DIR; the longest is
# DIR/exec/containerd/containerd-debug.sock and a socket path has at most 107 bytes.
readonly MAX_DIR_LENGTH=64

say() { printf '%s: %s\n' "$PROG" "$*" >&2; }
die() { say "error: $*"; exit 1; }
usage() {
  printf 'usage: %s start DIR | stop DIR\n' "$PROG" >&2
  exit 2
}

# ---------------------------------------------------------------------------
# Processes

# True while PID runs. A zombie counts as gone: our daemons are orphans, and
# whoever reaps them may be slow or absent.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# True when PID is one of this engine's own processes: its command line names a
# path under DIR. Guards recorded pids against reuse by an unrelated process.
belongs_to() {
  local pid=$1 dir=$2 cmdline
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $cmdline == *"$dir/"* ]]
}

# True while any of the pids runs.
any_alive() {
  local pid
  for pid; do alive "$pid" && return 0; done
  return 1
}

# Waits up to TENTHS tenths of a second for all pids to end.
wait_gone() {
  local tenths=$1 tick; shift
  for ((tick = 0; tick < tenths; tick++)); do
    any_alive "$@" || return 0
    sleep 0.1
  done
  ! any_alive "$@"
}

# SIGTERM to each pid, up to LIMIT seconds for all to end, then SIGKILL.
terminate() {
  local limit=$1 pid; shift
  (($# > 0)) || return 0
  for pid; do kill -TERM "$pid" 2>/dev/null || true; done
  wait_gone $((limit * 10)) "$@" && return 0
  for pid; do
    alive "$pid" && say "pid $pid ignored SIGTERM for ${limit}s; sending SIGKILL"
  done
  kill_and_wait "$@"
}

# SIGKILL to each pid and a bounded wait until they are gone.
kill_and_wait() {
  local pid
  (($# > 0)) || return 0
  for pid; do kill -KILL "$pid" 2>/dev/null || true; done
  wait_gone 50 "$@" && return 0
  for pid; do alive "$pid" && say "warning: pid $pid survives SIGKILL"; done
  return 0
}

# Reads one pid from FILE when it names a live process of this engine.
recorded_pid() {
  local file=$1 dir=$2 pid
  [[ -r $file ]] || return 0
  read -r pid <"$file" 2>/dev/null || true
  [[ ${pid:-} =~ ^[0-9]+$ ]] || return 0
  if alive "$pid" && belongs_to "$pid" "$dir"; then echo "$pid"; fi
}

# The engine's containers live under a cgroup named after the engine (its own
# --cgroup-parent), so every process of every container is found there, whatever
# the container's pid namespace, and the cgroup can be removed afterwards.
cgroup_dirs() {
  [[ -n $1 ]] || return 0
  find /sys/fs/cgroup -maxdepth 2 -type d -name "$1" 2>/dev/null || true
}

cgroup_pids() {
  local cg
  while read -r cg; do
    find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null || true
  done < <(cgroup_dirs "$1") | sort -un
}

# ---------------------------------------------------------------------------
# Teardown, shared by stop and by a start that cannot finish

# Mount points under DIR in our own mount namespace, deepest first. DIR itself
# is left alone: a caller may have mounted it for the engine.
mounts_under() {
  local dir=$1 point
  while read -r _ _ _ _ point _; do
    point=$(printf '%b' "$point")  # mountinfo escapes blanks as \040 and the like
    if [[ $point == "$dir/"* ]]; then printf '%s\n' "$point"; fi
  done </proc/self/mountinfo | sort -r
}

# Ends every process of the engine in DIR, unmounts what is left and deletes its
# network namespace. Files stay, so a failed start keeps its logs.
teardown() {
  local dir=$1 id="" name pid point tries
  local -a pids=()
  if [[ -r $dir/$MARKER ]]; then read -r id <"$dir/$MARKER" || true; fi
  [[ $id =~ ^[0-9a-f]+$ ]] || id=""
  name=${id:+nimbrel-engine-$id}

  # Containers first, by SIGKILL: a shell as a container's pid 1 ignores
  # SIGTERM, so letting dockerd stop them would cost its 10 s timeout each.
  mapfile -t pids < <(cgroup_pids "$name")
  ((${#pids[@]} == 0)) || kill_and_wait "${pids[@]}"

  # The registry and dockerd; dockerd stops its containerd on the way out.
  pids=()
  for pid in $(recorded_pid "$dir/registry.pid" "$dir") \
             $(recorded_pid "$dir/dockerd.pid" "$dir") \
             $(recorded_pid "$dir/dockerd.spawned.pid" "$dir"); do
    pids+=("$pid")
  done
  mapfile -t pids < <(printf '%s\n' "${pids[@]}" | sed '/^$/d' | sort -un)  # one pid may be in two files
  ((${#pids[@]} == 0)) || terminate 20 "${pids[@]}"

  # What outlives a dockerd that had to be killed: its containerd, the shims of
  # its containers, anything a restart policy brought back meanwhile.
  pids=()
  for pid in $(recorded_pid "$dir/exec/containerd/containerd.pid" "$dir"); do pids+=("$pid"); done
  ((${#pids[@]} == 0)) || terminate 10 "${pids[@]}"
  pids=()
  for point in "$dir"/exec/containerd/daemon/io.containerd.runtime.v2.task/*/*/shim.pid; do
    for pid in $(recorded_pid "$point" "$dir"); do pids+=("$pid"); done
  done
  mapfile -t -O "${#pids[@]}" pids < <(cgroup_pids "$name")
  if [[ -n $name && -e /run/netns/$name ]]; then
    mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$name" 2>/dev/null || true)
  fi
  ((${#pids[@]} == 0)) || kill_and_wait "${pids[@]}"

  # Empty cgroups can be removed now (leaves first); a cgroup still busy says so.
  while read -r point; do
    find "$point" -depth -type d -exec rmdir {} + 2>/dev/null \
      || say "warning: cannot remove cgroup $point"
  done < <(cgroup_dirs "$name")

  # dockerd mounts in a mount namespace of its own that ends with its processes;
  # this only catches what something else may have mounted under DIR.
  while read -r point; do
    [[ -n $point ]] || continue
    for ((tries = 0; tries < 3; tries++)); do
      umount -n "$point" 2>/dev/null && break
      sleep 0.2
    done
    if ((tries == 3)); then
      umount -n -l "$point" 2>/dev/null || say "warning: cannot unmount $point"
    fi
  done < <(mounts_under "$dir")

  if [[ -n $name && -e /run/netns/$name ]]; then
    ip netns delete "$name" || say "warning: cannot delete network namespace $name"
  fi
}

# ---------------------------------------------------------------------------
# Start

# Resolves DIR to an absolute path that is safe to embed everywhere it goes
# (dockerd's -H, a YAML file, NAME=VALUE lines, unix socket paths).
resolve_dir() {
  local dir
  [[ -n $1 ]] || usage
  dir=$(realpath -m -- "$1")
  [[ $dir =~ ^/[A-Za-z0-9._/-]+$ ]] \
    || die "DIR '$dir' may hold only letters, digits and . _ / -"
  [[ $dir != / ]] || die "DIR must not be /"
  ((${#dir} <= MAX_DIR_LENGTH)) \
    || die "DIR '$dir' is longer than $MAX_DIR_LENGTH characters: the engine's unix sockets live under it"
  printf '%s\n' "$dir"
}

# Writes DIR/engine.env in one step, so a reader never sees half of it.
write_env() {
  local dir=$1; shift
  printf '%s\n' "$@" >"$dir/engine.env.tmp"
  mv -f "$dir/engine.env.tmp" "$dir/engine.env"
}

# No engine here: says why, loudly, and lets the tests skip.
unavailable() {
  local reason
  reason=$(printf '%s' "$*" | tr '\n\t' '  ')
  trap - EXIT
  teardown "$DIR"
  write_env "$DIR" "NIMBREL_ENGINE_UNAVAILABLE=$reason"
  {
    echo "======================================================================"
    echo "$PROG: NO DOCKER ENGINE: $reason"
    echo "$PROG: tests that need a real engine and registry will be SKIPPED."
    echo "======================================================================"
  } >&2
  if [[ ${NIMBREL_ENGINE_REQUIRED:-} == 1 ]]; then exit 1; fi
  exit 0
}

# The last lines of a log, for a reason that must fit on one line.
log_tail() {
  printf '(%s) ' "$1"
  tail -n 5 "$1" 2>/dev/null | tr '\n' ' ' | cut -c1-600
}

random_hex() {  # $1 bytes from the kernel's generator, as hex
  od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'
}

package_installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

install_missing() {
  local pkg
  local -a wanted=("${PACKAGES[@]}") missing=()
  # Where the kernel enforces AppArmor, dockerd confines every container with
  # its docker-default profile and needs apparmor_parser to load it; without it
  # no container starts. docker.io only recommends the package.
  if [[ $(cat /sys/module/apparmor/parameters/enabled 2>/dev/null) == Y* ]]; then
    wanted+=(apparmor)
  fi
  for pkg in "${wanted[@]}"; do package_installed "$pkg" || missing+=("$pkg"); done
  ((${#missing[@]} > 0)) || return 0
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2 || unavailable "apt-get update failed; cannot install ${missing[*]}"
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 \
    || unavailable "apt-get install ${missing[*]} failed"
}

# Starts a daemon detached from us and sets SPAWNED_PID. Its own session: a
# Ctrl-C or a harness ending its process group must not take the engine down
# behind stop's back. stdin from /dev/null and output to LOG: a caller reading
# our output through a pipe would otherwise wait for the daemon to end. No
# descriptor beyond 0-2, for the same reason. A clean environment: a caller's
# proxy or DOCKER_* settings must not reach the daemon. Every step execs, so the
# pid is the daemon's own.
spawn() {
  local log=$1 fd; shift
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec ${fd}>&-" 2>/dev/null || true; fi
    done
    cd /  # a daemon must not pin the caller's directory
    exec env -i PATH="$DAEMON_PATH" setsid "$@" </dev/null >>"$log" 2>&1
  ) &
  SPAWNED_PID=$!
}

# The docker client as the tests will use it, bounded in time, with a client
# configuration of its own so the machine's ~/.docker is never touched.
engine_docker() {
  env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH \
    DOCKER_HOST="unix://$DIR/docker.sock" DOCKER_CONFIG="$DIR/client" \
    timeout 60 docker "$@"
}

# The first status line of GET /v2/ on the registry, asked from inside the
# engine's namespace (bash's /dev/tcp: nothing to install for it).
registry_status_line() {
  # shellcheck disable=SC2016  # the inner script expands its own variables
  nsenter --net="/run/netns/$NETNS" -- timeout 5 bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET /v2/ HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n" "$1" >&3
    IFS= read -r line <&3 && printf "%s\n" "$line"' _ "$1" 2>/dev/null | tr -d '\r'
}

start_dockerd() {
  local pid tick
  # The key dockerd 20.10 writes to /etc/docker/key.json unless told otherwise,
  # and no /etc/docker/daemon.json: settings made there for the machine's own
  # engine (or a clash with our flags) must not reach this one.
  printf '{"deprecated-key-path": "%s/key.json"}\n' "$DIR" >"$DIR/daemon.json"

  # dockerd runs in a mount namespace of its own whose /run and /opt are empty
  # tmpfs mounts:
  # - dockerd 20.10 uses the machine's containerd whenever
  #   /run/containerd/containerd.sock exists (there is no flag to make it start
  #   its own then); with an empty /run it always starts its own, with its state
  #   under DIR/exec/containerd and DIR/data/containerd, and stops it on exit;
  # - containerd's shims put their sockets in /run/containerd/s and its opt
  #   plugin makes /opt/containerd, whatever its own directories are;
  # - what dockerd mounts (its data root, the containers' network namespaces,
  #   /dev/shm of each container) stays out of the machine's mount table and
  #   goes away with the last process of the engine.
  # Only the network namespace is entered here: `ip netns exec` would also
  # remount /sys and so hide the cgroup hierarchies that runc needs. mount -n:
  # libmount would otherwise make /run/mount on the machine for its table.
  spawn "$DIR/dockerd.log" \
    nsenter --net="/run/netns/$NETNS" -- \
    unshare --mount --propagation slave -- \
    sh -c 'mount -n -t tmpfs -o mode=0755 nimbrel-engine /run &&
           { [ ! -d /opt ] || mount -n -t tmpfs -o mode=0755 nimbrel-engine /opt; } &&
           exec "$@"' sh \
    dockerd \
      --config-file "$DIR/daemon.json" \
      --data-root "$DIR/data" \
      --exec-root "$DIR/exec" \
      --pidfile "$DIR/dockerd.pid" \
      -H "unix://$DIR/docker.sock" \
      --iptables=false --ip6tables=false --bridge=none \
      --storage-driver=vfs \
      --cgroup-parent="/$NETNS"
  pid=$SPAWNED_PID
  echo "$pid" >"$DIR/dockerd.spawned.pid"

  for ((tick = 0; tick < 600; tick++)); do
    if engine_docker version --format '{{.Server.Version}}' >/dev/null 2>&1; then
      return 0
    fi
    alive "$pid" || unavailable "dockerd exited during start-up: $(log_tail "$DIR/dockerd.log")"
    sleep 0.1
  done
  unavailable "dockerd did not answer on $DIR/docker.sock within 60 s: $(log_tail "$DIR/dockerd.log")"
}

# A busybox image made offline: Debian's static busybox with a link per applet
# (relative links: `busybox --install -s` would point them at the machine's path).
import_test_image() {
  local busybox root applet
  busybox=$(dpkg -L busybox-static | grep -m1 '/bin/busybox$') \
    || die "busybox-static does not ship /bin/busybox"
  root=$DIR/image
  mkdir -p "$root/bin" "$root/tmp"
  chmod 1777 "$root/tmp"
  cp "$busybox" "$root/bin/busybox"
  for applet in $("$busybox" --list); do
    [[ $applet == busybox ]] || ln -sf busybox "$root/bin/$applet"
  done
  tar -C "$root" -c . | engine_docker import --change 'CMD ["sh"]' - "$TEST_IMAGE" >/dev/null \
    || unavailable "docker import of the test image failed"
  rm -rf "$root"
}

# Proves that the engine runs containers, with the newer client negotiating down
# to the daemon's API, exit status and both streams passed through unchanged.
check_container_run() {
  local status=0
  engine_docker run --rm --pull=never --network none "$TEST_IMAGE" \
    sh -c 'printf "a\r\nb\n"; echo err >&2; exit 3' \
    >"$DIR/check.out" 2>"$DIR/check.err" || status=$?
  if ((status != 3)) || ! cmp -s "$DIR/check.out" <(printf 'a\r\nb\n') \
     || ! cmp -s "$DIR/check.err" <(printf 'err\n'); then
    unavailable "a test container did not run as expected: exit $status," \
      "stdout '$(od -An -c "$DIR/check.out" | tr -s ' \n' ' ')'," \
      "stderr '$(head -c 300 "$DIR/check.err")'"
  fi
  rm -f "$DIR/check.out" "$DIR/check.err"
}

start_registry() {
  local port="" p tick line
  for ((p = FIRST_REGISTRY_PORT; p <= LAST_REGISTRY_PORT; p++)); do
    if [[ -z $(nsenter --net="/run/netns/$NETNS" -- ss -Hltn "sport = :$p") ]]; then
      port=$p
      break
    fi
  done
  [[ -n $port ]] || unavailable "no free port $FIRST_REGISTRY_PORT-$LAST_REGISTRY_PORT for the registry"
  REGISTRY_PORT=$port
  REGISTRY_PASSWORD=$(random_hex 16)

  mkdir -p "$DIR/registry/data"
  # The password goes in on stdin, not on a command line that ps would show.
  htpasswd -nBi "$REGISTRY_USER" <<<"$REGISTRY_PASSWORD" | sed '/^$/d' >"$DIR/registry/htpasswd"
  cat >"$DIR/registry/config.yml" <<EOF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $DIR/registry/data
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
  secret: $(random_hex 16)
auth:
  htpasswd:
    realm: nimbrel-test
    path: $DIR/registry/htpasswd
EOF
  spawn "$DIR/registry.log" \
    nsenter --net="/run/netns/$NETNS" -- docker-registry serve "$DIR/registry/config.yml"
  echo "$SPAWNED_PID" >"$DIR/registry.pid"

  for ((tick = 0; tick < 300; tick++)); do
    line=$(registry_status_line "$port" || true)
    case $line in
      "HTTP/1."[01]" 401"* | "HTTP/1."[01]" 200"*) return 0 ;;
    esac
    alive "$SPAWNED_PID" || unavailable "docker-registry exited during start-up: $(log_tail "$DIR/registry.log")"
    sleep 0.1
  done
  unavailable "docker-registry did not answer on 127.0.0.1:$port within 30 s: $(log_tail "$DIR/registry.log")"
}

cmd_start() {
  local started=$SECONDS id pid err
  DIR=$(resolve_dir "${1:-}")
  case $DIR/ in
    /run/* | /var/run/* | /opt/*) die "DIR must not be under /run or /opt: the engine sees empty ones" ;;
  esac

  if [[ -e $DIR && ! -d $DIR ]]; then die "$DIR exists and is not a directory"; fi
  if [[ -e $DIR/$MARKER ]]; then
    pid=$(recorded_pid "$DIR/dockerd.spawned.pid" "$DIR")
    [[ -n $pid ]] || pid=$(recorded_pid "$DIR/dockerd.pid" "$DIR")
    [[ -n $pid ]] || pid=$(recorded_pid "$DIR/registry.pid" "$DIR")
    [[ -z $pid ]] || die "$DIR already holds a running engine (pid $pid); run '$PROG stop $DIR' first"
    say "clearing what a previous engine left in $DIR"
    teardown "$DIR"
    rm -rf --one-file-system "$DIR"
  elif [[ -d $DIR && -n $(ls -A "$DIR") ]]; then
    die "$DIR is neither empty nor an engine's directory; not touching it"
  fi
  mkdir -p "$DIR"
  id=$(random_hex 4)
  echo "$id" >"$DIR/$MARKER"
  NETNS=nimbrel-engine-$id

  # From here on a failure of this script must not leave processes or a
  # namespace behind; files stay for a look at the logs, stop removes them.
  trap 'say "start failed; cleaning up (logs stay in $DIR)"; teardown "$DIR"' EXIT

  ((EUID == 0)) || unavailable "not root: the engine needs root for its network namespace and dockerd"
  install_missing
  local cmd
  for cmd in dockerd docker docker-registry htpasswd ip nsenter unshare setsid ss; do
    command -v "$cmd" >/dev/null || unavailable "$cmd not found on PATH after installing ${PACKAGES[*]}"
  done
  # Debian's dockerd itself, not whichever one PATH finds first.
  [[ -x /usr/sbin/dockerd ]] || unavailable "Debian's /usr/sbin/dockerd is missing"

  # A network namespace with nothing but loopback; nothing in it can reach
  # beyond the machine, not even a DNS query.
  err=$(ip netns add "$NETNS" 2>&1) || unavailable "cannot create a network namespace: $err"
  err=$(ip -n "$NETNS" link set lo up 2>&1) || unavailable "cannot bring up loopback in $NETNS: $err"

  say "starting dockerd in $NETNS"
  start_dockerd
  say "engine up: client $(engine_docker version --format '{{.Client.Version}} (API {{.Client.APIVersion}})'), server $(engine_docker version --format '{{.Server.Version}} (API {{.Server.APIVersion}})')"
  import_test_image
  check_container_run
  say "starting docker-registry"
  start_registry

  write_env "$DIR" \
    "DOCKER_HOST=unix://$DIR/docker.sock" \
    "NIMBREL_TEST_IMAGE=$TEST_IMAGE" \
    "NIMBREL_TEST_REGISTRY=127.0.0.1:$REGISTRY_PORT" \
    "NIMBREL_TEST_REGISTRY_USER=$REGISTRY_USER" \
    "NIMBREL_TEST_REGISTRY_PASSWORD=$REGISTRY_PASSWORD" \
    "NIMBREL_ENGINE_NETNS=$NETNS"
  trap - EXIT
  say "ready in $((SECONDS - started)) s: registry 127.0.0.1:$REGISTRY_PORT, settings in $DIR/engine.env"
}

# ---------------------------------------------------------------------------
# Stop

cmd_stop() {
  DIR=$(resolve_dir "${1:-}")
  if [[ ! -e $DIR ]]; then
    say "nothing to stop: $DIR does not exist"
    return 0
  fi
  [[ -e $DIR/$MARKER ]] || die "$DIR is not an engine's directory (no $MARKER); not touching it"
  teardown "$DIR"
  rm -rf --one-file-system "$DIR" || die "cannot remove $DIR"
  say "stopped; $DIR removed"
}

case ${1:-} in
  start) (($# == 2)) || usage; cmd_start "$2" ;;
  stop) (($# == 2)) || usage; cmd_stop "$2" ;;
  *) usage ;;
esac
