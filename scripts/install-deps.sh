#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is missing.
set -euo pipefail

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
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
