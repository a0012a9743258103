#!/bin/sh
# run-all.sh BUILD SECONDS: runs every fuzz target for SECONDS on a scratch
# copy of its seed corpus (the committed corpus stays as it is).
set -eu
build=$1 seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  work=$(mktemp -d)
  cp -r "$here/corpus/$name/." "$work/" 2>/dev/null || true
  echo "== $name: $seconds s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/$name-" "$work" 2>&1 | grep -E '^(#[0-9]+[[:space:]]+(DONE|INITED)|stat::(number_of_executed_units|average_exec_per_sec)|==[0-9]+==ERROR|SUMMARY)'; then
    :
  fi
  [ -n "$(ls "$build/fuzz/$name"-* 2>/dev/null)" ] && { echo "!! $name found a fault: $(ls "$build/fuzz/$name"-*)"; status=1; }
  rm -rf "$work"
done
exit $status
