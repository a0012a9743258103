#!/bin/sh
# manifests_check.sh MODE DIR: manifests_check.mjs under node, or status 77
# (skipped) with the reason when node is missing.
command -v node >/dev/null || { echo "manifests_check: SKIP: node is not installed (make deps-manifests installs it)"; exit 77; }
exec node "$(dirname "$0")/manifests_check.mjs" "$@"
