#!/bin/sh
# register-emulator.sh: lets this machine run arm64 programs under user-mode
# emulation, where it is not arm64 itself: mounts binfmt_misc where it is not
# mounted, and registers Debian's qemu-user-static for arm64 programs (its
# registration, /usr/lib/binfmt.d/qemu-aarch64.conf), anew each time as
# root.
# The registration's fix-binary flag (F) makes the kernel open the emulator
# once, now, so that arm64 programs run in any mount namespace too: in the
# tests' sandbox and in containers, where the emulator's file is not.
#
# The registration is the kernel's, not a file's: it ends with the machine's
# next start (or the binfmt_misc service of the machine makes it again).
# As root it is made; otherwise, unless it is made already, the line to run
# as root is printed, and the arm64 tests skip. With --check it only tells,
# by its status, whether arm64 programs run here.
set -eu
case $(uname -m) in aarch64 | arm64) exit 0 ;; esac
dir=/proc/sys/fs/binfmt_misc
entry=$dir/qemu-aarch64
conf=/usr/lib/binfmt.d/qemu-aarch64.conf
registered() { [ -r "$entry" ] && grep -qx enabled "$entry" && grep -q '^flags: .*F' "$entry"; }
if [ "${1:-}" = --check ]; then
  registered
  exit
fi
if [ "$(id -u)" -ne 0 ]; then
  registered && exit 0
  echo "arm64 programs cannot run here yet (the arm64 tests skip). Run as root: make deps-image" >&2
  exit 0
fi
[ -r "$conf" ] || { echo "No $conf: install Debian's qemu-user-static (make deps-image)" >&2; exit 1; }
[ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
# As root the registration is made anew each time. One without the
# fix-binary flag (from another source) is replaced by Debian's, which has
# it; and one with it holds the emulator's file as it was when it was made,
# so an emulator upgraded since (install-emulator.sh) runs only once it is
# registered again.
[ -e "$entry" ] && echo -1 >"$entry"
grep -v '^#' "$conf" >"$dir/register"
registered || { echo "Could not register $conf with binfmt_misc" >&2; exit 1; }
echo "Registered qemu-user-static for arm64 programs with binfmt_misc (until the machine restarts)"
