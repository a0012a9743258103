#!/bin/sh
# Assembles a container root: assemble-root.sh ROOT LAUNCHER FRONTEND RELDIR
# ROOT gets /launcher, /rel with the packaged files, /data and /tmp, and the
# shared libraries (with the dynamic loader) that the two programs need.
set -eu
root=$1 launcher=$2 frontend=$3 reldir=$4
rm -rf "$root"
mkdir -p "$root/rel" "$root/data" "$root/tmp" "$root/etc" "$root/dev" "$root/proc"
chmod 1777 "$root/tmp"
install -m 0755 "$launcher" "$root/launcher"
install -m 0755 "$frontend" "$root/rel/KeltoFrontend_linux"
for f in config.default.json index.default.html failure.html; do
  install -m 0644 "$reldir/$f" "$root/rel/$f"
done
# Name resolution for a listen address such as "localhost:8080".
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
printf 'hosts: files dns\n' > "$root/etc/nsswitch.conf"
for bin in "$launcher" "$frontend"; do
  ldd "$bin" | awk '/=> \//{print $3} /^\t\/.*ld-linux/{print $1}'
done | sort -u | while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
