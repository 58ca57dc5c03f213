#!/usr/bin/env bash
# Builds the daemon and runs it on this host with its defaults: simulated
# sensors, the binder registry in a private directory, logs on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target veskservice
exec build/default/bin/veskservice "$@"
