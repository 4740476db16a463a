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
# so it runs as root.
as_root() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}
# Where systemd runs the machine, the service becomes a unit of its own, started now and at boot.
if [ -d /run/systemd/system ]; then
  as_root install -m 0755 build/release/service/Quenlowd /usr/local/sbin/Quenlowd.new
  as_root mv -f /usr/local/sbin/Quenlowd.new /usr/local/sbin/Quenlowd
  as_root install -m 0644 packaging/systemd/Quenlowd.service /etc/systemd/system/Quenlowd.service
  as_root systemctl daemon-reload
  as_root systemctl enable Quenlowd.service
  as_root systemctl restart Quenlowd.service
  echo "Quenlowd runs as the systemd service Quenlowd.service (systemctl status Quenlowd)."
  exit 0
fi
# Otherwise in the foreground, until Ctrl+C.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo build/release/service/Quenlowd --debug
fi
exec build/release/service/Quenlowd --debug
