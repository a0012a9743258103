#!/bin/bash
# podman_test.sh ROOTFS
#
# Builds the container image from the assembled container root ROOTFS with
# packaging/Containerfile and runs it under podman with a fresh host
# directory as /data and a published port, then checks what an operator sees:
# the console of a first start, the laid-out volume, the failure page from the
# host, and a quick stop. Then the image's own description (labels,
# /rel/VERSION, size, stripped programs), a hardened run (read-only root,
# another user, no capabilities, no new privileges) on a fresh volume and on
# one in use, TZ end to end in the names of rotated log files, and a derived
# image with a failure page of its own.
#
# Podman, runc and slirp4netns are installed by `make deps-image` (which
# `make test` runs); the test installs nothing itself.
#
# Exit status: 0 passed, 1 failed, 77 skipped (printed why: not root, the
# tools are missing, or podman cannot run a container on this machine in any
# way this test knows to configure).
#
# The machine's own podman state is never used: storage, run and temporary
# directories live in a temporary directory, and the test runs in a private
# mount namespace in which /run and /var/lib are overlays whose writes land in
# that directory too (podman keeps network namespaces, the runtime's state and
# an image cache there whatever it is told).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
containerfile=$source_dir/packaging/Containerfile
image=localhost/kelto-image-test:latest
name=kelto-image-test-$$
# The containers' cgroups (and conmon's, beside them) go under a parent of
# this run's own, which the clean-up removes again.
cgroup_parent=/kelto-image-test-$$

say() { printf 'podman_test: %s\n' "$*"; }
skip() { say "SKIP: $*"; exit 77; }
die() { say "FAIL: $*"; exit 1; }

[ $# -eq 1 ] || die "usage: podman_test.sh ROOTFS"
rootfs=$(cd "$1" 2>/dev/null && pwd) || die "no container root at '$1' (build the 'rootfs' target)"
[ -x "$rootfs/launcher" ] || die "'$rootfs' holds no /launcher (build the 'rootfs' target)"

# ---------------------------------------------------------------- set-up ----

if [ -z "${KELTO_PODMAN_TEST_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (rootful podman in private mount namespaces)"
  missing=()
  for tool in podman runc slirp4netns curl readelf; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] || skip "${missing[*]} not installed: run 'make deps-image' (and 'make deps') as root"
  unshare --mount --propagation private true 2>/dev/null ||
    skip "no private mount namespace can be made here, so podman cannot run containers"
  exec env KELTO_PODMAN_TEST_INSIDE=1 unshare --mount --propagation private \
    bash "${BASH_SOURCE[0]}" "$rootfs"
fi

# From here on the test runs in its own mount namespace: every mount below
# disappears with it.
work=$(mktemp -d "${TMPDIR:-/tmp}/kelto-podman.XXXXXX")
overlays=()
cleanup() {
  local status=$?
  if [ -n "${podman_ready:-}" ]; then
    # Every container in this storage is this run's.
    pm rm -a -f -t 0 >/dev/null 2>&1 || true
    pm image unmount -a >/dev/null 2>&1 || true
    if [ -n "$(pm ps -a -q 2>/dev/null)" ]; then
      # A container's conmon would go on using the overlays and the storage.
      say "warning: containers are left in $work; it stays as it is"
      exit "$status"
    fi
  fi
  remove_cgroups
  local i
  for ((i = ${#overlays[@]} - 1; i >= 0; i--)); do
    umount -n -l "${overlays[i]}" 2>/dev/null || true
  done
  umount -n -l "$work/layers" 2>/dev/null || true
  rm -rf --one-file-system "$work"
  exit "$status"
}
# Removes this run's cgroups in every hierarchy, deepest first. A cgroup can
# be removed only once its processes have ended (conmon lingers a moment
# after its container is removed), so this tries for a few seconds.
remove_cgroups() {
  local deadline=$((SECONDS + 10)) left
  while :; do
    left=$(find /sys/fs/cgroup -depth -type d \( -path "*$cgroup_parent" -o -path "*$cgroup_parent/*" \) 2>/dev/null |
      while read -r dir; do rmdir "$dir" 2>/dev/null || echo "$dir"; done)
    if [ -z "$left" ] || [ $SECONDS -ge $deadline ]; then break; fi
    sleep 0.2
  done
  [ -z "$left" ] || say "warning: could not remove the cgroups $left"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Every mount and umount here is made with -n: otherwise they would record
# themselves under the machine's /run/mount.
# The writable layers sit on a tmpfs: an overlay's upper directory cannot be
# on an overlay file system, which the work directory may be.
mkdir -p "$work/layers"
mount -n -t tmpfs -o mode=0700 kelto-podman-layers "$work/layers" ||
  skip "cannot mount a tmpfs in a private mount namespace"
for dir in /run /var/lib; do
  mkdir -p "$work/layers$dir/upper" "$work/layers$dir/work"
  mount -n -t overlay kelto-podman-overlay \
    -o "lowerdir=$dir,upperdir=$work/layers$dir/upper,workdir=$work/layers$dir/work" "$dir" ||
    skip "cannot lay an overlay over $dir, so podman would write into the machine's state"
  overlays+=("$dir")
done

mkdir -p "$work/storage" "$work/run" "$work/libpod" "$work/networks" "$work/tmp" "$work/volume"
cat >"$work/storage.conf" <<EOF
[storage]
# vfs needs no kernel support; the image is a few megabytes.
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
export CONTAINERS_CONF=$here/containers.conf
export CONTAINERS_STORAGE_CONF=$work/storage.conf
export TMPDIR=$work/tmp # podman's image copies, instead of /var/tmp
unset CONTAINER_HOST CONTAINER_CONNECTION

# Every podman call is bounded: nothing here may hang the test.
pm() {
  timeout --kill-after=10 120 podman --tmpdir "$work/libpod" --network-config-dir "$work/networks" "$@"
}
podman_ready=1

failures=0
# check DESCRIPTION COMMAND...: runs COMMAND and counts a failure if it fails;
# the test goes on, so that one run shows every check.
check() {
  local what=$1
  shift
  if "$@"; then
    say "ok: $what"
  else
    say "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# Waits up to $1 seconds for COMMAND... to succeed, trying every 0.2 s.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# ----------------------------------------------------------------- image ----

# As `make image` builds it: the version is the container root's own.
image_version=$(cat "$rootfs/rel/VERSION" 2>/dev/null || true)
image_revision=test-revision-$$
image_source=test-source-$$
say "building $image from $rootfs"
pm build --quiet -f "$containerfile" -t "$image" --build-arg VERSION="$image_version" \
  --build-arg REVISION="$image_revision" --build-arg SOURCE="$image_source" \
  "$rootfs" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; die "podman build failed"; }

config=$(pm image inspect --format '{{json .Config.Entrypoint}} {{json .Config.Volumes}} {{json .Config.ExposedPorts}} {{.Config.StopSignal}}' "$image")
check "image config: entrypoint /launcher, volume /data, port 8080, stop signal SIGTERM ($config)" \
  test "$config" = '["/launcher"] {"/data":{}} {"8080/tcp":{}} SIGTERM'

# The image holds the container root and nothing else: no shell, no package
# manager, the same files with the same modes.
listing() { (cd "$1" && find . -mindepth 1 -printf '%M %p\n' | LC_ALL=C sort); }
mnt=$(pm image mount "$image")
listing "$mnt" >"$work/image.list"
listing "$rootfs" >"$work/rootfs.list"
find "$mnt" \( ! -uid 0 -o ! -gid 0 \) -printf '%u:%g %p\n' >"$work/not-root.list"
pm image unmount "$image" >/dev/null
check "image files are exactly the container root's, modes included" \
  diff -u "$work/rootfs.list" "$work/image.list"
check "every file of the image belongs to root" test ! -s "$work/not-root.list"

# ------------------------------------------------------------- can it run ----

# The placeholder frontend as the entry point shows whether podman can start
# this image here at all, with the same network and port set-up as the real
# run. Podman ends with 125 when it fails itself and 126 when the runtime
# fails, also when the entry point is not executable: that one is the image's
# fault, not the machine's.
probe_status=0
pm run --name "$name-probe" --cgroup-parent "$cgroup_parent" -p 127.0.0.1::8080 --entrypoint /rel/KeltoFrontend_linux "$image" \
  >"$work/probe.out" 2>&1 || probe_status=$?
pm rm -f "$name-probe" >/dev/null 2>&1 || true
if [ "$probe_status" -eq 125 ] ||
  { [ "$probe_status" -eq 126 ] && ! grep -q "OCI permission denied" "$work/probe.out"; }; then
  cat "$work/probe.out"
  skip "podman cannot start a container here with tests/image/containers.conf (runc, cgroupfs, slirp4netns)"
fi
if [ "$probe_status" -ne 0 ] || ! grep -qFx "Kelto Frontend Start..." "$work/probe.out"; then
  cat "$work/probe.out"
  die "/rel/KeltoFrontend_linux does not run in the image (status $probe_status)"
fi

# --------------------------------------------------------- the first start ----

# The host port is chosen here rather than by podman: podman shows its choice
# only while the container runs, and a broken launcher may have ended by then.
# Ports below the kernel's range for outgoing connections are taken only by
# listeners, which a connection attempt finds. A port taken in between makes
# the run fail; then another port is tried.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
[ "$ephemeral_low" -gt 11000 ] || ephemeral_low=61000 # an odd range: take the chance
free_port() {
  local candidate
  for _ in $(seq 100); do
    candidate=$((10000 + RANDOM % (ephemeral_low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
for attempt in 1 2 3 4 5; do
  port=$(free_port) || die "found no free port on 127.0.0.1"
  say "starting $name with $work/volume at /data and port 8080 at 127.0.0.1:$port"
  if pm run -d --name "$name" --cgroup-parent "$cgroup_parent" -v "$work/volume:/data" \
    -p "127.0.0.1:$port:8080" "$image" >/dev/null 2>"$work/run.err"; then
    break
  fi
  cat "$work/run.err"
  pm rm -f -i "$name" >/dev/null 2>&1 || true
  [ "$attempt" -lt 5 ] || die "podman run failed"
done

expected_console="Kelto Launcher Start.
Initializing Container...
Container Initialized. Please Edit 'config.json'.
Load Config '/data/config.json'
Config Loaded.
Backend Not Enable.
Launcher Sleeping.
All Task Stopped. Please Restart."

console() { pm logs "${1:-$name}" 2>&1; }
running() { [ "$(pm inspect --format '{{.State.Running}}' "${1:-$name}")" = true ]; }
# check_console CONTAINER EXPECTED DESCRIPTION: waits until the launcher in
# CONTAINER has put up the failure page or has ended, then compares its
# console with EXPECTED.
check_console() {
  local ctr=$1 expected=$2 what=$3
  all_stopped_or_ended() { console "$ctr" | grep -Fx "All Task Stopped. Please Restart." >/dev/null || ! running "$ctr"; }
  wait_for 60 all_stopped_or_ended || true
  console "$ctr" >"$work/$ctr.console"
  running "$ctr" || say "note: $ctr has ended, status $(pm inspect --format '{{.State.ExitCode}}' "$ctr")"
  printf '%s\n' "$expected" >"$work/$ctr.expected"
  check "$what (diff: expected, got)" diff "$work/$ctr.expected" "$work/$ctr.console"
}
check_console "$name" "$expected_console" "console of a first start"

volume=$work/volume
check "/data/config.json is the packaged default" cmp "$rootfs/rel/config.default.json" "$volume/config.json"
check "/data/wwwroot/index.html is the packaged page" cmp "$rootfs/rel/index.default.html" "$volume/wwwroot/index.html"
check "/data/frontend/KeltoFrontend is the packaged program" cmp "$rootfs/rel/KeltoFrontend_linux" "$volume/frontend/KeltoFrontend"
check "/data/frontend/KeltoFrontend is executable" test -x "$volume/frontend/KeltoFrontend"
check "/data/backend/ and /data/logs/ exist" test -d "$volume/backend" -a -d "$volume/logs"
frontend_log_line() { grep -qFx "Kelto Frontend Start..." "$volume/logs/frontend.log" 2>/dev/null; }
check "/data/logs/frontend.log holds the placeholder's line" wait_for 60 frontend_log_line

# The failure page from the host, through the published port. The server
# starts listening just after the last console line, so try for a while.
fetch_page() {
  curl -sS -o "$work/page.body" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/" 2>/dev/null || true
}
page_status=
page_up_or_ended() {
  page_status=$(fetch_page)
  [ "$page_status" = 502 ] || ! running
}
wait_for 120 page_up_or_ended || true
check "GET / from the host answers 502 (got ${page_status:-no answer})" test "$page_status" = 502
check "the body is /rel/failure.html" cmp "$rootfs/rel/failure.html" "$work/page.body"

# ------------------------------------------------------------------- stop ----

# As PID 1 the launcher handles SIGTERM itself and ends at once with no
# service running; without that podman waits its 10 s and kills it, which it
# says on its standard error (and the status is then 137). The time is only
# shown: a busy machine may make podman itself slow.
was_running=$(running && echo yes || echo no)
check "the container still runs before the stop" test "$was_running" = yes
started=$(date +%s%N)
pm stop -t 10 "$name" >/dev/null 2>"$work/stop.err" || true
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
say "podman stop took $elapsed_ms ms"
check "podman stop did not have to kill the launcher ($(tr '\n' ' ' <"$work/stop.err"))" \
  test ! -s "$work/stop.err"
exit_code=$(pm inspect --format '{{.State.ExitCode}}' "$name")
check "the launcher ends with status 143 on SIGTERM (got $exit_code)" test "$exit_code" = 143

# ----------------------------------------------------- a volume in use ----

# A new container on the same volume finds it laid out: no initialisation,
# the operator's edits stay, and the frontend's log file grows.
printf '<p>edited</p>\n' >"$volume/wwwroot/index.html"
pm run -d --name "$name-again" --cgroup-parent "$cgroup_parent" -v "$volume:/data" "$image" >/dev/null
check_console "$name-again" "Kelto Launcher Start.
Load Config '/data/config.json'
Config Loaded.
Backend Not Enable.
Launcher Sleeping.
All Task Stopped. Please Restart." "console of a start on a volume in use"
check "the edited index page stays" test "$(cat "$volume/wwwroot/index.html")" = "<p>edited</p>"
two_frontend_lines() { [ "$(grep -cFx "Kelto Frontend Start..." "$volume/logs/frontend.log")" = 2 ]; }
check "/data/logs/frontend.log holds the placeholder's line of each start" wait_for 60 two_frontend_lines

# ------------------------------------- stop and restart, stubborn service ----

# A frontend that ignores SIGTERM: the launcher's whole stop (the grace, the
# SIGKILL of the service's group, its own end with 143) must be over before
# podman's own kill timeout of 10 s, so that podman neither warns nor kills
# and `podman restart`, the command the console asks the operator for,
# brings the site back. The service ends by itself once /data/release exists,
# and then the failure page takes the site over.
stubborn_service_stop_and_restart() {
  local ctr=$name-stubborn vol=$work/stubborn-volume sport="" attempt started elapsed_ms code
  mkdir -p "$vol/frontend" "$vol/logs"
  # Static: the image holds no C library but the launcher's.
  if ! cc -static -O2 -x c -o "$vol/frontend/stubborn" - <<'EOF'; then
#include <signal.h>
#include <unistd.h>
int main(void) {
  signal(SIGTERM, SIG_IGN);
  write(1, "ignoring SIGTERM\n", 17);
  while (access("/data/release", F_OK) != 0) usleep(100 * 1000);
  return 0;
}
EOF
    check "a static test service can be built (cc -static)" false
    return
  fi
  cat >"$vol/config.json" <<'EOF'
{"frontend": {"enable": true, "entry": "/data/frontend/stubborn", "listen": ":8080",
              "shell_log": {"file": "/data/logs/frontend.log"}},
 "backend": {"enable": false}}
EOF
  for attempt in 1 2 3 4 5; do
    sport=$(free_port) || die "found no free port on 127.0.0.1"
    if pm run -d --name "$ctr" --cgroup-parent "$cgroup_parent" -v "$vol:/data" \
      -p "127.0.0.1:$sport:8080" "$image" >/dev/null 2>"$work/stubborn-run.err"; then
      break
    fi
    cat "$work/stubborn-run.err"
    pm rm -f -i "$ctr" >/dev/null 2>&1 || true
    [ "$attempt" -lt 5 ] || die "podman run of $ctr failed"
  done
  starts() { [ "$(grep -cFx "ignoring SIGTERM" "$vol/logs/frontend.log" 2>/dev/null)" = "$1" ]; }
  console_has() { console "$ctr" | grep -Fx "$1" >/dev/null; }
  check "the stubborn service runs" wait_for 120 starts 1

  # podman stop, with podman's kill timeout of 10 s.
  started=$(date +%s%N)
  pm stop -t 10 "$ctr" >/dev/null 2>"$work/stubborn-stop.err" || true
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  say "podman stop with a service ignoring SIGTERM took $elapsed_ms ms"
  # Without a warning podman's kill timeout never came: the stop was over
  # before it, however long podman itself took.
  check "podman stop gives no warning ($(tr '\n' ' ' <"$work/stubborn-stop.err"))" \
    test ! -s "$work/stubborn-stop.err"
  code=$(pm inspect --format '{{.State.ExitCode}}' "$ctr")
  check "the launcher ended by itself with 143 (got $code)" test "$code" = 143
  check "the console tells why the site went down" \
    console_has "Launcher Stopping By Signal: terminated."
  check "the service was killed at the end of the grace period" \
    console_has "failed start frontend or frontend exited with error:  signal: killed"

  # podman restart of the running container.
  pm start "$ctr" >/dev/null
  check "the stubborn service runs again" wait_for 120 starts 2
  if pm restart -t 10 "$ctr" >/dev/null 2>"$work/stubborn-restart.err"; then code=0; else code=$?; fi
  check "podman restart succeeds (status $code) without a warning ($(tr '\n' ' ' <"$work/stubborn-restart.err"))" \
    test "$code" = 0 -a ! -s "$work/stubborn-restart.err"
  check "the container runs after the restart" running "$ctr"
  check "the stubborn service runs after the restart" wait_for 120 starts 3

  # The site is back: once the service ends, the failure page answers.
  : >"$vol/release"
  page_back() {
    [ "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$sport/" 2>/dev/null)" = 502 ]
  }
  check "the failure page answers on the site's port after the restart" wait_for 120 page_back
  pm rm -f -t 0 "$ctr" >/dev/null 2>&1 || true
}
stubborn_service_stop_and_restart

# ------------------------------------------- what the image says of itself ----

# Labels, /rel/VERSION, size and stripped programs: what an operator reads
# without running anything, and what keeps the image small.
check_image_description() {
  local labels size debug_dir=$rootfs/../debug
  check "/rel/VERSION holds a version ('$image_version')" test -n "$image_version"
  labels=$(pm image inspect --format '{{index .Labels "org.opencontainers.image.version"}} {{index .Labels "org.opencontainers.image.revision"}} {{index .Labels "org.opencontainers.image.source"}}' "$image")
  check "labels version, revision, source are /rel/VERSION and the build's arguments ($labels)" \
    test "$labels" = "$image_version $image_revision $image_source"
  size=$(pm image inspect --format '{{.Size}}' "$image")
  say "image size: $size bytes"
  check "the image is at most 5 MB ($size bytes)" test "$size" -le 5000000
  # The section list is read whole first: under pipefail, grep -q leaving
  # early would fail the pipe with readelf's SIGPIPE.
  sections_of() { readelf -S "$1" 2>/dev/null || true; }
  stripped() {
    local sections
    sections=$(sections_of "$1")
    [[ $sections != *.debug_info* && $sections == *.gnu_debuglink* ]]
  }
  check "/launcher is stripped and names its debug file" stripped "$rootfs/launcher"
  check "/rel/KeltoFrontend_linux is stripped and names its debug file" stripped "$rootfs/rel/KeltoFrontend_linux"
  has_debug_info() { [[ $(sections_of "$1") == *.debug_info* ]]; }
  check "the launcher's debug information is beside the build (debug/launcher.debug)" \
    has_debug_info "$debug_dir/launcher.debug"
  check "the image holds the time zone data" test -f "$rootfs/usr/share/zoneinfo/Europe/Berlin"
}

# ---------------------------------------------------------- hardened runs ----

# start_published NAME VOLUME [PODMAN RUN OPTIONS...]: starts the image
# ($start_image, or the test's own) detached as NAME with VOLUME at /data and
# port 8080 published on a free port of 127.0.0.1, which it leaves in
# $published_port.
start_published() {
  local ctr=$1 vol=$2 attempt
  shift 2
  for attempt in 1 2 3 4 5; do
    published_port=$(free_port) || die "found no free port on 127.0.0.1"
    if pm run -d --name "$ctr" --cgroup-parent "$cgroup_parent" -v "$vol:/data" \
      -p "127.0.0.1:$published_port:8080" "$@" "${start_image:-$image}" >/dev/null 2>"$work/$ctr.err"; then
      return 0
    fi
    cat "$work/$ctr.err"
    pm rm -f -i "$ctr" >/dev/null 2>&1 || true
  done
  die "podman run of $ctr failed"
}

# page_status_of CONTAINER: the status of GET / on $published_port, once the
# page is up or the container has ended.
page_status_of() {
  local ctr=$1 got=
  page_up_or_gone() {
    got=$(curl -sS -o "$work/$ctr.page" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$published_port/" 2>/dev/null || true)
    [ "$got" = 502 ] || ! running "$ctr"
  }
  wait_for 120 page_up_or_gone || true
  echo "${got:-none}"
}

# The way operators harden containers, all at once: a read-only root file
# system (podman puts a tmpfs on /tmp), an ordinary user who owns the volume,
# no capabilities, no new privileges. On a fresh volume and again on the same
# volume in use.
hardened_runs() {
  local vol=$work/hardened-volume ctr=$name-hardened status owners
  local flags=(--read-only --user 1000:1000 --cap-drop=ALL --security-opt no-new-privileges)
  mkdir -p "$vol"
  chown 1000:1000 "$vol"
  say "hardened run: ${flags[*]}"
  start_published "$ctr" "$vol" "${flags[@]}"
  check_console "$ctr" "$expected_console" "hardened run, fresh volume: console of a first start"
  status=$(page_status_of "$ctr")
  check "hardened run, fresh volume: GET / answers 502 (got $status)" test "$status" = 502
  check "hardened run, fresh volume: the body is /rel/failure.html" cmp "$rootfs/rel/failure.html" "$work/$ctr.page"
  hardened_log_lines() { [ "$(grep -cFx "Kelto Frontend Start..." "$vol/logs/frontend.log" 2>/dev/null)" = "$1" ]; }
  check "hardened run, fresh volume: /data/logs/frontend.log written" wait_for 60 hardened_log_lines 1
  owners=$(find "$vol" -mindepth 1 \( ! -uid 1000 -o ! -gid 1000 \) -printf '%u:%g %p\n')
  check "hardened run, fresh volume: everything laid out belongs to 1000:1000 ($owners)" test -z "$owners"
  pm stop -t 10 "$ctr" >/dev/null
  check "hardened run, fresh volume: ends with status 143 on SIGTERM" \
    test "$(pm inspect --format '{{.State.ExitCode}}' "$ctr")" = 143

  start_published "$ctr-again" "$vol" "${flags[@]}"
  check_console "$ctr-again" "Kelto Launcher Start.
Load Config '/data/config.json'
Config Loaded.
Backend Not Enable.
Launcher Sleeping.
All Task Stopped. Please Restart." "hardened run, volume in use: console"
  status=$(page_status_of "$ctr-again")
  check "hardened run, volume in use: GET / answers 502 (got $status)" test "$status" = 502
  check "hardened run, volume in use: the log holds the line of each start" wait_for 60 hardened_log_lines 2
  pm rm -f -t 0 "$ctr" "$ctr-again" >/dev/null 2>&1 || true
}

# -------------------------------------------------------------- time zone ----

# TZ given to the container reaches the names of rotated log files when
# use_local_time is on: a full log file on the volume is rotated by the
# placeholder's first line, and the backup's name is the time of that
# rotation in the zone given. Asia/Kolkata is 5:30 from UTC all year, so a
# name in UTC cannot pass for it.
time_zone_run() {
  local vol=$work/tz-volume ctr=$name-tz zone=Asia/Kolkata before after backup stamp when
  mkdir -p "$vol/logs" "$vol/frontend"
  cp "$rootfs/rel/KeltoFrontend_linux" "$vol/frontend/KeltoFrontend"
  cat >"$vol/config.json" <<'JSON'
{"frontend": {"enable": true, "entry": "/data/frontend/KeltoFrontend", "listen": ":8080",
  "shell_log": {"file": "/data/logs/frontend.log", "max_size": 1, "use_local_time": true}}}
JSON
  head -c $((1024 * 1024)) /dev/zero | tr '\0' 'x' >"$vol/logs/frontend.log"
  before=$(date +%s)
  pm run -d --name "$ctr" --cgroup-parent "$cgroup_parent" -v "$vol:/data" -e TZ="$zone" "$image" >/dev/null
  rotated() { backup=$(find "$vol/logs" -name 'frontend-*.log' -printf '%f\n' | head -n 1); [ -n "$backup" ]; }
  check "TZ=$zone: the full log file is rotated" wait_for 120 rotated
  after=$(date +%s)
  say "backup: ${backup:-none}, rotated between $(TZ=$zone date -d "@$before" '+%FT%T') and $(TZ=$zone date -d "@$after" '+%FT%T') $zone"
  # frontend-2019-03-05T14-07-09.123.log: the time of day with dashes.
  stamp=$(printf '%s' "$backup" | sed -n 's/^frontend-\([0-9-]*\)T\([0-9]*\)-\([0-9]*\)-\([0-9]*\)\.[0-9]*\.log$/\1 \2:\3:\4/p')
  when=$(TZ=$zone date -d "$stamp" +%s 2>/dev/null || echo 0)
  check "TZ=$zone: the backup's name ($backup) is the rotation's time in $zone" \
    test "$when" -ge $((before - 2)) -a "$when" -le $((after + 2))
  check "TZ=$zone: the new log holds the placeholder's line" \
    grep -qFx "Kelto Frontend Start..." "$vol/logs/frontend.log"
  pm rm -f -t 0 "$ctr" >/dev/null 2>&1 || true
}

# ------------------------------------------------- a page of one's own ----

# The README's way to replace the failure page: a derived image with its
# own /rel/failure.html.
derived_failure_page() {
  local context=$work/derived ctr=$name-derived status
  mkdir -p "$context"
  printf '<h1>Our own failure page %s</h1>\n' "$$" >"$context/failure.html"
  printf 'FROM %s\nCOPY failure.html /rel/failure.html\n' "$image" >"$context/Containerfile"
  pm build --quiet -f "$context/Containerfile" -t "$image-derived" "$context" >"$work/derived.log" 2>&1 ||
    { cat "$work/derived.log"; check "a derived image with its own failure page builds" false; return; }
  mkdir -p "$work/derived-volume"
  start_image=$image-derived start_published "$ctr" "$work/derived-volume"
  status=$(page_status_of "$ctr")
  check "derived image: GET / answers 502 (got $status)" test "$status" = 502
  check "derived image: the body is its own /rel/failure.html" cmp "$context/failure.html" "$work/$ctr.page"
  pm rm -f -t 0 "$ctr" >/dev/null 2>&1 || true
}

check_image_description
hardened_runs
time_zone_run
derived_failure_page

if [ "$failures" -gt 0 ]; then
  die "$failures check(s) failed"
fi
say "PASS"
