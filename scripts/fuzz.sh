#!/usr/bin/env bash
# Builds the transport's libFuzzer target with clang (ASan + UBSan) and runs
# it on its seed corpus for a while: a smoke run for CI.
#   scripts/fuzz.sh            about a minute
#   scripts/fuzz.sh 600        ten minutes
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build/fuzz
corpus=host/binder_ndk/fuzz/corpus

echo "=== fuzz: build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_SANITIZE=fuzzer \
  -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target binder_ndk_transport_fuzzer -j "$(nproc)"

echo "=== fuzz: run ${seconds} s"
# New inputs go to a scratch directory; the checked-in seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bin/binder_ndk_transport_fuzzer" -max_total_time="$seconds" -max_len=65536 \
  -rss_limit_mb=4096 -malloc_limit_mb=1024 -print_final_stats=1 "$work" "$corpus"
