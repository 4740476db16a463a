#!/usr/bin/env bash
# The user the run script starts the desktop program as, against a stand-in for loginctl that
# answers as logind would for each case: the program must run as a user the service admits
# (root, or a user with an active session on a seat), or no notice ever shows.
#   run_user_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# loginctl show-user UID --property=Sessions --value
# loginctl show-session ID --property=NAME...
# A case is a folder: "user-UID" holds the user's session ids, "session-ID" the session's
# properties as NAME=VALUE lines. Without the folder logind does not run; without a user file
# the user is not logged in. As the real one, it leaves out a property whose value is empty.
mkdir "$work/bin"
cat >"$work/bin/loginctl" <<'EOF'
#!/usr/bin/env bash
if [ ! -d "${FAKE_LOGIND:-}" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
command="$1" object="$2"
shift 2
wanted=() value=0
for arg in "$@"; do
  case "$arg" in
    --property=*) wanted+=("${arg#--property=}") ;;
    --value) value=1 ;;
    *) echo "unexpected argument $arg" >&2; exit 2 ;;
  esac
done
case "$command" in
  show-user)
    [ -f "$FAKE_LOGIND/user-$object" ] || { echo "Failed to get user: User ID $object is not logged in or lingering" >&2; exit 1; }
    properties="Sessions=$(cat "$FAKE_LOGIND/user-$object")" ;;
  show-session)
    [ -f "$FAKE_LOGIND/session-$object" ] || { echo "Failed to get session: No session '$object' known" >&2; exit 1; }
    properties="$(cat "$FAKE_LOGIND/session-$object")" ;;
  *) echo "unexpected command $command" >&2; exit 2 ;;
esac
while IFS= read -r line; do
  name="${line%%=*}"
  [ -n "${line#*=}" ] || continue
  for w in "${wanted[@]}"; do
    if [ "$w" = "$name" ]; then
      if ((value)); then echo "${line#*=}"; else echo "$line"; fi
    fi
  done
done <<<"$properties"
EOF
chmod +x "$work/bin/loginctl"
export PATH="$work/bin:$PATH"
source "$source_dir/scripts/run_user.sh"

user=nobody
uid="$(id -u "$user")"
failures=0
# case name | invoking user | session ids of the user ("-" = not logged in, "x" = no logind) |
# sessions as "ID:Seat:Active" | the program's user
while IFS='|' read -r name invoking ids sessions expected; do
  [ -n "$name" ] || continue
  case_dir="$work/case"
  rm -rf "$case_dir"
  if [ "$ids" = x ]; then
    unset FAKE_LOGIND
  else
    mkdir "$case_dir"
    export FAKE_LOGIND="$case_dir"
    [ "$ids" = - ] || echo "$ids" >"$case_dir/user-$uid"
    for session in $sessions; do
      IFS=: read -r id seat active <<<"$session"
      printf 'Seat=%s\nActive=%s\n' "$seat" "$active" >"$case_dir/session-$id"
    done
  fi
  got="$(run_user "$invoking")"
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: runs as '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
done <<EOF
root, no logind|root|x||root
no logind|$user|x||root
not logged in|$user|-||root
an SSH login only (active, but no seat)|$user|3|3::yes|root
at a seat where another user's session is the active one|$user|2|2:seat0:no|root
an SSH login and the active session of a seat|$user|3 2|3::yes 2:seat0:yes|$user
EOF
((failures == 0)) && echo "all cases pass"
exit $((failures > 0))
