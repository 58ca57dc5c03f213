#!/usr/bin/env bash
# Builds and runs every test: the normal build and its tests, the SDK example,
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, then a minute of fuzzing the binder transport
# (scripts/fuzz.sh), the device build's Android.bp check
# (scripts/check-android-bp.sh), and the transport and the daemon built by
# clang with its thread-safety analysis as errors (clang-tsa). Every stage runs even when one
# before it failed; the last lines say, stage by stage, what passed and what
# failed, and the exit status is non-zero if anything failed. Each step says
# how it went and how long it took as it ends, and the summary gives each
# stage's time. Full build and test output goes to build/<preset>/build.log
# and build/<preset>/ctest.log.
#   scripts/test.sh              everything
#   scripts/test.sh default asan a selection of default, asan, tsan, fuzz, android-bp, clang-tsa
#   VESK_JOBS=4 scripts/test.sh  fewer parallel jobs (default: one per core)
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || exit 1

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(default asan tsan fuzz android-bp clang-tsa)
jobs=${VESK_JOBS:-$(nproc)}

declare -A summary=([build]=skipped [tests]=skipped [sanitizers]=skipped [example]=skipped
                    [fuzz]=skipped [android.bp]=skipped [clang-tsa]=skipped)
failed=0

declare -A seconds=()
step_start=$SECONDS

# "42s", "3m05s".
duration() {
  local s=$1
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# Marks the start of a step, for the time that note gives it.
begin() { step_start=$SECONDS; }

# Appends "<what>" to a stage's line and the time since begin to the stage's
# time, and says it on one line, so that a long run shows each step as it
# ends; a failure marks the whole run failed.
note() {
  local stage=$1 result=$2 took=$((SECONDS - step_start))
  if [ "${summary[$stage]}" = skipped ]; then summary[$stage]=$result; else summary[$stage]+="; $result"; fi
  seconds[$stage]=$((${seconds[$stage]:-0} + took))
  echo "--- $stage $(duration "$took"): $result"
  case $result in *FAILED*) failed=1 ;; esac
  step_start=$SECONDS
}

# Builds a preset quietly; on failure shows the end of its log.
build() {
  local config=$1 log=build/$1/build.log
  mkdir -p "build/$config"
  echo "=== $config: build (log: $log)"
  if cmake --preset "$config" >"$log" 2>&1 && cmake --build --preset "$config" -j "$jobs" >>"$log" 2>&1; then
    return 0
  fi
  grep -E 'error|FAILED' "$log" | head -20
  return 1
}

# Runs a preset's tests; says "N tests" or which failed.
run_tests() {
  local config=$1 log=build/$1/ctest.log labels=()
  # ThreadSanitizer is for the tests that exercise threads.
  [ "$config" = tsan ] && labels=(-L concurrency)
  echo "=== $config: tests (log: $log)"
  if ctest --preset "$config" -j "$jobs" "${labels[@]}" >"$log" 2>&1; then
    local count
    count=$(grep -oE 'tests passed, 0 tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$')
    result="$count tests passed"
    return 0
  fi
  local names
  names=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' |
          sed -E 's/^\s+[0-9]+ - //; s/ \(Failed\)$//' | paste -sd, - | sed 's/,/, /g')
  grep -E 'tests passed, [0-9]+ tests failed' "$log"
  result="FAILED: ${names:-see $log}"
  failure_excerpts "build/$config/Testing/Temporary/LastTest.log"
  return 1
}

# For each failed test, the lines of its output that say why (assertions,
# sanitizer reports, fatal log lines), or its last lines when none does (a
# test that hung): CI keeps only its output, the logs stay on its machine.
failure_excerpts() {
  [ -f "$1" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; n = 0; total = 0; delete why; delete last; next }
    /^<end of output>$/ { next }
    /Failure$|: error: |Expected|Which is|Value of|  Actual|runtime error|ERROR: |SUMMARY: |Check failed|Death test/ {
      if (n < 12) why[n++] = $0
    }
    { last[total++ % 6] = $0 }
    /^Test Failed\.$/ {
      print "--- " name
      if (n > 0) {
        for (i = 0; i < n; ++i) print "    " why[i]
      } else {
        # The last lines are the status lines ctest adds; the output is before them.
        for (i = (total > 6 ? total - 6 : 0); i < total; ++i) print "    " last[i % 6]
      }
    }
  ' "$1" | head -60
}

run_start=$SECONDS
for config in "${configs[@]}"; do
  begin
  case $config in
    fuzz)
      if scripts/fuzz.sh; then note fuzz ok; else note fuzz "FAILED (scripts/fuzz.sh)"; fi
      ;;
    android-bp)
      echo "=== android-bp: bpfmt and srcs"
      if scripts/check-android-bp.sh; then note android.bp ok; else note android.bp "FAILED (output above)"; fi
      ;;
    default)
      if ! build default; then
        note build "FAILED: default (build/default/build.log)"
        note tests "not run: the default build failed"
        note example "not run: the default build failed"
        continue
      fi
      note build "ok (default)"
      if run_tests default; then note tests "ok, $result"; else note tests "$result"; fi
      if scripts/example.sh; then note example ok; else note example "FAILED (scripts/example.sh)"; fi
      ;;
    clang-tsa)
      if build clang-tsa; then note clang-tsa ok; else note clang-tsa "FAILED (build/clang-tsa/build.log)"; fi
      ;;
    asan | tsan)
      if ! build "$config"; then
        note sanitizers "$config: build FAILED (build/$config/build.log)"
      elif run_tests "$config"; then
        note sanitizers "$config ok, $result"
      else
        note sanitizers "$config $result"
      fi
      ;;
    *)
      echo "unknown stage '$config': use default, asan, tsan, fuzz, android-bp or clang-tsa" >&2
      exit 2
      ;;
  esac
done

echo "=== summary ($(duration $((SECONDS - run_start))) in all)"
for stage in build tests sanitizers example fuzz android.bp clang-tsa; do
  took=-
  [ -n "${seconds[$stage]:-}" ] && took=$(duration "${seconds[$stage]}")
  printf '%-11s %-6s %s\n' "$stage" "$took" "${summary[$stage]}"
done
exit $failed
