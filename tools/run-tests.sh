#!/bin/sh
# run-tests.sh PRESET [CTEST ARGUMENTS...]: ctest with the test preset
# PRESET, then the reason of every skipped test, which ctest itself shows
# only with -V: a GoogleTest's "Skipped" message, a script's "SKIP:" line.
# The exit status is ctest's.
set -u
preset=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/run-tests.XXXXXX")
trap 'rm -f "$out" "$out.status"' EXIT
{ ctest --preset "$preset" "$@"; echo $? >"$out.status"; } | tee "$out"
status=$(cat "$out.status")
log=build/$preset/Testing/Temporary/LastTest.log
skipped=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*\*\*\*Skipped.*/\1/p' "$out")
[ -n "$skipped" ] && [ -f "$log" ] || exit "$status"
echo
echo "Skipped in $preset, with their reasons:"
# In the log each test's output follows "N/M Test: NAME" up to
# "<end of output>".
awk -v names="$skipped" '
  BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
  /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; taking = 0; next }
  !(name in wanted) { next }
  /<end of output>/ { if (reason == "") reason = "(no reason printed)"; print "  " name ": " reason; delete wanted[name]; name = ""; next }
  /: Skipped$/ { taking = 1; next }
  /^\[  SKIPPED \]/ { taking = 0; next }
  taking && NF { reason = reason (reason == "" ? "" : " ") $0; next }
  /SKIP: / { sub(/.*SKIP: /, ""); reason = reason (reason == "" ? "" : " ") $0 }
' "$log"
exit "$status"
