#!/bin/sh
# Installs the Debian packages named as arguments that are not installed yet,
# without their recommendations. As root it runs apt-get, with its output in
# view; otherwise it prints the line to run as root and fails.
#
# No service is started or left enabled by these installs: the packages are
# the build's and the tests' tools (nginx, for one, is only run by the
# benchmark from its binary). While apt-get runs, a policy-rc.d that refuses
# every start is in place (unless the machine has one of its own), and the
# systemd units that the new packages enabled are disabled again.
set -eu
missing=""
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
echo "Installing (without recommended packages):$missing"
export DEBIAN_FRONTEND=noninteractive

policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  own_policy=$policy
  trap 'rm -f "$own_policy"' EXIT
  trap 'exit 1' INT TERM HUP
  printf '#!/bin/sh\n# Written by the Kelto install step; removed when it ends.\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
fi

apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing

if command -v deb-systemd-helper >/dev/null 2>&1; then
  for pkg in $missing; do
    dpkg-query -L "$pkg" 2>/dev/null |
      grep -E '^(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer)$' || true
  done | while read -r unit_file; do
    unit=$(basename "$unit_file")
    if deb-systemd-helper --quiet is-enabled "$unit" 2>/dev/null; then
      deb-systemd-helper disable "$unit" >/dev/null 2>&1 &&
        echo "Disabled $unit (installed as a tool; enable it yourself if you want the service)"
    fi
  done
fi
