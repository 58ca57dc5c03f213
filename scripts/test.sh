#!/usr/bin/env bash
# Builds and runs every test: the normal build, then AddressSanitizer +
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer.
#   scripts/test.sh              all three
#   scripts/test.sh default asan a selection
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(default asan tsan)
jobs=$(nproc)

for config in "${configs[@]}"; do
  echo "=== $config: build"
  cmake --preset "$config" >/dev/null
  cmake --build --preset "$config" -j "$jobs"
  echo "=== $config: test"
  labels=()
  # ThreadSanitizer is for the tests that exercise threads.
  [ "$config" = tsan ] && labels=(-L concurrency)
  ctest --preset "$config" -j "$jobs" "${labels[@]}"
  # The client SDK, installed and used out of tree.
  if [ "$config" = default ]; then echo "=== default: example client"; scripts/example.sh; fi
done
