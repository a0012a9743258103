#!/bin/sh
# run-sandbox.sh ROOTFS VOLUME: starts the launcher as PID 1 of a private
# mount and PID namespace, the assembled container root as its root and
# VOLUME bound at /data, on the host's network.
#
# Stopping it from the terminal is a container stop: bubblewrap runs in a
# session of its own, so the terminal's Ctrl-C (and a hang-up) reaches only
# this script, which passes SIGINT, SIGTERM and SIGHUP on to the launcher,
# once each. The launcher then stops its services gracefully and ends with
# 128 + the signal's number, which is this script's status too. Were
# bubblewrap in the terminal's process group, Ctrl-C would end it at once
# and the namespace with it, and no service would get to clean up.
set -eu
rootfs=$(realpath "$1")
volume=$(realpath "$2")

info=$(mktemp "${TMPDIR:-/tmp}/run-sandbox.XXXXXX")
trap 'rm -f "$info"' EXIT

launcher=
pending=
forward() {
  if [ -n "$launcher" ]; then
    kill -s "$1" "$launcher" 2>/dev/null || true
  else
    pending=$1
  fi
}
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP

# bubblewrap reports the launcher's PID, as this side sees it, on --info-fd.
# Commands in the terminal's process group are ended by a Ctrl-C too, so
# from here on a failed command does not end the script.
set +e
setsid bwrap \
  --ro-bind "$rootfs" / \
  --bind "$volume" /data \
  --dev /dev --proc /proc --tmpfs /tmp \
  --unshare-pid --unshare-ipc --unshare-uts --as-pid-1 --die-with-parent \
  --clearenv --setenv PATH /usr/bin:/bin \
  --info-fd 3 \
  /launcher 3>"$info" &
bwrap=$!

while [ -z "$launcher" ] && kill -0 "$bwrap" 2>/dev/null; do
  launcher=$(sed -n 's/.*"child-pid": *\([0-9][0-9]*\).*/\1/p' "$info")
  [ -n "$launcher" ] || sleep 0.05
done
if [ -n "$pending" ]; then forward "$pending"; fi

# A trapped signal ends the wait early while bubblewrap still runs (a
# process that has ended but is not yet waited for still answers kill -0).
status=0
while :; do
  wait "$bwrap"
  status=$?
  kill -0 "$bwrap" 2>/dev/null || break
done
exit "$status"
