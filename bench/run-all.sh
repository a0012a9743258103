#!/bin/sh
# run-all.sh BUILD: runs every benchmark of the build; each prints its own
# figures as ratios against a baseline measured in the same run.
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
for bin in "$build"/bench/*_bench; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin"
done
for script in "$here"/*_bench.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$script")"
  "$script" "$build"
done
