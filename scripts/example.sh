#!/usr/bin/env bash
# The client SDK as a camera-side developer uses it: installs it from the
# normal build, builds examples/ out of tree against it, runs the example's
# tests (each against a private daemon from the installed kit), then the
# example client itself: with no daemon (it must give up within its bound,
# non-zero), then against the installed daemon on a private registry. Prints
# each test's line with its time, then one line: ok or what failed; the
# tests' whole output is in build/example/ctest.log.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
sdk=$PWD/build/sdk
example=build/example
jobs=${VESK_JOBS:-$(nproc)}
rm -rf "$sdk" "$example"
cmake --install "$build" --prefix "$sdk" >/dev/null
cmake -S examples -B "$example" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" >/dev/null
cmake --build "$example" >/dev/null
client=$example/vesk_example_client

dir=$(mktemp -d)
mkdir -m 700 "$dir/registry"
daemon=""
trap '[ -z "$daemon" ] || { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true; }; rm -rf "$dir"' EXIT

fail() {
  echo "=== example client: FAILED: $1"
  exit 1
}

# The example's tests, as its developer runs them.
if ! ctest --test-dir "$example" -j "$jobs" --output-on-failure >"$example/ctest.log" 2>&1; then
  grep -E '^\s*[0-9]+ - |Failure|Expected|Actual|error' "$example/ctest.log" | head -30
  fail "the example's tests (see $example/ctest.log)"
fi
tests=$(grep -oE 'tests passed, 0 tests failed out of [0-9]+' "$example/ctest.log" | grep -oE '[0-9]+$')
grep -E '^ *[0-9]+/[0-9]+ Test +#' "$example/ctest.log"

"$client" --help | grep -q "^Usage: vesk_example_client" || fail "--help printed no usage"
"$sdk/bin/veskctl" --version >/dev/null || fail "the installed veskctl does not run"

# No daemon: a bounded wait that says so, then a non-zero exit well within the bound.
status=0
VESK_BINDER_DIR="$dir/registry" timeout 30 "$client" --wait 2 2>"$dir/alone" >/dev/null || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "without a daemon it exited with $status"
grep -q 'did not appear within 2 s' "$dir/alone" || fail "without a daemon it said: $(cat "$dir/alone")"

# The installed daemon, as a developer runs it by hand.
env -u VESK_PROPERTY_FILE -u VESK_SIM_SCENE VESK_BINDER_DIR="$dir/registry" "$sdk/bin/veskservice" 2>"$dir/log" &
daemon=$!
if ! VESK_BINDER_DIR="$dir/registry" timeout 60 "$client" >"$dir/events" 2>&1; then
  cat "$dir/events"
  echo "=== the daemon's log:"
  cat "$dir/log"
  fail "against the daemon"
fi
[ "$(grep -c '^range event: ' "$dir/events")" -eq 3 ] || fail "not three events: $(cat "$dir/events")"
echo "=== example client: ok (installed SDK, out-of-tree build, $tests tests against private daemons, no-daemon bound, three events)"
