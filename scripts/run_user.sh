# Sourced by run.sh (and its test): which user the run script starts the desktop program as.
#
# The service lets a desktop program connect only when it runs as root or as a user with an
# active session on a seat (someone in front of the machine); a program of anyone else is
# refused on every reconnect and never shows a notice. So the program runs as the user who ran
# the script when the service admits that user, and as root otherwise: on a virtual machine
# reached over SSH or in a container nobody sits at a seat.

# Whether user $1 has an active session on a seat, as logind tells it (the public loginctl
# answers to the same question the service puts to logind). "Active" alone is not enough:
# logind calls a session without a seat, such as an SSH login, active too. Where logind does
# not run, loginctl fails and nobody has one, as the service also holds.
has_active_seat_session() {
  local sessions session properties
  sessions="$(loginctl show-user "$1" --property=Sessions --value 2>/dev/null)" || return 1
  for session in $sessions; do
    properties="$(loginctl show-session "$session" --property=Seat --property=Active 2>/dev/null)" ||
      continue
    # loginctl leaves out the Seat line of a session without a seat.
    if grep -qx 'Active=yes' <<<"$properties" && grep -qx 'Seat=..*' <<<"$properties"; then
      return 0
    fi
  done
  return 1
}

# Prints the user the desktop program runs as, given the user who ran the script.
run_user() {
  local uid
  uid="$(id -u "$1")" || return 1
  if [ "$uid" -eq 0 ] || has_active_seat_session "$uid"; then
    echo "$1"
  else
    echo root
  fi
}
