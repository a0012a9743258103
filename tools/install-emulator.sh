#!/bin/sh
# install-emulator.sh: installs Debian's qemu-user-static at version 10 or
# later, which runs the arm64 build's programs here.
#
# Debian 12's own, 7.2, at times leaves a child that a program of several
# threads forks waiting for ever on one of the emulator's own locks, before
# the child's program runs (the launcher then waits for a service that
# never started). Where the release's own version is older, the one of the
# release's backports is installed: the backports source is added for that,
# and apt takes only the packages asked for from it (backports are never
# chosen on their own). The packages start no service.
#
# As root it installs; otherwise it prints the line to run as root and
# fails. Nothing is done where a version new enough is installed, nor on
# an arm64 machine, which runs the programs itself.
set -eu
case $(uname -m) in aarch64 | arm64) exit 0 ;; esac
need=1:10.0
installed=$(dpkg-query -W -f='${Status} ${Version}' qemu-user-static 2>/dev/null || true)
case $installed in
  "install ok installed "*)
    dpkg --compare-versions "${installed##* }" ge "$need" && exit 0 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "qemu-user-static $need or later is missing. Run as root, in $(pwd):" >&2
  echo "  sh tools/install-emulator.sh" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The packages of qemu 10 and later: the emulators, their binfmt_misc
# registrations, and qemu-user-static for its file names.
packages="qemu-user-static qemu-user qemu-user-binfmt"
apt-get update
candidate=$(apt-cache policy qemu-user-static | awk '/Candidate:/ {print $2}')
if dpkg --compare-versions "$candidate" ge "$need" 2>/dev/null; then
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $packages
  exit 0
fi
. /etc/os-release
release="$VERSION_CODENAME-backports"
list=/etc/apt/sources.list.d/kelto-$release.list
if ! grep -rqs "^deb .* $release " /etc/apt/sources.list /etc/apt/sources.list.d/ &&
  ! grep -rqs "^Suites:.* $release" /etc/apt/sources.list.d/; then
  echo "Adding $release to apt's sources ($list), for qemu-user-static $need"
  echo "deb http://deb.debian.org/debian $release main" >"$list"
  apt-get update
fi
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends -t "$release" $packages
