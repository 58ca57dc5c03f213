#!/usr/bin/env bash
# scripts/check-android-bp.sh on small Android.bp fixtures: what it accepts
# (globs, variables, variants, any file name) and each fault it must catch.
set -uo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check-android-bp.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A module directory with the given sources and Android.bp (formatted by bpfmt
# unless the case is about the format).
fixture() {
  local name=$1 bp=$2 format=$3
  shift 3
  mkdir -p "$work/$name"
  for source in "$@"; do
    mkdir -p "$(dirname "$work/$name/$source")"
    : >"$work/$name/$source"
  done
  printf '%s\n' "$bp" >"$work/$name/Android.bp"
  [ "$format" = formatted ] && bpfmt -w "$work/$name/Android.bp"
}

# expect NAME STATUS TEXT: the check of fixture NAME exits STATUS and prints TEXT.
expect() {
  local name=$1 status=$2 text=$3 out actual=0
  out=$("$check" "$work/$name|tests" 2>&1) || actual=$?
  if [ "$actual" -ne "$status" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAILED: $name: wanted status $status and '$text', got $actual:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

fixture covered '
common = ["shared.cpp"]
cc_library_static {
    name: "a",
    srcs: common + ["a.cpp", "sub/*.cpp", "odd name+1 (copy).cpp", "größe.cpp", "say \"hi\".cpp"],
    target: { android: { srcs: ["device_only.cpp"] } },
}' formatted a.cpp shared.cpp sub/b.cpp sub/c.cpp "odd name+1 (copy).cpp" größe.cpp 'say "hi".cpp' \
  device_only.cpp tests/a_test.cpp
expect covered 0 "check-android-bp: ok"

fixture missing '
cc_library_static { name: "a", srcs: ["a.cpp", "sub/*.cpp"] }
cc_binary { name: "b", srcs: ["main.cpp"] }' formatted a.cpp main.cpp new_part.cpp sub/deeper/d.cpp
expect missing 1 "$work/missing/new_part.cpp is in no srcs of $work/missing/Android.bp"
expect missing 1 "$work/missing/sub/deeper/d.cpp is in no srcs"

fixture stale 'cc_binary { name: "b", srcs: ["main.cpp", "gone.cpp"] }' formatted main.cpp
expect stale 1 "names gone.cpp in srcs, which is not there"

fixture unformatted 'cc_binary { name: "b", srcs: ["main.cpp"], cflags: ["-Wall", "-Werror"] }' \
  as-written main.cpp
expect unformatted 1 "Android.bp is not in bpfmt's format"

fixture broken 'cc_binary { name: "b", srcs: ["main.cpp"' as-written main.cpp
expect broken 1 "bpfmt cannot read it"

if [ "$failures" -eq 0 ]; then echo "check-android-bp: every case as expected"; fi
exit "$failures"
