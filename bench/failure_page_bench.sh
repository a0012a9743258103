#!/bin/sh
# Runs the failure page benchmark: installs wrk and nginx when missing, builds
# the benchmark in BUILD_DIR (default build/bench) and runs it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build/bench}
if ! command -v wrk >/dev/null 2>&1 || ! command -v nginx >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk nginx-light >/dev/null
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_TESTS=OFF >/dev/null
fi
ninja -C "$build" failure_page_bench >/dev/null
exec "$build/bench/failure_page_bench"
