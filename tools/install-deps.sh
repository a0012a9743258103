#!/bin/sh
# Installs the Debian packages named as arguments that are not installed yet,
# without their recommendations (a name:arch package adds that architecture
# to dpkg first). As root it runs apt-get, with its output in view;
# otherwise it prints the one line to run as root, this script with every
# missing package, and fails.
#
# No service is started or left enabled by these installs: the packages are
# the build's and the tests' tools (nginx, for one, is only run by the
# benchmark from its binary). While apt-get runs, a policy-rc.d that refuses
# every start is in place (unless the machine has one of its own), and the
# systemd units and init scripts that the newly installed packages (with
# their dependencies) enabled are disabled again.
set -eu
missing=""
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
# Packages of another architecture (zlib1g-dev:arm64) need that architecture
# known to dpkg first.
foreign=$(printf '%s\n' $missing | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u)
if [ "$(id -u)" -ne 0 ]; then
  # The same install as root would make it here: this script, which keeps
  # services from starting; it writes nothing into the clone.
  echo "Missing packages. Run as root, in $(pwd):" >&2
  echo "  sh tools/install-deps.sh$missing" >&2
  exit 1
fi
echo "Installing (without recommended packages):$missing"
export DEBIAN_FRONTEND=noninteractive
for arch in $foreign; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done

policy=/usr/sbin/policy-rc.d
own_policy=""
before=$(mktemp)
trap 'rm -f "$before" $own_policy' EXIT
trap 'exit 1' INT TERM HUP
if [ ! -e "$policy" ]; then
  own_policy=$policy
  printf '#!/bin/sh\n# Written by the Kelto install step; removed when it ends.\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
fi

# Packages present in any state but "not installed" and "config files only",
# by their names with the architecture where it is not the machine's: a
# package that an earlier, broken install left unpacked but not configured is
# not new, and neither is one that only gained an instance of another
# architecture.
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 !~ /^.[nc]/ {print $2}' | sort -u; }
installed >"$before"
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
new_packages=$(installed | comm -13 "$before" -)

for pkg in $new_packages; do
  dpkg-query -L "$pkg" 2>/dev/null || true
done | sort -u | while read -r file; do
  case $file in
    /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
      /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | /usr/lib/systemd/system/*.timer)
      unit=$(basename "$file")
      if command -v systemctl >/dev/null && systemctl --quiet is-enabled "$unit" 2>/dev/null; then
        systemctl --quiet disable "$unit" 2>/dev/null &&
          echo "Disabled $unit (installed as a tool; enable it yourself if you want the service)"
      fi
      ;;
    /etc/init.d/*)
      script=$(basename "$file")
      if command -v update-rc.d >/dev/null && ls /etc/rc[2-5].d/S??"$script" >/dev/null 2>&1; then
        update-rc.d "$script" disable >/dev/null 2>&1 &&
          echo "Disabled the init script $script (installed as a tool; enable it yourself if you want the service)"
      fi
      ;;
  esac
done
