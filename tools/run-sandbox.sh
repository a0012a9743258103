#!/bin/sh
# run-sandbox.sh ROOTFS VOLUME: starts the launcher as PID 1 of a private
# mount and PID namespace, the assembled container root as its root and
# VOLUME bound at /data, on the host's network.
set -eu
rootfs=$(realpath "$1")
volume=$(realpath "$2")
exec bwrap \
  --ro-bind "$rootfs" / \
  --bind "$volume" /data \
  --dev /dev --proc /proc --tmpfs /tmp \
  --unshare-pid --unshare-ipc --unshare-uts --as-pid-1 --die-with-parent \
  --clearenv --setenv PATH /usr/bin:/bin \
  /launcher
