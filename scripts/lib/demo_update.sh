# shellcheck shell=bash
# The update step of scripts/demo and scripts/demo-update.
#
#   source scripts/lib/demo_update.sh
#   demo_update <player folder> <updateq9>
#
# Runs the updater in the player folder, then waits up to 5 s for the stand-in player that it
# starts at its end to write player-started.txt. The updater stops every process named
# SorvoPlayer or SorvoPlayerFileManager it can see: both run in a PID namespace of their own
# (scripts/lib/own_pid_namespace), where it sees only itself and that stand-in, and everything
# left in there is stopped when the wait is over. Where the machine allows no such namespace,
# it says so and runs the updater as it is, stopping the machine's processes of those names.
# The updater's output goes to updateq9.log only.

demo_update() {
  local player=$1 updater=$2 why_not here
  here=$(dirname "${BASH_SOURCE[0]}")
  # shellcheck disable=SC2016 # expanded by the bash that runs it
  local update='cd "$1" && "$2" >/dev/null
for _ in $(seq 1 50); do [ -s player-started.txt ] && break; sleep 0.1; done'
  if why_not=$("$here/own_pid_namespace" --check 2>&1); then
    echo "(in a PID namespace of its own: it stops no process of this machine)"
    "$here/own_pid_namespace" bash -c "$update" update "$player" "$updater"
  else
    echo "WARNING: this machine allows no PID namespace ($why_not): the updater runs as it is" \
      "and stops every process named SorvoPlayer or SorvoPlayerFileManager on this machine"
    bash -c "$update" update "$player" "$updater"
  fi
}
