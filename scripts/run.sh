#!/usr/bin/env bash
# Sets up, builds and runs the system.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build build/release
if [ ! -x build/release/service/Quenlowd ]; then
  echo "Built. The service program does not exist yet, so there is nothing to start."
  exit 0
fi
# The service owns the system product folder (/Library/Application Support/Corvantis/Quenlow),
# so it runs as root, in the foreground, until Ctrl+C.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo build/release/service/Quenlowd --debug
fi
exec build/release/service/Quenlowd --debug
