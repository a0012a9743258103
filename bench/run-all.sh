#!/bin/bash
# run-all.sh BUILD: runs every benchmark of the build (BUILD/bench/*_bench)
# and every bench/*_bench.sh, one after the other (a benchmark with a script
# of its own name runs once, through the script), each to its end whatever
# the others did. Each prints its own figures, as ratios against a baseline
# measured in the same run, and its goals; this script then prints a summary
# of goals met and missed, with each benchmark's lines that name a goal.
#
# Exit status, as each benchmark's own: 0 every goal met, 2 a goal missed
# (and nothing failed), anything else a benchmark could not run or measure.
set -u
build=${1:?usage: run-all.sh BUILD}
here=$(cd "$(dirname "$0")" && pwd)
logs=$(mktemp -d "${TMPDIR:-/tmp}/kelto-bench.XXXXXX")
trap 'rm -rf "$logs"' EXIT

names=()
statuses=()
run() {
  local name=$1 status
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  status=${PIPESTATUS[0]}
  echo "== $name: exit status $status"
  echo
  names+=("$name")
  statuses+=("$status")
}

for bin in "$build"/bench/*_bench; do
  [ -x "$bin" ] || continue
  [ -x "$here/$(basename "$bin").sh" ] && continue
  run "$(basename "$bin")" "$bin"
done
for script in "$here"/*_bench.sh; do
  [ -x "$script" ] || continue
  run "$(basename "$script")" "$script" "$build"
done
[ ${#names[@]} -gt 0 ] || { echo "run-all.sh: no benchmark in $build/bench (build it first)" >&2; exit 1; }

met=0 missed=0 errors=0
echo "== Summary"
printf '%-28s %-10s %s\n' "benchmark" "result" "goals (as the benchmark printed them)"
for i in "${!names[@]}"; do
  case ${statuses[i]} in
    0) result="met"; met=$((met + 1)) ;;
    2) result="MISSED"; missed=$((missed + 1)) ;;
    *) result="ERROR ${statuses[i]}"; errors=$((errors + 1)) ;;
  esac
  goals=$(grep -i 'goal' "$logs/${names[i]}.log" | sed -e 's/^[[:space:]]*//')
  [ -n "$goals" ] || goals="(no line names a goal)"
  first=1
  while IFS= read -r line; do
    if [ $first -eq 1 ]; then
      printf '%-28s %-10s %s\n' "${names[i]}" "$result" "$line"
      first=0
    else
      printf '%-28s %-10s %s\n' "" "" "$line"
    fi
  done <<<"$goals"
done
echo "${#names[@]} benchmarks: $met met every goal, $missed missed a goal, $errors could not run or measure"
if [ $errors -gt 0 ]; then exit 1; fi
if [ $missed -gt 0 ]; then exit 2; fi
exit 0
