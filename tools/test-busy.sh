#!/usr/bin/env bash
# test-busy.sh BUILD_DIR [COMMAND [ARG...]]
#
# Runs COMMAND (by default `ctest --preset dev`) as on a busy 2-CPU machine:
# pinned to two CPUs, one of which a busy loop keeps occupied, with tens of
# thousands of idle loopback connections in the network namespace beside it.
# A test that waits for a time instead of a state, or whose checks grow
# slower with what else the machine runs, fails here first.
#
#   TEST_BUSY_CPUS     CPUs of the command (taskset list), default 0,1; the
#                      busy loop runs on the first of them
#   TEST_BUSY_SOCKETS  idle sockets to hold (two per connection), default 32000
#
# As root the whole run gets a network namespace of its own, with only its
# loopback, so that the machine's own namespace carries none of the load
# (every test talks on loopback only). An ordinary user's run holds the
# sockets in the user's namespace. COMMAND runs in the source directory.
# Exit status: COMMAND's.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
[ $# -ge 1 ] || { echo "usage: tools/test-busy.sh BUILD_DIR [COMMAND [ARG...]]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
cd "$(dirname "$self")/.."
[ $# -gt 0 ] || set -- ctest --preset dev
cpus=${TEST_BUSY_CPUS:-0,1}
sockets=${TEST_BUSY_SOCKETS:-32000}
holder=$build/tests/helper/idle_sockets
say() { printf 'test-busy: %s\n' "$*"; }

[ -x "$holder" ] || { say "no $holder: build the tests first" >&2; exit 2; }
command -v taskset >/dev/null || { say "taskset is missing (util-linux)" >&2; exit 2; }

if [ -z "${KELTO_TEST_BUSY_INSIDE:-}" ] && [ "$(id -u)" -eq 0 ]; then
  if unshare --net true 2>/dev/null; then
    exec env KELTO_TEST_BUSY_INSIDE=1 unshare --net -- "$self" "$build" "$@"
  fi
  say "no network namespace can be made here: the sockets are held in this one"
fi
if [ -n "${KELTO_TEST_BUSY_INSIDE:-}" ]; then
  ip link set lo up
  say "in a network namespace of its own"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelto-test-busy.XXXXXX")
pids=()
cleanup() {
  local status=$? pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The busy loop: a shell that never sleeps, on the command's first CPU.
busy_cpu=${cpus%%[,-]*}
taskset -c "$busy_cpu" bash -c 'while :; do :; done' &
pids+=($!)

# 4,000 connections (8,000 sockets) a holder, or fewer where the open-file
# limit is lower; on the command's CPUs too.
per_holder=4000
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt $((2 * per_holder + 16)) ]; then
  per_holder=$(((hard - 16) / 2))
fi
connections=$(((sockets + 1) / 2))
holders=$(((connections + per_holder - 1) / per_holder))
for ((i = 0; i < holders; i++)); do
  count=$((connections - i * per_holder < per_holder ? connections - i * per_holder : per_holder))
  taskset -c "$cpus" "$holder" "$count" >"$work/holder.$i" 2>&1 &
  pids+=($!)
done
for ((i = 0; i < holders; i++)); do
  until grep -qx ready "$work/holder.$i" 2>/dev/null; do
    kill -0 "${pids[i + 1]}" 2>/dev/null || { cat "$work/holder.$i" >&2; say "a socket holder failed" >&2; exit 1; }
    sleep 0.1
  done
done
say "$(grep '^TCP:' /proc/net/sockstat); a busy loop on CPU $busy_cpu; running on CPUs $cpus: $*"

status=0
taskset -c "$cpus" "$@" || status=$?
say "status $status"
exit "$status"
