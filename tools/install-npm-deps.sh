#!/bin/sh
# install-npm-deps.sh DIR: installs the npm packages that DIR/package-lock.json
# pins into DIR/node_modules (npm ci), unless they are there already. Runs as
# whoever calls it: the packages are the tests' own, not the system's.
set -eu
dir=$1
command -v npm >/dev/null || { echo "npm is missing: install Debian's npm (make deps-manifests)" >&2; exit 1; }
stamp=$dir/node_modules/.package-lock.json
if [ -f "$stamp" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ]; then
  exit 0
fi
echo "Installing the npm packages pinned in $dir/package-lock.json into $dir/node_modules"
npm ci --prefix "$dir" --no-audit --no-fund
