#!/bin/sh
# failure_page_bench.sh [BUILD [LAUNCHER]]: runs the failure page benchmark of
# the build in BUILD (default build/dev, the build `make` makes), against
# LAUNCHER (default that build's launcher). Installs wrk and nginx when
# missing, through the build's own install step (no service left started or
# enabled). Exit status: the benchmark's (0 every goal met, 2 a goal missed).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$here/build/dev}}
if ! command -v wrk >/dev/null 2>&1 || ! command -v nginx >/dev/null 2>&1; then
  "$here/tools/install-deps.sh" wrk nginx-light
fi
if [ ! -f "$build/build.ninja" ]; then
  echo "failure_page_bench.sh: no build in $build (run make build first)" >&2
  exit 1
fi
ninja -C "$build" failure_page_bench launcher >/dev/null
shift $(( $# > 0 ? 1 : 0 ))
exec "$build/bench/failure_page_bench" "$@"
