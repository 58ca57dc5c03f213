#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each on its
# seed corpus, the given time split between them: a smoke run for CI. Prints
# one line per target; on a failure, that target's whole output.
#   scripts/fuzz.sh            about a minute
#   scripts/fuzz.sh 600        ten minutes
#   VESK_JOBS=4 scripts/fuzz.sh  fewer parallel build jobs (default: one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VESK_JOBS:-$(nproc)}

seconds=${1:-60}
build=build/fuzz
# target, seed corpus, its own options
targets=(
  "binder_ndk_transport_fuzzer|host/binder_ndk/fuzz/corpus|-max_len=65536 -rss_limit_mb=4096 -malloc_limit_mb=1024"
  "apex_info_reader_fuzzer|apex_update_listener/fuzz/corpus|-max_len=65536 -rss_limit_mb=2048 -timeout=10 -dict=apex_update_listener/fuzz/info_list.dict"
)
share=$((seconds / ${#targets[@]}))
[ "$share" -gt 0 ] || share=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=()
for entry in "${targets[@]}"; do names+=("${entry%%|*}"); done
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_SANITIZE=fuzzer \
         -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCHMARKS=OFF &&
       cmake --build "$build" --target "${names[@]}" -j "$jobs"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "fuzz: build failed"
  exit 1
fi

# The value of libFuzzer's final "stat::<name>: <value>" line in log $1.
stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -n 1; }

failed=0
for entry in "${targets[@]}"; do
  IFS='|' read -r name corpus options <<<"$entry"
  log="$work/$name.log"
  # New inputs go to a scratch directory; the checked-in seeds stay as they are.
  mkdir -p "$work/$name"
  # shellcheck disable=SC2086  # the options are words
  if "$build/bin/$name" -max_total_time="$share" $options -print_final_stats=1 \
       "$work/$name" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $name: ok, $(stat "$log" number_of_executed_units) runs in ${share} s," \
         "$(stat "$log" new_units_added) new inputs, peak RSS $(stat "$log" peak_rss_mb) MB"
  else
    cat "$log"
    echo "fuzz: $name: FAILED (output above)"
    failed=1
  fi
done
exit "$failed"
