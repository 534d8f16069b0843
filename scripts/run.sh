#!/bin/sh
# Starts the built program. Without a display it runs on a virtual one (Xvfb) and says
# where the log is, since nothing can be seen.
set -eu
build="${1:-build}"
program="$build/bin/quorrel"
[ -x "$program" ] || { echo "run: $program is missing; build first (make run does)" >&2; exit 1; }

identifier=$(sed -n 's/^QUORREL_APP_IDENTIFIER:STRING=//p' "$build/CMakeCache.txt")
# The program ignores a relative XDG_STATE_HOME, as the XDG rules ask; so does this.
case "${XDG_STATE_HOME:-}" in
  /*) state_home="$XDG_STATE_HOME" ;;
  *) state_home="$HOME/.local/state" ;;
esac
log="$state_home/$identifier/quorrel.log"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting Quorrel (log: $log)"
  exec "$program"
fi

echo "No display found: running Quorrel on a virtual display (Xvfb)."
echo "The log is written to $log"
echo "Stop it with Ctrl+C."
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$program"
