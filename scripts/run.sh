#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground on this host: simulated
# sensors, the binder registry in a private directory, its log on stderr.
# Unless $VESK_PROPERTY_FILE names a property file, it writes one that turns
# on both the spectral and the range sensors, so all three are present.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target veskservice

if [ -z "${VESK_PROPERTY_FILE:-}" ]; then
  export VESK_PROPERTY_FILE="$PWD/build/default/veskservice.prop"
  cat >"$VESK_PROPERTY_FILE" <<'PROPERTIES'
persist.vendor.camera.vesk_supported=true
persist.vendor.camera.vesk_range_supported=true
PROPERTIES
fi
exec build/default/bin/veskservice "$@"
