#!/usr/bin/env bash
# Checks a systemd unit with `systemd-analyze verify`, inside a scratch root that holds the
# system's own units (the targets the unit names) and the program at the path the unit starts,
# so that nothing on the machine is read or changed for it.
#
#   verify_unit.sh <unit file> <program installed at the unit's ExecStart path>
set -euo pipefail
unit="$1"
program="$2"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed (package systemd), the unit is not checked"
  exit 77
fi
system_units=/usr/lib/systemd/system
if [ ! -d "$system_units" ]; then
  echo "SKIPPED: no system unit folder at $system_units, the unit is not checked"
  exit 77
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -a "$system_units" "$root/usr/lib/systemd/"
name="$(basename "$unit")"
cp "$unit" "$root/etc/systemd/system/$name"
exec_path="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
if [[ "$exec_path" != /* ]]; then
  echo "$unit: ExecStart does not name the program by its absolute path"
  exit 1
fi
install -D -m 0755 "$program" "$root$exec_path"

# verify exits 0 after mere warnings (an unknown or misspelt key is ignored, for one): any
# output counts as a failure.
if ! output="$(systemd-analyze verify --root="$root" "/etc/systemd/system/$name" 2>&1)" ||
    [ -n "$output" ]; then
  echo "$output"
  echo "systemd-analyze verify failed on $unit"
  exit 1
fi

# What verify cannot judge: the service must run as root, stop through its orderly shutdown
# path, come back after a failure, and have room for many plug-in connections at once.
for setting in User=root KillSignal=SIGINT Restart=on-failure LimitNOFILE=65536; do
  if ! grep -qx "$setting" "$unit"; then
    echo "$unit lacks $setting"
    exit 1
  fi
done
echo "$name verified"
