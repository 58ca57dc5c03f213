#!/usr/bin/env bash
# Builds the daemon and its host tools (veskctl, veskdisplay) and runs the
# daemon in the foreground on this host: simulated sensors, the binder
# registry in a private directory, its log on stderr.
# Unless $VESK_PROPERTY_FILE names a property file, it writes one that turns
# on both the spectral and the range sensors, so all three are present.
# As root with /dev/fuse, the daemon also gets a simulated display backlight
# (veskdisplay: off until `build/default/bin/veskdisplay on`), seen by it
# alone; elsewhere one line says why there is none. --no-display leaves it out.
# Relative paths in VESK_SIM_SCENE, VESK_PROPERTY_FILE and VESK_BINDER_DIR
# are the caller's, taken from where it was started.
#   scripts/run.sh [--no-display] [ARGS...]   ARGS go to the daemon
#   VESK_JOBS=4 scripts/run.sh                fewer parallel build jobs (default: one per core)
set -euo pipefail

for name in VESK_SIM_SCENE VESK_PROPERTY_FILE VESK_BINDER_DIR; do
  value=${!name:-}
  if [ -n "$value" ] && [ "${value#/}" = "$value" ]; then export "$name=$PWD/$value"; fi
done
cd "$(dirname "$0")/.."
jobs=${VESK_JOBS:-$(nproc)}

display=true
if [ "${1:-}" = --no-display ]; then
  display=false
  shift
fi

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target veskservice veskctl veskdisplay

if [ -z "${VESK_PROPERTY_FILE:-}" ]; then
  export VESK_PROPERTY_FILE="$PWD/build/default/veskservice.prop"
  cat >"$VESK_PROPERTY_FILE" <<'PROPERTIES'
persist.vendor.camera.vesk_supported=true
persist.vendor.camera.vesk_range_supported=true
PROPERTIES
fi
bin=build/default/bin
$display || exec "$bin/veskservice" "$@"
exec "$bin/veskdisplay" run -- "$bin/veskservice" "$@"
