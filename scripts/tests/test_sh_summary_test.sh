#!/usr/bin/env bash
# scripts/test.sh on its quickest stage (android-bp): the step's own line as
# it ends, and a summary that gives each stage's time, "-" for those not run.
set -uo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/test.sh
failures=0

# expect TEXT-REGEX: some line of the output matches.
expect() {
  if ! grep -qE -- "$1" <<<"$out"; then
    echo "FAILED: no line matches '$1' in:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

status=0
out=$("$script" android-bp 2>&1) || status=$?
[ "$status" -eq 0 ] || { echo "FAILED: test.sh android-bp exited $status"; failures=$((failures + 1)); }
time='[0-9]+s|[0-9]+m[0-9]{2}s'
expect "^--- android\.bp ($time): ok$"
expect "^=== summary \(($time) in all\)$"
expect "^android\.bp +($time) +ok$"
for stage in build tests sanitizers example fuzz clang-tsa; do
  expect "^$stage +- +skipped$"
done
# The summary comes last, after the step's line.
[ "$(grep -n '^--- android' <<<"$out" | cut -d: -f1)" -lt "$(grep -n '^=== summary' <<<"$out" | cut -d: -f1)" ] ||
  { echo "FAILED: the summary is not after the step's line"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "test.sh summary: ok"
exit $((failures > 0))
