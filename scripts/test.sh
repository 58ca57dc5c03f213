#!/usr/bin/env bash
# Builds and runs every test: the normal build, then AddressSanitizer +
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer,
# then a minute of fuzzing the binder transport (scripts/fuzz.sh).
#   scripts/test.sh              all four
#   scripts/test.sh default asan a selection
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(default asan tsan fuzz)
jobs=$(nproc)

for config in "${configs[@]}"; do
  if [ "$config" = fuzz ]; then
    scripts/fuzz.sh
    continue
  fi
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
