#!/bin/sh
# Assembles a container root:
#   assemble-root.sh ROOT DEBUG_DIR LAUNCHER FRONTEND RELDIR SOURCE_DIR OBJCOPY MULTIARCH
#
# ROOT gets /launcher, /rel with the packaged files and /rel/VERSION, /data
# and /tmp, the time zone data of the build machine under
# /usr/share/zoneinfo, and the shared libraries (with the dynamic loader)
# that a program linked against them needs, found under /lib/MULTIARCH and
# /usr/lib/MULTIARCH (aarch64-linux-gnu for arm64 programs, from Debian's
# arm64 packages on a machine of another architecture): none for the
# statically linked programs of an ordinary build, whose root then holds no
# C library, zlib or loader. The programs go in stripped, by OBJCOPY
# (the binutils of their architecture); their debug information
# goes to DEBUG_DIR as <program>.debug (each stripped program names its file
# in a .gnu_debuglink section), and under DEBUG_DIR/.build-id/ by build ID,
# where gdb looks with `set debug-file-directory DEBUG_DIR`.
#
# The version written to /rel/VERSION is $KELTO_VERSION when set (make image
# sets it), else what tools/version.sh says of SOURCE_DIR.
set -eu
root=$1 debug=$2 launcher=$3 frontend=$4 reldir=$5 source_dir=$6 objcopy=$7 multiarch=$8
zoneinfo=/usr/share/zoneinfo

die() { echo "assemble-root.sh: $*" >&2; exit 1; }
[ -f "$zoneinfo/Europe/Berlin" ] ||
  die "no time zone data in $zoneinfo: install Debian's tzdata (make deps does)"
command -v "$objcopy" >/dev/null || die "$objcopy is missing: install Debian's binutils (make deps does)"

rm -rf "$root"
mkdir -p "$root/rel" "$root/data" "$root/tmp" "$root/etc" "$root/dev" "$root/proc" "$debug"
chmod 1777 "$root/tmp"

# install_stripped PROGRAM DESTINATION
install_stripped() {
  name=$(basename "$1")
  "$objcopy" --only-keep-debug "$1" "$debug/$name.debug"
  chmod 0644 "$debug/$name.debug"
  "$objcopy" --strip-all --add-gnu-debuglink="$debug/$name.debug" "$1" "$2"
  chmod 0755 "$2"
  build_id=$(readelf -n "$1" | awk '/Build ID:/ {print $3}')
  if [ -n "$build_id" ]; then
    prefix=$(echo "$build_id" | cut -c1-2)
    rest=$(echo "$build_id" | cut -c3-)
    mkdir -p "$debug/.build-id/$prefix"
    ln -sf "../../$name.debug" "$debug/.build-id/$prefix/$rest.debug"
  fi
}
install_stripped "$launcher" "$root/launcher"
install_stripped "$frontend" "$root/rel/KeltoFrontend_linux"
for f in config.default.json index.default.html failure.html; do
  install -m 0644 "$reldir/$f" "$root/rel/$f"
done
version=${KELTO_VERSION:-$("$source_dir/tools/version.sh" "$source_dir")}
printf '%s\n' "$version" > "$root/rel/VERSION"
chmod 0644 "$root/rel/VERSION"

# Name resolution for a listen address such as "localhost:8080": each
# address of a name that the hosts file gives on lines of their own, as on
# the build machine ("multi on"; without it the C library stops at the
# first line, and "localhost" would be 127.0.0.1 alone).
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
printf 'hosts: files dns\n' > "$root/etc/nsswitch.conf"
printf 'multi on\n' > "$root/etc/host.conf"

# TZ=Europe/Berlin and the like (the old names such as US/Eastern too): the
# compiled zone files and the links between them, which the C library reads.
# Left out, to keep the image small: the leap-second ("right/") variants,
# which no ordinary clock uses, the duplicate names under "posix/", the
# source text tzdata.zi, the leap-second and zone tables, and "localtime", a
# link to the build machine's own /etc/localtime.
mkdir -p "$root/usr/share"
cp -RP --preserve=mode "$zoneinfo" "$root/usr/share/zoneinfo"
(cd "$root/usr/share/zoneinfo" &&
  rm -rf right posix localtime tzdata.zi leapseconds leap-seconds.list ./*.tab)

# The loader each program names, and the libraries they need, and those the
# libraries need in turn, read from the files themselves (ldd would run
# them, which a program of another architecture cannot be here).
interpreter_of() { readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'; }
needed_by() { readelf -d "$1" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]$/\1/p'; }
find_library() {
  for dir in /lib/$multiarch /usr/lib/$multiarch; do
    if [ -e "$dir/$1" ]; then echo "$dir/$1"; return 0; fi
  done
  die "no $1 for $multiarch in /lib/$multiarch or /usr/lib/$multiarch"
}
# copy_into_root FILE: FILE at its own path in the root, with what it
# needs; the C library's need of the loader is met by the loader at the path
# the programs name.
copy_into_root() {
  [ -e "$root$1" ] && return 0
  mkdir -p "$root$(dirname "$1")"
  cp -L "$1" "$root$1"
  copy_needs "$1"
}
copy_needs() {
  for lib in $(needed_by "$1"); do
    [ "$lib" = "$(basename "$loader")" ] || copy_into_root "$(find_library "$lib")"
  done
}
for bin in "$launcher" "$frontend"; do
  loader=$(interpreter_of "$bin")
  if [ -z "$loader" ]; then
    # Linked statically: it needs nothing, or it could not run at all.
    [ -z "$(needed_by "$bin")" ] || die "$bin names shared libraries but no program interpreter"
    continue
  fi
  copy_into_root "$loader"
  copy_needs "$bin"
done
