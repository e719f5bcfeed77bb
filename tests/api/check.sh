#!/usr/bin/env bash
# Starts the built nimbrel, fetches the API document it serves over loopback,
# and runs on it what a client of the API would: redocly's recommended rules,
# spectral's oas rules, and openapi-typescript, whose types a small
# openapi-fetch client (client.ts) and README's TypeScript example must then
# compile against with tsc --strict. Any error from any of them fails the
# test; each tool runs even when an earlier one failed, so one run shows
# every problem (the compile needs the generated types). Then replies.mjs
# holds the document to the service's real replies, the compiled client's
# included, with the end-to-end tests' fake docker first on the service's
# PATH.
#
# Usage: check.sh WORK_DIR, with NIMBREL_BINARY set; the tools come from
# this folder's node_modules (npm ci, which scripts/test.sh runs).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=${1:?usage: check.sh WORK_DIR}
binary=${NIMBREL_BINARY:?NIMBREL_BINARY must name the built nimbrel}
tools=$here/node_modules/.bin

# Without the packages the test is skipped (exit 77), so that a developer's
# run of the other tests needs no npm; in CI, where scripts/test.sh installs
# them, it fails instead.
for tool in redocly spectral openapi-typescript tsc; do
  if [[ ! -x $tools/$tool ]]; then
    echo "check.sh: $tools/$tool is missing: run npm ci in $here (scripts/test.sh does)" >&2
    [[ ${CI:-} == true ]] && exit 1
    exit 77
  fi
done

# Nothing leaves the machine: no usage data, no look-up of newer versions.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1

rm -rf "$work"
mkdir -p "$work"
document=$work/openapi.json

mkdir "$work/docker-calls"
(cd "$work" &&
  PATH="$here/../e2e/fake_docker:$PATH" NIMBREL_FAKE_LOG="$work/docker-calls" \
    exec "$binary" </dev/null >service.stdout 2>service.stderr) &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT
for ((try = 0; try < 100; try++)); do
  if curl --silent --fail --noproxy '*' --max-time 5 -o "$document" http://127.0.0.1:5001/openapi.json; then
    break
  fi
  if ! kill -0 "$service" 2>/dev/null; then
    echo "check.sh: nimbrel ended before it served the document:" >&2
    cat "$work/service.stderr" >&2
    exit 1
  fi
  sleep 0.1
done
[[ -s $document ]] || { echo "check.sh: no document from 127.0.0.1:5001 within 10 s" >&2; exit 1; }

failed=()
step() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then return 0; fi
  failed+=("$name")
  return 1
}

step "redocly lint (recommended)" \
  "$tools/redocly" lint --config "$here/redocly.yaml" --format stylish "$document" || true
step "spectral lint (spectral:oas)" \
  "$tools/spectral" lint --ruleset "$here/oas-rules.yaml" --fail-severity error "$document" || true
# The client is compiled beside the generated types, with this folder's
# packages reached through a link; so is README's TypeScript example.
cp "$here/client.ts" "$here/tsconfig.json" "$work/"
echo '{"type": "module"}' >"$work/package.json"
awk '/^```ts$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$here/../../README.md" >"$work/readme.ts"
ln -s "$here/node_modules" "$work/node_modules"
if step "openapi-typescript" "$tools/openapi-typescript" "$document" -o "$work/nimbrel.d.ts" &&
  step "tsc --strict client.ts readme.ts" "$tools/tsc" -p "$work/tsconfig.json"; then
  step "real replies" node "$here/replies.mjs" "$document" "$work/out/client.js" || true
fi

if ((${#failed[@]} > 0)); then
  printf 'check.sh: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "check.sh: the served document passes both linters, types the client and fits the replies"
