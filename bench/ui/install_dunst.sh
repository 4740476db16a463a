#!/usr/bin/env bash
# Installs the native notification daemon that notice_to_card_bench measures the pop-up card
# against (dunst, with libnotify-bin). A step of its own for benchmark machines only: the dunst
# package registers itself as the desktop's notification service, so the project's set-up
# script never installs it. Idempotent: returns at once when both are present.
set -euo pipefail

PACKAGES=(dunst libnotify-bin)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

echo "install_dunst: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
