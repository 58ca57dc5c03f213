#!/usr/bin/env bash
# The client SDK as a camera-side developer uses it: installs it from the
# normal build, builds examples/ out of tree against it, and runs the example
# client: with no daemon (it must give up within its bound, non-zero), then
# against a daemon on a private registry. Ends with one line: ok or what failed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
sdk=$PWD/build/sdk
rm -rf "$sdk" build/example
cmake --install "$build" --prefix "$sdk" >/dev/null
cmake -S examples -B build/example -G Ninja -DCMAKE_PREFIX_PATH="$sdk" >/dev/null
cmake --build build/example >/dev/null
client=build/example/vesk_example_client

dir=$(mktemp -d)
mkdir "$dir/registry"
daemon=""
trap '[ -z "$daemon" ] || { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true; }; rm -rf "$dir"' EXIT

fail() {
  echo "=== example client: FAILED: $1"
  exit 1
}

"$client" --help | grep -q "^Usage: vesk_example_client" || fail "--help printed no usage"
"$sdk/bin/veskctl" --version >/dev/null || fail "the installed veskctl does not run"

# No daemon: a bounded wait that says so, then a non-zero exit well within the bound.
status=0
VESK_BINDER_DIR="$dir/registry" timeout 30 "$client" --wait 2 2>"$dir/alone" >/dev/null || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "without a daemon it exited with $status"
grep -q 'did not appear within 2 s' "$dir/alone" || fail "without a daemon it said: $(cat "$dir/alone")"

VESK_BINDER_DIR="$dir/registry" "$build/bin/veskservice" 2>"$dir/log" &
daemon=$!
if ! VESK_BINDER_DIR="$dir/registry" timeout 60 "$client" >"$dir/events" 2>&1; then
  cat "$dir/events"
  echo "=== the daemon's log:"
  cat "$dir/log"
  fail "against the daemon"
fi
[ "$(grep -c '^range event: ' "$dir/events")" -ge 3 ] || fail "fewer than three events: $(cat "$dir/events")"
echo "=== example client: ok (installed SDK, out-of-tree build, no-daemon bound, three events)"
