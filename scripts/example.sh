#!/usr/bin/env bash
# The client SDK as a camera-side developer uses it: installs it from the
# normal build, builds examples/ out of tree against it, and runs the example
# client against a daemon on a private registry.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
sdk=$PWD/build/sdk
rm -rf "$sdk" build/example
cmake --install "$build" --prefix "$sdk" >/dev/null
cmake -S examples -B build/example -G Ninja -DCMAKE_PREFIX_PATH="$sdk" >/dev/null
cmake --build build/example

dir=$(mktemp -d)
mkdir "$dir/registry"
VESK_BINDER_DIR="$dir/registry" "$build/bin/veskservice" 2>"$dir/log" &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null || true; rm -rf "$dir"' EXIT
if ! VESK_BINDER_DIR="$dir/registry" timeout 60 build/example/vesk_example_client; then
  echo "=== the example client failed; the daemon's log:"
  cat "$dir/log"
  exit 1
fi
echo "=== example client: ok"
