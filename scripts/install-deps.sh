#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is missing.
# While another package manager holds apt's lock (a fresh machine's automatic
# upgrades often do), it waits for it, saying so, at most $VESK_APT_LOCK_WAIT
# seconds (default 600). With --update it refreshes the package lists even when
# nothing is missing (CI does, on a fresh machine).
set -euo pipefail

update_always=false
[ "${1:-}" = --update ] && update_always=true

packages=(
  cmake ninja-build g++ pkg-config
  aidl                      # generates the interface's NDK stubs
  android-liblog-dev android-libbase-dev  # the platform's liblog and libbase
  libtinyxml2-dev           # reads the APEX info list
  nlohmann-json3-dev        # veskctl's JSON lines, the simulated sensors' traces
  libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3        # the display monitor tests serve a sysfs-like state file
  clang libclang-rt-14-dev  # the transport's fuzzer (libFuzzer, sanitizers)
  python3-matplotlib python3-numpy  # veskplot: traces and flicker captures as pictures
  blueprint-tools           # bpfmt: the device build's Android.bp files checked
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && ! $update_always && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
lock_wait=${VESK_APT_LOCK_WAIT:-600}

# apt-get with its arguments, retried every few seconds while it fails because
# another process holds apt's lock, until lock_wait has passed.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) errors status holder
  errors=$(mktemp)
  while true; do
    status=0
    $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "$@" 2>"$errors" || status=$?
    if [ "$status" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to (acquire|lock)' "$errors"; then
      break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "Gave up waiting for apt's lock after ${lock_wait} s" >&2
      break
    fi
    if [ -z "${holder:-}" ]; then
      holder=$(grep -m1 -oE 'held by process [0-9]+( \([^)]*\))?' "$errors" || echo "held")
      echo "Waiting for apt's lock ($holder; an automatic upgrade?), at most ${lock_wait} s" >&2
    fi
    sleep 5
  done
  cat "$errors" >&2
  rm -f "$errors"
  return "$status"
}

apt_get update
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
apt_get install -y --no-install-recommends "${missing[@]}"
