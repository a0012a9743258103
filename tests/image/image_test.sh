#!/bin/bash
# image_test.sh ENGINE ROOTFS
#
# Builds the container image from the assembled container root ROOTFS with
# packaging/Containerfile and runs it under ENGINE, podman or docker, with
# fresh host directories as /data, then checks what an operator sees: the
# console of a first start, the laid-out volume, the failure page, a quick
# stop, a stop and a restart with a service that ignores SIGTERM, the image's
# own description (architecture, labels, /rel/VERSION, size, stripped
# programs), a hardened run (read-only root, another user, no capabilities,
# no new privileges) on a fresh volume and on one in use, a run under the
# engine's own init (--init), TZ end to end in the names of rotated log
# files, "localhost" as the listen address (127.0.0.1 and ::1, as on a
# host), and a derived image with a failure page of its own.
#
# ROOTFS may be of this machine's architecture or of arm64 on an amd64
# machine: the image is built for the architecture of ROOTFS's launcher, and
# its programs run under user-mode emulation (qemu-user-static, registered
# with binfmt_misc by `make deps-image`).
#
# Containers run without a network of their own (--network none): the page
# is fetched from inside the container's network namespace (nsenter), so no
# bridge, no firewall rule and no address outside the loopback is used.
# Under podman the first start publishes its port on 127.0.0.1 through
# slirp4netns as well, the way docs/IMAGE.md shows it.
#
# The engines are installed by `make deps-image` (which `make test` runs);
# the test installs nothing itself.
#
# Exit status: 0 passed, 1 failed, 77 skipped (printed why: not root, the
# tools are missing, arm64 programs cannot run here, or the engine cannot run
# a container on this machine in any way this test knows to configure).
#
# The machine's own engine state is never used. Podman's storage, run and
# temporary directories and Docker's data root, exec root, pidfile and socket
# live in a temporary directory; Docker's daemon is the test's own, started
# with --bridge=none --iptables=false and stopped at the end. The test runs in
# a private mount namespace in which /run, /var/lib and /etc are overlays
# whose writes land in that directory too (the engines keep network
# namespaces, the runtime's state, plugin sockets and keys there whatever
# they are told).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
containerfile=$source_dir/packaging/Containerfile
engine=${1:-}
image=localhost/kelto-image-test-$engine:latest
name=kelto-image-test-$$
# The containers' cgroups (and conmon's, beside them) go under a parent of
# this run's own, which the clean-up removes again.
cgroup_parent=/kelto-image-test-$$

say() { printf 'image_test %s: %s\n' "${engine:-?} ${arch:-?}" "$*"; }
skip() { say "SKIP: $*"; exit 77; }
die() { say "FAIL: $*"; exit 1; }

part=${3:-all}
[ $# -ge 2 ] && [ $# -le 3 ] && { [ "$part" = all ] || [ "$part" = kube ]; } ||
  die "usage: image_test.sh podman|docker ROOTFS [kube]"
[ "$part" = all ] || [ "$engine" = podman ] || die "only podman plays Kubernetes objects"
case $engine in podman | docker) ;; *) die "no engine '$engine': podman or docker" ;; esac
rootfs=$(cd "$2" 2>/dev/null && pwd) || die "no container root at '$2' (build the 'rootfs' target)"
[ -x "$rootfs/launcher" ] || die "'$rootfs' holds no /launcher (build the 'rootfs' target)"

# The image's architecture is its launcher's; the test's own services are
# built for it too, static: the image holds no C library.
machine=$(readelf -h "$rootfs/launcher" 2>/dev/null | sed -n 's/^ *Machine: *//p')
case $machine in
  *X86-64*) arch=amd64 service_cc=cc ;;
  AArch64) arch=arm64 service_cc=aarch64-linux-gnu-gcc ;;
  *) die "'$rootfs/launcher' is for '$machine', neither amd64 nor arm64" ;;
esac
case $(uname -m) in
  x86_64) host_arch=amd64 ;;
  aarch64) host_arch=arm64 ;;
  *) host_arch=$(uname -m) ;;
esac
platform=linux/$arch

# ---------------------------------------------------------------- set-up ----

if [ -z "${KELTO_IMAGE_TEST_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (rootful $engine in private mount namespaces)"
  missing=()
  case $engine in
    podman) tools=(podman runc slirp4netns /usr/libexec/podman/catatonit) ;;
    docker) tools=(/usr/sbin/dockerd /usr/bin/docker containerd runc docker-init docker-compose) ;;
  esac
  [ "$part" = all ] || tools+=(node)
  for tool in "${tools[@]}" curl readelf nsenter "$service_cc"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] || skip "${missing[*]} not installed: run 'make deps-image' (and 'make deps') as root"
  if [ "$arch" != "$host_arch" ] && [ "$engine" = docker ]; then
    skip "Docker's builder here (20.10, without BuildKit) builds images of this machine's architecture ($host_arch) only"
  fi
  if [ "$arch" != "$host_arch" ]; then
    # The fix-binary flag (F) makes the kernel open the emulator when it is
    # registered, so that it runs in every container's mount namespace too.
    binfmt=/proc/sys/fs/binfmt_misc/qemu-aarch64
    [ "$arch" = arm64 ] && [ -r "$binfmt" ] && grep -qx enabled "$binfmt" && grep -q '^flags: .*F' "$binfmt" ||
      skip "$arch programs cannot run on this $host_arch machine: no binfmt_misc registration of qemu-aarch64 with the fix-binary flag ('make deps-image' as root makes it)"
  fi
  if [ "$part" = kube ] && [ ! -d "$source_dir/tests/kubernetes/node_modules/yaml" ]; then
    skip "the manifest check's npm packages are not installed in tests/kubernetes/node_modules: run 'make test' (it installs them as whoever runs it)"
  fi
  unshare --mount --propagation private true 2>/dev/null ||
    skip "no private mount namespace can be made here, so $engine cannot run containers"
  exec env KELTO_IMAGE_TEST_INSIDE=1 unshare --mount --propagation private \
    bash "${BASH_SOURCE[0]}" "$engine" "$rootfs" "$part"
fi

# From here on the test runs in its own mount namespace: every mount below
# disappears with it.
work=$(mktemp -d "${TMPDIR:-/tmp}/kelto-$engine.XXXXXX")
overlays=()
engine_ready=
dockerd_pid=
cleanup() {
  local status=$?
  if [ -n "$engine_ready" ]; then
    # Every container in this storage is this run's.
    # shellcheck disable=SC2046
    remove_containers $(eng ps -a -q 2>/dev/null) || true
    [ "$engine" = docker ] || eng image unmount -a >/dev/null 2>&1 || true
    if [ -n "$(eng ps -a -q 2>/dev/null)" ]; then
      # A container's monitor would go on using the overlays and the storage.
      say "warning: containers are left in $work; it stays as it is"
      exit "$status"
    fi
  fi
  stop_dockerd
  remove_cgroups
  local i
  for ((i = ${#overlays[@]} - 1; i >= 0; i--)); do
    umount -n -l "${overlays[i]}" 2>/dev/null || true
  done
  umount -n -l "$work/layers" 2>/dev/null || true
  rm -rf --one-file-system "$work"
  exit "$status"
}
# Ends the test's own Docker daemon (which ends its containerd), waiting for
# it a while before it is killed.
stop_dockerd() {
  [ -n "$dockerd_pid" ] || return 0
  kill -TERM "$dockerd_pid" 2>/dev/null || true
  local deadline=$((SECONDS + 20))
  while kill -0 "$dockerd_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  kill -KILL "$dockerd_pid" 2>/dev/null || true
  wait "$dockerd_pid" 2>/dev/null || true
  dockerd_pid=
}
# Podman puts a played pod's cgroups under its own parent, libpod_parent;
# made by this run, it goes too.
libpod_parent_before=$(find /sys/fs/cgroup -maxdepth 2 -name libpod_parent 2>/dev/null | head -n 1)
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
  if [ -z "$libpod_parent_before" ]; then
    find /sys/fs/cgroup -mindepth 2 -maxdepth 3 -depth -type d \( -path '*/libpod_parent' -o -path '*/libpod_parent/*' \) \
      -exec rmdir {} \; 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Waits up to $1 seconds for COMMAND... to succeed, trying every 0.2 s.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Every mount and umount here is made with -n: otherwise they would record
# themselves under the machine's /run/mount.
# The writable layers sit on a tmpfs: an overlay's upper directory cannot be
# on an overlay file system, which the work directory may be.
mkdir -p "$work/layers"
mount -n -t tmpfs -o mode=0700 kelto-image-test-layers "$work/layers" ||
  skip "cannot mount a tmpfs in a private mount namespace"
for dir in /run /var/lib /etc; do
  mkdir -p "$work/layers$dir/upper" "$work/layers$dir/work"
  mount -n -t overlay kelto-image-test-overlay \
    -o "lowerdir=$dir,upperdir=$work/layers$dir/upper,workdir=$work/layers$dir/work" "$dir" ||
    skip "cannot lay an overlay over $dir, so $engine would write into the machine's state"
  overlays+=("$dir")
done
mkdir -p "$work/tmp" "$work/volume"
export TMPDIR=$work/tmp # the engines' image copies, instead of /var/tmp

case $engine in
  podman)
    mkdir -p "$work/storage" "$work/run" "$work/libpod" "$work/networks"
    cat >"$work/storage.conf" <<EOF
[storage]
# vfs needs no kernel support; the image is a few megabytes.
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
    export CONTAINERS_CONF=$here/containers.conf
    export CONTAINERS_STORAGE_CONF=$work/storage.conf
    unset CONTAINER_HOST CONTAINER_CONNECTION
    # Every engine call is bounded: nothing here may hang the test.
    eng() {
      timeout --kill-after=10 120 podman --tmpdir "$work/libpod" --network-config-dir "$work/networks" "$@"
    }
    ;;
  docker)
    mkdir -p "$work/docker/data" "$work/docker/exec" "$work/docker/client"
    echo '{}' >"$work/docker/daemon.json"
    # Debian's client, the daemon's own version, whatever else is on PATH;
    # its settings and the daemon's are the test's.
    export DOCKER_CONFIG=$work/docker/client DOCKER_BUILDKIT=0
    unset DOCKER_HOST DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH
    docker_socket=$work/docker/docker.sock
    eng() { timeout --kill-after=10 120 /usr/bin/docker -H "unix://$docker_socket" "$@"; }
    /usr/sbin/dockerd --config-file "$work/docker/daemon.json" --data-root "$work/docker/data" \
      --exec-root "$work/docker/exec" --pidfile "$work/docker/docker.pid" -H "unix://$docker_socket" \
      --bridge=none --iptables=false --storage-driver=vfs --exec-opt native.cgroupdriver=cgroupfs \
      >"$work/dockerd.log" 2>&1 &
    dockerd_pid=$!
    daemon_answers() { eng version >/dev/null 2>&1 || ! kill -0 "$dockerd_pid" 2>/dev/null; }
    wait_for 60 daemon_answers || true
    if ! eng version >/dev/null 2>&1; then
      tail -n 20 "$work/dockerd.log"
      skip "the test's own dockerd does not start here (its log is above)"
    fi
    ;;
esac
engine_ready=1

# remove_containers CONTAINER...: removes them at once, running or not.
remove_containers() {
  [ $# -gt 0 ] || return 0
  case $engine in
    podman) eng rm -f -t 0 "$@" >/dev/null 2>&1 ;;
    docker) eng rm -f "$@" >/dev/null 2>&1 ;;
  esac
}

# The build for another architecture says so; an image for this machine's is
# built as `make image` builds it.
platform_opts=()
[ "$arch" = "$host_arch" ] || platform_opts=(--platform "$platform")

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

# ----------------------------------------------------------------- image ----

# As `make image` builds it: the version is the container root's own.
image_version=$(cat "$rootfs/rel/VERSION" 2>/dev/null || true)
image_revision=test-revision-$$
image_source=test-source-$$
say "building $image ($platform) from $rootfs"
eng build -q "${platform_opts[@]}" -f "$containerfile" -t "$image" --build-arg VERSION="$image_version" \
  --build-arg REVISION="$image_revision" --build-arg SOURCE="$image_source" \
  "$rootfs" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; die "$engine build failed"; }

config=$(eng image inspect --format '{{json .Config.Entrypoint}} {{json .Config.Volumes}} {{json .Config.ExposedPorts}} {{.Config.StopSignal}}' "$image")
check "image config: entrypoint /launcher, volume /data, port 8080, stop signal SIGTERM ($config)" \
  test "$config" = '["/launcher"] {"/data":{}} {"8080/tcp":{}} SIGTERM'
image_platform=$(eng image inspect --format '{{.Os}}/{{.Architecture}}' "$image")
check "the image is for $platform ($image_platform)" test "$image_platform" = "$platform"

# The image holds the container root and nothing else: no shell, no package
# manager, the same files with the same modes. Podman shows the image's
# files in place; Docker has no such command, and its image is built from
# the same context.
if [ "$engine" = podman ]; then
  listing() { (cd "$1" && find . -mindepth 1 -printf '%M %p\n' | LC_ALL=C sort); }
  mnt=$(eng image mount "$image")
  listing "$mnt" >"$work/image.list"
  listing "$rootfs" >"$work/rootfs.list"
  find "$mnt" \( ! -uid 0 -o ! -gid 0 \) -printf '%u:%g %p\n' >"$work/not-root.list"
  eng image unmount "$image" >/dev/null
  check "image files are exactly the container root's, modes included" \
    diff -u "$work/rootfs.list" "$work/image.list"
  check "every file of the image belongs to root" test ! -s "$work/not-root.list"
fi

# ------------------------------------------------------------- can it run ----

# The network of the first start: under podman a port published on
# 127.0.0.1 as well (slirp4netns), under docker none, as for every other run.
first_start_net=(--network none)
[ "$engine" = docker ] || first_start_net=(-p 127.0.0.1::8080)

# The placeholder frontend as the entry point shows whether the engine can
# start this image here at all, with the network set-up of the first start.
# The engines end with 125 when they fail themselves and 126 when the
# runtime fails, also when the entry point is not executable: that one is
# the image's fault, not the machine's.
probe_status=0
eng run --name "$name-probe" --cgroup-parent "$cgroup_parent" "${first_start_net[@]}" \
  --entrypoint /rel/KeltoFrontend_linux "$image" >"$work/probe.out" 2>&1 || probe_status=$?
remove_containers "$name-probe" || true
if [ "$probe_status" -eq 125 ] ||
  { [ "$probe_status" -eq 126 ] && ! grep -qi "permission denied" "$work/probe.out"; }; then
  cat "$work/probe.out"
  skip "$engine cannot start a container here (runc, cgroupfs; podman with tests/image/containers.conf)"
fi
if [ "$probe_status" -ne 0 ] || ! grep -qFx "Kelto Frontend Start..." "$work/probe.out"; then
  cat "$work/probe.out"
  die "/rel/KeltoFrontend_linux does not run in the image (status $probe_status)"
fi

# ------------------------------------------------------ running the image ----

# start NAME VOLUME [RUN OPTIONS...]: starts the image ($start_image, or the
# test's own) detached as NAME with VOLUME at /data and no network.
start() {
  local ctr=$1 vol=$2
  shift 2
  eng run -d --name "$ctr" --cgroup-parent "$cgroup_parent" --network none -v "$vol:/data" \
    "$@" "${start_image:-$image}" >/dev/null 2>"$work/$ctr.err" ||
    { cat "$work/$ctr.err"; die "$engine run of $ctr failed"; }
}

console() { eng logs "$1" 2>&1; }
console_has() { console "$1" | grep -Fx "$2" >/dev/null; }
running() { [ "$(eng inspect --format '{{.State.Running}}' "$1")" = true ]; }
exit_code() { eng inspect --format '{{.State.ExitCode}}' "$1"; }

# page_status CONTAINER OUTPUT [HOST]: the status of GET / on HOST (default
# 127.0.0.1) port 8080 inside CONTAINER's network namespace, its body in
# OUTPUT; "none" without answer.
page_status() {
  local pid got=
  pid=$(eng inspect --format '{{.State.Pid}}' "$1" 2>/dev/null || echo 0)
  if [ "${pid:-0}" -gt 0 ]; then
    got=$(nsenter -t "$pid" -n curl -sS -o "$2" -w '%{http_code}' --max-time 10 "http://${3:-127.0.0.1}:8080/" 2>/dev/null || true)
  fi
  [ -n "$got" ] && [ "$got" != 000 ] && echo "$got" || echo none
}
# page_once_up CONTAINER: the status of GET / (body in $work/CONTAINER.page)
# once the page is up or the container has ended. The server starts
# listening just after the last console line, so this tries for a while.
page_once_up() {
  local ctr=$1 got=none
  page_up_or_gone() {
    got=$(page_status "$ctr" "$work/$ctr.page")
    [ "$got" = 502 ] || ! running "$ctr"
  }
  wait_for 120 page_up_or_gone || true
  echo "$got"
}

# check_console CONTAINER EXPECTED DESCRIPTION: waits until the launcher in
# CONTAINER has put up the failure page or has ended, then compares its
# console with EXPECTED.
check_console() {
  local ctr=$1 expected=$2 what=$3
  all_stopped_or_ended() { console_has "$ctr" "All Task Stopped. Please Restart." || ! running "$ctr"; }
  wait_for 60 all_stopped_or_ended || true
  console "$ctr" >"$work/$ctr.console"
  running "$ctr" || say "note: $ctr has ended, status $(exit_code "$ctr")"
  printf '%s\n' "$expected" >"$work/$ctr.expected"
  check "$what (diff: expected, got)" diff "$work/$ctr.expected" "$work/$ctr.console"
}

# timed_stop CONTAINER: `ENGINE stop` with the engines' default kill timeout
# of 10 s; leaves the time it took in $stop_ms and, in $stop_forced, what
# shows that the engine had to kill the container (empty when it did not:
# podman warns on its standard error, dockerd in its log).
timed_stop() {
  local ctr=$1 started forced_before
  forced_before=$(forced_kills)
  started=$(date +%s%N)
  eng stop -t 10 "$ctr" >/dev/null 2>"$work/$ctr.stop-err" || true
  stop_ms=$((($(date +%s%N) - started) / 1000000))
  stop_forced=$(tr '\n' ' ' <"$work/$ctr.stop-err")
  [ "$(forced_kills)" = "$forced_before" ] || stop_forced+="dockerd: failed to exit within 10 seconds - using the force"
  say "$engine stop of $ctr took $stop_ms ms"
}
forced_kills() {
  if [ "$engine" = docker ]; then grep -c "failed to exit within" "$work/dockerd.log" || true; fi
}

# build_service NAME: compiles the C program on standard input, static and
# for the image's architecture, as NAME; fails (with the compiler's words)
# when it cannot.
build_service() {
  "$service_cc" -static -O2 -x c -o "$1" - 2>"$work/service-cc.err" ||
    { cat "$work/service-cc.err"; return 1; }
}

# volume_with_service VOLUME NAME: lays out VOLUME with a configuration that
# runs, as the frontend logging to /data/logs/frontend.log, the C program on
# standard input, built as /data/frontend/NAME; fails, as a failed check,
# when the program cannot be built.
volume_with_service() {
  mkdir -p "$1/frontend" "$1/logs"
  if ! build_service "$1/frontend/$2"; then
    check "a static test service can be built ($service_cc -static)" false
    return 1
  fi
  printf '{"frontend": {"enable": true, "entry": "/data/frontend/%s", "listen": ":8080",\n' "$2" >"$1/config.json"
  printf '              "shell_log": {"file": "/data/logs/frontend.log"}},\n "backend": {"enable": false}}\n' >>"$1/config.json"
}

expected_console="Kelto Launcher Start.
Initializing Container...
Container Initialized. Please Edit 'config.json'.
Load Config '/data/config.json'
Config Loaded.
Backend Not Enable.
Launcher Sleeping.
All Task Stopped. Please Restart."
expected_console_in_use="Kelto Launcher Start.
Load Config '/data/config.json'
Config Loaded.
Backend Not Enable.
Launcher Sleeping.
All Task Stopped. Please Restart."

# -------------------------------------------------------- kube play ----

# The Kubernetes manifests run where no cluster is: rendered by the manifest
# check's own renderer (tests/kubernetes/render.mjs; Debian's kubectl 1.20
# cannot render the overlays), the image set to this test's, a StatefulSet
# played as its first pod, and `podman kube play --network none`. The pod
# comes up under the restricted settings (user 1000, read-only root with
# /tmp from an emptyDir, no capabilities, no new privileges), serves the page
# in its network namespace, and `podman pod stop` ends it with 143 before
# `podman kube down` removes it.
kube_play_run() {
  local variant=$1 what=$2 yaml=$work/kube-$2.yaml pod ctr pid status page code forced started down_ms
  # Each claim a directory of the pod's user (see the manifest check's play).
  local claims=$work/kube-$what-claims
  mkdir -p "$claims/kelto-data" "$claims/data-kelto-0"
  chown -R 1000:1000 "$claims"
  if ! node "$source_dir/tests/kubernetes/manifests_check.mjs" play "$source_dir/packaging/kubernetes$variant" "$image" \
    "$claims" >"$yaml" 2>"$work/kube-$what.err"; then
    cat "$work/kube-$what.err"
    check "$what: the manifests render" false
    return
  fi
  if ! eng kube play --network none "$yaml" >"$work/kube-$what.out" 2>&1; then
    cat "$work/kube-$what.out"
    check "$what: podman kube play runs it" false
    return
  fi
  pod=$(eng pod ps --format '{{.Name}}' | head -n 1)
  ctr=$(eng ps -a --filter "pod=$pod" --format '{{.Names}}' | grep -v -- '-infra$' | head -n 1)
  say "$what: pod $pod, container $ctr"
  check_console "$ctr" "$expected_console" "$what: console of a first start"
  pid=$(eng inspect --format '{{.State.Pid}}' "$ctr")
  status=$(cat "/proc/$pid/status" 2>/dev/null || true)
  check "$what: the launcher runs as user and group 1000" \
    test "$(echo "$status" | awk '/^Uid:/ {print $2} /^Gid:/ {print $2}' | tr '\n' ' ')" = "1000 1000 "
  check "$what: no capabilities" test "$(echo "$status" | awk '/^CapEff:/ {print $2}')" = 0000000000000000
  check "$what: no new privileges" test "$(echo "$status" | awk '/^NoNewPrivs:/ {print $2}')" = 1
  check "$what: the root file system is read-only" \
    test "$(eng inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$ctr")" = true
  check "$what: /tmp is a mount of its own (the emptyDir), writable" \
    awk '$5 == "/tmp" && $6 ~ /^rw/ {found = 1} END {exit !found}' "/proc/$pid/mountinfo"
  page=$(page_once_up "$ctr")
  check "$what: GET / in the pod's network answers 502 (got $page)" test "$page" = 502
  # Podman 4.3's kube down removes a running pod at once with SIGKILL, with
  # neither the stop signal nor terminationGracePeriodSeconds: the pod is
  # stopped first as the kubelet would, with the engines' 10 s, then taken
  # down.
  started=$(date +%s%N)
  eng pod stop -t 10 "$pod" >"$work/kube-$what.down" 2>&1 || { cat "$work/kube-$what.down"; check "$what: podman pod stop succeeds" false; }
  down_ms=$((($(date +%s%N) - started) / 1000000))
  code=$(exit_code "$ctr")
  forced=$(grep -i "sigkill\|timeout" "$work/kube-$what.down" || true)
  console "$ctr" >"$work/kube-$what.console"
  eng kube down "$yaml" >>"$work/kube-$what.down" 2>&1 || { cat "$work/kube-$what.down"; check "$what: podman kube down succeeds" false; }
  say "$what: podman pod stop took $down_ms ms"
  check "$what: the stop ends the launcher with 143 (got $code)" test "$code" = 143
  check "$what: the stop is over before the engine's kill timeout and kills nothing ($forced)" \
    test -z "$forced"
  check "$what: the console tells of the stop" grep -qFx "Launcher Stopping By Signal: terminated." "$work/kube-$what.console"
}

if [ "$part" = kube ]; then
  kube_play_run "" "Deployment"
  kube_play_run /statefulset "StatefulSet's pod"
  [ "$failures" -eq 0 ] || die "$failures check(s) failed"
  say "PASS"
  exit 0
fi

# --------------------------------------------------------- the first start ----

volume=$work/volume
if [ "$engine" = podman ]; then
  # The host port is chosen here rather than by podman: podman shows its
  # choice only while the container runs, and a broken launcher may have
  # ended by then. Ports below the kernel's range for outgoing connections
  # are taken only by listeners, which a connection attempt finds. A port
  # taken in between makes the run fail; then another port is tried.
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
    say "starting $name with $volume at /data and port 8080 at 127.0.0.1:$port"
    if eng run -d --name "$name" --cgroup-parent "$cgroup_parent" -v "$volume:/data" \
      -p "127.0.0.1:$port:8080" "$image" >/dev/null 2>"$work/run.err"; then
      break
    fi
    cat "$work/run.err"
    remove_containers "$name" || true
    [ "$attempt" -lt 5 ] || die "podman run failed"
  done
else
  say "starting $name with $volume at /data"
  start "$name" "$volume"
fi
check_console "$name" "$expected_console" "console of a first start"

check "/data/config.json is the packaged default" cmp "$rootfs/rel/config.default.json" "$volume/config.json"
check "/data/wwwroot/index.html is the packaged page" cmp "$rootfs/rel/index.default.html" "$volume/wwwroot/index.html"
check "/data/frontend/KeltoFrontend is the packaged program" cmp "$rootfs/rel/KeltoFrontend_linux" "$volume/frontend/KeltoFrontend"
check "/data/frontend/KeltoFrontend is executable" test -x "$volume/frontend/KeltoFrontend"
check "/data/backend/ and /data/logs/ exist" test -d "$volume/backend" -a -d "$volume/logs"
frontend_log_line() { grep -qFx "Kelto Frontend Start..." "$volume/logs/frontend.log" 2>/dev/null; }
check "/data/logs/frontend.log holds the placeholder's line" wait_for 60 frontend_log_line

page=$(page_once_up "$name")
check "GET / in the container's network answers 502 (got $page)" test "$page" = 502
check "the body is /rel/failure.html" cmp "$rootfs/rel/failure.html" "$work/$name.page"
if [ "$engine" = podman ]; then
  host_page=$(curl -sS -o "$work/host.page" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/" 2>/dev/null || true)
  check "GET / from the host through the published port answers 502 (got ${host_page:-no answer})" \
    test "$host_page" = 502
  check "the body from the host is /rel/failure.html" cmp "$rootfs/rel/failure.html" "$work/host.page"
fi

# ------------------------------------------------------------------- stop ----

# As PID 1 the launcher handles SIGTERM itself and ends at once with no
# service running; without that the engine waits its 10 s and kills it.
was_running=$(running "$name" && echo yes || echo no)
check "the container still runs before the stop" test "$was_running" = yes
# The engine says when its kill timeout came (and the status is then 137);
# the time is only shown: a busy machine may make the engine itself slow.
timed_stop "$name"
check "$engine stop did not have to kill the launcher ($stop_forced)" test -z "$stop_forced"
code=$(exit_code "$name")
check "the launcher ends with status 143 on SIGTERM (got $code)" test "$code" = 143

# ----------------------------------------------------- a volume in use ----

# A new container on the same volume finds it laid out: no initialisation,
# the operator's edits stay, and the frontend's log file grows.
printf '<p>edited</p>\n' >"$volume/wwwroot/index.html"
start "$name-again" "$volume"
check_console "$name-again" "$expected_console_in_use" "console of a start on a volume in use"
check "the edited index page stays" test "$(cat "$volume/wwwroot/index.html")" = "<p>edited</p>"
two_frontend_lines() { [ "$(grep -cFx "Kelto Frontend Start..." "$volume/logs/frontend.log")" = 2 ]; }
check "/data/logs/frontend.log holds the placeholder's line of each start" wait_for 60 two_frontend_lines

# ------------------------------------- stop and restart, stubborn service ----

# A frontend that ignores SIGTERM: the launcher's whole stop (the grace, the
# SIGKILL of the service's group, its own end with 143) must be over before
# the engine's own kill timeout of 10 s, so that the engine neither warns nor
# kills and `ENGINE restart`, the command the console asks the operator for,
# brings the site back. The service ends by itself once /data/release
# exists, and then the failure page takes the site over.
stubborn_service_stop_and_restart() {
  local ctr=$name-stubborn vol=$work/stubborn-volume code page
  volume_with_service "$vol" stubborn <<'EOF' || return 0
#include <signal.h>
#include <unistd.h>
int main(void) {
  signal(SIGTERM, SIG_IGN);
  write(1, "ignoring SIGTERM\n", 17);
  while (access("/data/release", F_OK) != 0) usleep(100 * 1000);
  return 0;
}
EOF
  start "$ctr" "$vol"
  starts() { [ "$(grep -cFx "ignoring SIGTERM" "$vol/logs/frontend.log" 2>/dev/null)" = "$1" ]; }
  check "the stubborn service runs" wait_for 120 starts 1

  timed_stop "$ctr"
  check "$engine stop gives no warning and kills nothing ($stop_forced)" test -z "$stop_forced"
  code=$(exit_code "$ctr")
  check "the launcher ended by itself with 143 (got $code)" test "$code" = 143
  check "the console tells why the site went down" \
    console_has "$ctr" "Launcher Stopping By Signal: terminated."
  check "the service was killed at the end of the grace period" \
    console_has "$ctr" "failed start frontend or frontend exited with error:  signal: killed"

  # ENGINE restart of the running container.
  eng start "$ctr" >/dev/null
  check "the stubborn service runs again" wait_for 120 starts 2
  local forced_before
  forced_before=$(forced_kills)
  if eng restart -t 10 "$ctr" >/dev/null 2>"$work/stubborn-restart.err"; then code=0; else code=$?; fi
  [ "$(forced_kills)" = "$forced_before" ] || echo "dockerd had to kill the container" >>"$work/stubborn-restart.err"
  check "$engine restart succeeds (status $code) without a warning or a kill ($(tr '\n' ' ' <"$work/stubborn-restart.err"))" \
    test "$code" = 0 -a ! -s "$work/stubborn-restart.err"
  check "the container runs after the restart" running "$ctr"
  check "the stubborn service runs after the restart" wait_for 120 starts 3

  # The site is back: once the service ends, the failure page answers.
  : >"$vol/release"
  page=$(page_once_up "$ctr")
  check "the failure page answers on the site's port after the restart (got $page)" test "$page" = 502
  remove_containers "$ctr" || true
}
stubborn_service_stop_and_restart

# ------------------------------------------- what the image says of itself ----

# Labels, /rel/VERSION, size and stripped programs: what an operator reads
# without running anything, and what keeps the image small.
check_image_description() {
  local labels size libraries debug_dir=$rootfs/../debug
  check "/rel/VERSION holds a version ('$image_version')" test -n "$image_version"
  labels=$(eng image inspect --format '{{index .Config.Labels "org.opencontainers.image.version"}} {{index .Config.Labels "org.opencontainers.image.revision"}} {{index .Config.Labels "org.opencontainers.image.source"}}' "$image")
  check "labels version, revision, source are /rel/VERSION and the build's arguments ($labels)" \
    test "$labels" = "$image_version $image_revision $image_source"
  size=$(eng image inspect --format '{{.Size}}' "$image")
  say "image size ($platform): $size bytes"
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
  # Both programs are linked statically: no loader maps a library at the
  # launcher's start, and the image carries none.
  interpreter() { readelf -l "$1" 2>/dev/null | grep -F 'program interpreter' || true; }
  check "/launcher names no program interpreter (linked statically)" \
    test -z "$(interpreter "$rootfs/launcher")"
  check "/rel/KeltoFrontend_linux names no program interpreter (linked statically)" \
    test -z "$(interpreter "$rootfs/rel/KeltoFrontend_linux")"
  libraries=$(cd "$rootfs" && find . \( -name '*.so' -o -name '*.so.*' -o -name 'ld-linux*' \) -print)
  check "the image holds no C library, zlib or loader ($libraries)" test -z "$libraries"
}

# ---------------------------------------------------------- hardened runs ----

# The way operators harden containers, all at once: a read-only root file
# system with a tmpfs on /tmp (podman's --read-only makes one itself), an
# ordinary user who owns the volume, no capabilities, no new privileges. On
# a fresh volume and again on the same volume in use.
hardened_runs() {
  local vol=$work/hardened-volume ctr=$name-hardened page owners
  local flags=(--read-only --user 1000:1000 --cap-drop ALL --security-opt no-new-privileges)
  [ "$engine" = podman ] || flags+=(--tmpfs /tmp)
  mkdir -p "$vol"
  chown 1000:1000 "$vol"
  say "hardened run: ${flags[*]}"
  start "$ctr" "$vol" "${flags[@]}"
  check_console "$ctr" "$expected_console" "hardened run, fresh volume: console of a first start"
  page=$(page_once_up "$ctr")
  check "hardened run, fresh volume: GET / answers 502 (got $page)" test "$page" = 502
  check "hardened run, fresh volume: the body is /rel/failure.html" cmp "$rootfs/rel/failure.html" "$work/$ctr.page"
  hardened_log_lines() { [ "$(grep -cFx "Kelto Frontend Start..." "$vol/logs/frontend.log" 2>/dev/null)" = "$1" ]; }
  check "hardened run, fresh volume: /data/logs/frontend.log written" wait_for 60 hardened_log_lines 1
  owners=$(find "$vol" -mindepth 1 \( ! -uid 1000 -o ! -gid 1000 \) -printf '%u:%g %p\n')
  check "hardened run, fresh volume: everything laid out belongs to 1000:1000 ($owners)" test -z "$owners"
  timed_stop "$ctr"
  check "hardened run, fresh volume: ends with status 143 on SIGTERM" test "$(exit_code "$ctr")" = 143

  start "$ctr-again" "$vol" "${flags[@]}"
  check_console "$ctr-again" "$expected_console_in_use" "hardened run, volume in use: console"
  page=$(page_once_up "$ctr-again")
  check "hardened run, volume in use: GET / answers 502 (got $page)" test "$page" = 502
  check "hardened run, volume in use: the log holds the line of each start" wait_for 60 hardened_log_lines 2
  remove_containers "$ctr" "$ctr-again" || true
}

# ------------------------------------------------- under the engine's init ----

# With --init the engine's own init is PID 1 (podman's catatonit, docker's
# tini) and the launcher its child: the stop must be the same, the signal
# passed on to the service, which traps it and writes a last line that
# reaches its log, the stop line once, the end with 143 well inside the
# engine's kill timeout.
init_run() {
  local vol=$work/init-volume ctr=$name-init pid child code stops
  volume_with_service "$vol" trapping <<'EOF' || return 0
#include <signal.h>
#include <unistd.h>
static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }
int main(void) {
  signal(SIGTERM, on_term);
  write(1, "trapping SIGTERM\n", 17);
  while (!stop) usleep(50 * 1000);
  write(1, "SIGTERM taken, last line\n", 25);
  return 0;
}
EOF
  start "$ctr" "$vol" --init
  trapping() { grep -qFx "trapping SIGTERM" "$vol/logs/frontend.log" 2>/dev/null; }
  check "--init: the trapping service runs" wait_for 120 trapping
  pid=$(eng inspect --format '{{.State.Pid}}' "$ctr")
  child=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null || true)
  check "--init: PID 1 is the engine's init ($(cat "/proc/$pid/comm" 2>/dev/null)), the launcher its child" \
    test "$(cat "/proc/${child%% *}/comm" 2>/dev/null)" = launcher -a "$(cat "/proc/$pid/comm" 2>/dev/null)" != launcher
  timed_stop "$ctr"
  check "--init: $engine stop gives no warning and kills nothing ($stop_forced)" test -z "$stop_forced"
  code=$(exit_code "$ctr")
  check "--init: the container ends with the launcher's 143 (got $code)" test "$code" = 143
  stops=$(console "$ctr" | grep -cFx "Launcher Stopping By Signal: terminated." || true)
  check "--init: the console tells of the stop once (got $stops)" test "$stops" = 1
  check "--init: the service's last line reached its log" \
    grep -qFx "SIGTERM taken, last line" "$vol/logs/frontend.log"
  remove_containers "$ctr" || true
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
  start "$ctr" "$vol" -e TZ="$zone"
  rotated() { backup=$(find "$vol/logs" -name 'frontend-*.log' -printf '%f\n' | head -n 1); [ -n "$backup" ]; }
  check "TZ=$zone: the full log file is rotated" wait_for 120 rotated
  after=$(date +%s)
  say "backup: ${backup:-none}, rotated between $(TZ=$zone date -d "@$before" '+%FT%T') and $(TZ=$zone date -d "@$after" '+%FT%T') $zone"
  # frontend-2019-03-05T14-07-09.123.log: the time of day with dashes.
  stamp=$(printf '%s' "$backup" | sed -n 's/^frontend-\([0-9-]*\)T\([0-9]*\)-\([0-9]*\)-\([0-9]*\)\.[0-9]*\.log$/\1 \2:\3:\4/p')
  when=$(TZ=$zone date -d "$stamp" +%s 2>/dev/null || echo 0)
  check "TZ=$zone: the backup's name ($backup) is the rotation's time in $zone" \
    test "$when" -ge $((before - 2)) -a "$when" -le $((after + 2))
  new_log_line() { grep -qFx "Kelto Frontend Start..." "$vol/logs/frontend.log"; }
  check "TZ=$zone: the new log holds the placeholder's line" wait_for 60 new_log_line
  remove_containers "$ctr" || true
}

# ------------------------------------------------------ localhost:8080 ----

# "listen": "localhost:8080" is every address that the container's hosts
# file gives "localhost", on its lines of their own, as on a host: 127.0.0.1
# and ::1. Podman writes a hosts file of its own from this machine's, which
# may name no ::1: it is told to leave the image's (--no-hosts). Docker's
# names both.
localhost_run() {
  local vol=$work/localhost-volume ctr=$name-localhost pid page hosts_opts=()
  [ "$engine" != podman ] || hosts_opts=(--no-hosts)
  mkdir -p "$vol"
  printf '{"frontend": {"enable": true, "entry": "/data/frontend/none", "listen": "localhost:8080"},\n "backend": {"enable": false}}\n' >"$vol/config.json"
  start "$ctr" "$vol" "${hosts_opts[@]}"
  page=$(page_once_up "$ctr")
  check "listen localhost:8080: GET http://127.0.0.1:8080/ answers 502 (got $page)" test "$page" = 502
  pid=$(eng inspect --format '{{.State.Pid}}' "$ctr")
  if ! grep -Eq '^::1[[:space:]](.*[[:space:]])?localhost([[:space:]]|$)' "/proc/$pid/root/etc/hosts"; then
    say "note: the container's /etc/hosts names no ::1 for localhost; only 127.0.0.1 is checked"
  elif ! nsenter -t "$pid" -n grep -q '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null; then
    say "note: the container's loopback has no ::1 here; only 127.0.0.1 is checked"
  else
    page=$(page_status "$ctr" "$work/$ctr.page6" '[::1]')
    check "listen localhost:8080: GET http://[::1]:8080/ answers 502 too (got $page)" test "$page" = 502
  fi
  remove_containers "$ctr" || true
}

# ------------------------------------------------- a page of one's own ----

# The way docs/IMAGE.md gives to replace the failure page: a derived image with its
# own /rel/failure.html, built from packaging/site-example/.
derived_failure_page() {
  local context=$work/derived ctr=$name-derived page
  cp -R "$source_dir/packaging/site-example" "$context"
  printf '<h1>Our own failure page %s</h1>\n' "$$" >"$context/failure.html"
  eng build -q "${platform_opts[@]}" -f "$context/Containerfile" --build-arg IMAGE="$image" -t "$image-derived" "$context" \
    >"$work/derived.log" 2>&1 ||
    { cat "$work/derived.log"; check "a derived image with its own failure page builds" false; return; }
  mkdir -p "$work/derived-volume"
  start_image=$image-derived start "$ctr" "$work/derived-volume"
  page=$(page_once_up "$ctr")
  check "derived image: GET / answers 502 (got $page)" test "$page" = 502
  check "derived image: the body is its own /rel/failure.html" cmp "$context/failure.html" "$work/$ctr.page"
  remove_containers "$ctr" || true
}

# ---------------------------------------------------------------- compose ----

# packaging/compose.yaml as an operator runs it, with an override that keeps
# it off bridge networks: docker-compose accepts it, starts the site (the
# page from the container's network namespace), and `docker-compose down`
# stops it with 143, by the launcher's own stop inside the stop grace.
compose_run() {
  local project=kelto-compose-$$ dir=$work/compose vol=$work/compose-volume ctr page code networks
  mkdir -p "$dir" "$vol"
  chown 1000:1000 "$vol"
  # The override also puts the container's cgroup under this run's parent,
  # which the clean-up removes.
  printf 'version: "3.8"\nservices:\n  kelto:\n    network_mode: none\n    cgroup_parent: %s\n' \
    "$cgroup_parent" >"$dir/no-network.yaml"
  dc() {
    DOCKER_HOST=unix://$docker_socket KELTO_IMAGE=$image KELTO_DATA=$vol timeout --kill-after=10 120 \
      docker-compose --ansi never -p "$project" --project-directory "$dir" \
      -f "$source_dir/packaging/compose.yaml" -f "$dir/no-network.yaml" "$@"
  }
  check "docker-compose config accepts packaging/compose.yaml" \
    env DOCKER_HOST="unix://$docker_socket" docker-compose -f "$source_dir/packaging/compose.yaml" \
    --project-directory "$dir" config -q
  if ! dc up -d >"$work/compose-up.log" 2>&1; then
    cat "$work/compose-up.log"
    check "docker-compose up -d starts the site" false
    return
  fi
  ctr=$(dc ps -q kelto)
  check_console "$ctr" "$expected_console" "compose: console of a first start"
  page=$(page_once_up "$ctr")
  check "compose: GET / answers 502 (got $page)" test "$page" = 502
  networks=$(eng network ls --format '{{.Name}}' | grep -F "$project" || true)
  check "compose: no network of its own was made ($networks)" test -z "$networks"
  # The container is gone after `down`: its end and console are taken
  # while it runs.
  eng wait "$ctr" >"$work/compose.status" 2>&1 &
  local waiter=$! forced_before started down_ms
  eng logs -f "$ctr" >"$work/compose.console" 2>&1 &
  local follower=$!
  forced_before=$(forced_kills)
  started=$(date +%s%N)
  dc down >"$work/compose-down.log" 2>&1 || { cat "$work/compose-down.log"; check "docker-compose down succeeds" false; }
  down_ms=$((($(date +%s%N) - started) / 1000000))
  wait "$waiter" || true
  wait "$follower" || true
  code=$(cat "$work/compose.status")
  say "docker-compose down took $down_ms ms"
  check "compose: down ends the launcher with 143 (got $code)" test "$code" = 143
  check "compose: down kills nothing" test "$(forced_kills)" = "$forced_before"
  check "compose: the console tells of the stop" grep -qFx "Launcher Stopping By Signal: terminated." "$work/compose.console"
}

check_image_description
hardened_runs
init_run
[ "$engine" != docker ] || compose_run
time_zone_run
localhost_run
derived_failure_page

if [ "$failures" -gt 0 ]; then
  die "$failures check(s) failed"
fi
say "PASS"
