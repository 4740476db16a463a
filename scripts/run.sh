#!/usr/bin/env bash
# Sets up, builds and starts the whole system on this machine:
#   1. the service Quenlowd, as root: a systemd unit where systemd runs the machine, otherwise a
#      child of this script that runs until Ctrl+C;
#   2. the desktop program QuenlowView in the desktop session of the user who ran this script
#      (and at every later login, through an XDG autostart entry); on a machine without a display
#      it runs on a virtual one (Xvfb), and a screenshot of that screen is written. The service
#      admits the program only of root or of a user with an active session on a seat: for a user
#      without one (an SSH login, a container) the program runs as root on the virtual display;
#   3. a stand-in for the monitoring agent (the demo tool's agent mode): it logs the user the
#      program runs as in and sends device-health samples, for as long as this script runs;
#   4. a first notice: the demo plug-in writes one monitoring incident to the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
# Only what this script installs and starts; the tests and benchmarks build with scripts/test.sh.
cmake --build build/release --target Quenlowd QuenlowView quenlow_demo_plugin

as_root() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

system_dir="/Library/Application Support/Corvantis/Quenlow"
service_log="$system_dir/Logs/Quenlowd.log"
event_socket="$system_dir/IPC/Quenlowd-C9D5E3F7.sock"
run_dir="$PWD/build/run"
mkdir -p "$run_dir"
started=()  # "signal pid [group]" of what this script started, stopped on exit, last first

stop_all() {
  trap - EXIT INT TERM
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    read -r signal pid group <<<"${started[i]}"
    if [ "${group:-}" = group ]; then
      as_root kill "-$signal" -- "-$pid" 2>/dev/null || true  # with its helper processes
    else
      as_root kill "-$signal" "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Installs a file through a temporary name, so a running copy of a program is never overwritten.
install_file() {
  local mode="$1" source="$2" target="$3"
  as_root install -D -m "$mode" "$source" "$target.new"
  as_root mv -f "$target.new" "$target"
}
install_file 0755 build/release/service/Quenlowd /usr/local/sbin/Quenlowd
install_file 0755 build/release/ui/backend/QuenlowView /usr/local/bin/QuenlowView
# Started at every login into a desktop session (the desktop's autostart convention).
install_file 0644 packaging/xdg/QuenlowView.desktop /etc/xdg/autostart/QuenlowView.desktop

# Lines a log file holds now (0 when it does not exist yet).
log_lines() { as_root sh -c 'if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi' sh "$1"; }
# Waits up to $4 seconds for a line with the text $3 below line $2 of the log file $1.
wait_for_line() {
  local file="$1" after="$2" text="$3" seconds="$4"
  for _ in $(seq $((seconds * 5))); do
    as_root tail -n "+$((after + 1))" "$file" 2>/dev/null | grep -qF -- "$text" && return 0
    sleep 0.2
  done
  return 1
}

# --- The service -----------------------------------------------------------------------------
service_lines="$(log_lines "$service_log")"
if [ -d /run/systemd/system ]; then
  install_file 0644 packaging/systemd/Quenlowd.service /etc/systemd/system/Quenlowd.service
  as_root systemctl daemon-reload
  as_root systemctl enable Quenlowd.service
  as_root systemctl restart Quenlowd.service
  echo "Quenlowd runs as the systemd service Quenlowd.service (systemctl status Quenlowd)."
else
  # SIGINT takes the service's orderly shutdown path.
  # Started directly (not through a shell function), so that $! is the program (or sudo, which
  # passes the signal on) and SIGINT reaches it.
  if [ "$(id -u)" -eq 0 ]; then
    /usr/local/sbin/Quenlowd --debug >"$run_dir/Quenlowd.out" 2>&1 &
  else
    sudo /usr/local/sbin/Quenlowd --debug >"$run_dir/Quenlowd.out" 2>&1 &
  fi
  started+=("INT $!")
  echo "Quenlowd runs in the background of this script (output: $run_dir/Quenlowd.out)."
fi
for _ in $(seq 100); do
  as_root test -S "$event_socket" && break
  sleep 0.2
done
as_root test -S "$event_socket" || { echo "Quenlowd did not open its sockets; see $service_log"; exit 1; }
echo "Service log: $service_log"

invoking_user="${SUDO_USER:-$(id -un)}"
source scripts/run_user.sh
user="$(run_user "$invoking_user")"  # the desktop program's user

# --- The stand-in agent ----------------------------------------------------------------------
# The service finds it on the agent's socket within a second; its credentials name the user the
# desktop program runs as, so the History lists that user's notices, and its samples fill the
# Home charts.
# Started directly, so that $! is the tool (or sudo, which passes the signal on).
if [ "$(id -u)" -eq 0 ]; then
  build/release/tests/tools/quenlow_demo_plugin --agent --user "$user" >"$run_dir/agent.out" 2>&1 &
else
  sudo build/release/tests/tools/quenlow_demo_plugin --agent --user "$user" >"$run_dir/agent.out" 2>&1 &
fi
started+=("TERM $!")
echo "A stand-in for the monitoring agent logs $user in and sends device-health samples (output: $run_dir/agent.out)."

# --- The desktop program ---------------------------------------------------------------------
uid="$(id -u "$user")"
view_log="$(getent passwd "$user" | cut -d: -f6)/Library/Application Support/Corvantis/Quenlow/Logs/QuenlowView.log"
view_lines="$(log_lines "$view_log")"
view_env=(NO_AT_BRIDGE=1)
# The invoking user's desktop session when the program runs as that user; a program that runs
# as root in place of a user without a seat gets a virtual display of its own.
if [ "$user" = "$invoking_user" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  screen=""
  view_env+=("DISPLAY=${DISPLAY:-}" "WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-}" "XAUTHORITY=${XAUTHORITY:-}")
  if [ -d "/run/user/$uid" ]; then
    view_env+=("XDG_RUNTIME_DIR=/run/user/$uid")
    [ -S "/run/user/$uid/bus" ] && view_env+=("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus")
  fi
  echo "QuenlowView starts in $user's desktop session."
else
  # No display (or the program runs as root in place of the invoking user): a virtual one, with
  # a window manager and a compositor (the pop-up card is a transparent window).
  number=90
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  screen=":$number"
  Xvfb "$screen" -screen 0 1280x1024x24 -nolisten tcp >"$run_dir/Xvfb.out" 2>&1 &
  started+=("TERM $!")
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
  DISPLAY="$screen" openbox --sm-disable >/dev/null 2>&1 &
  started+=("TERM $!")
  DISPLAY="$screen" xcompmgr -n >/dev/null 2>&1 &
  started+=("TERM $!")
  view_env+=("DISPLAY=$screen")
  if [ "$user" != "$invoking_user" ]; then
    echo "$invoking_user has no active session on a seat, and the service admits the desktop program only of root or of a user with one: QuenlowView runs as root on the virtual display $screen (log: $view_log)."
  else
    echo "No display here: QuenlowView runs on the virtual display $screen."
  fi
fi
if [ "$user" = "$(id -un)" ]; then
  runner=(env "${view_env[@]}")
elif [ "$(id -u)" -eq 0 ]; then
  runner=(runuser -u "$user" -- env "${view_env[@]}")
else
  runner=(sudo env "${view_env[@]}")  # root, for a user without a seat
fi
if command -v dbus-run-session >/dev/null 2>&1 && [ -n "$screen" ]; then
  runner+=(dbus-run-session --)
fi
# A copy already running in the session takes over (it opens its main window) and this one ends.
if [ -n "$screen" ]; then
  # A process group of its own: the web view's processes and the session bus end with it.
  setsid "${runner[@]}" /usr/local/bin/QuenlowView >"$run_dir/QuenlowView.out" 2>&1 &
  started+=("TERM $! group")
else
  # In a real session the program stays when this script ends, as it would after a login.
  setsid -f "${runner[@]}" /usr/local/bin/QuenlowView >"$run_dir/QuenlowView.out" 2>&1 </dev/null
fi

# The first notice, once the desktop program's pop-up page has loaded (a notice that arrives
# before it has nowhere to show).
if ! wait_for_line "$view_log" "$view_lines" "Notification window hidden on startup" 60; then
  echo "QuenlowView did not finish starting within 60 s; see $view_log and $run_dir/QuenlowView.out"
else
  wait_for_line "$service_log" "$service_lines" "Registered UI connection" 30 ||
    echo "QuenlowView has not connected to the service yet; see $view_log"
  shown_after="$(log_lines "$view_log")"
  as_root build/release/tests/tools/quenlow_demo_plugin
  wait_for_line "$view_log" "$shown_after" "Window shown and focused" 30 ||
    echo "The notice has not shown yet; see $view_log"
fi

if [ -n "$screen" ]; then
  sleep 1  # the card's entrance
  import -display "$screen" -window root "$run_dir/screen.png"
  echo "Screenshot of the virtual display: $run_dir/screen.png"
  echo "Another one at any time: import -display $screen -window root shot.png"
fi
if ((${#started[@]})); then
  echo "Running. Ctrl+C stops what this script started (the stand-in agent among it; the service last)."
  wait
fi
