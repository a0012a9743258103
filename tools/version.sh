#!/bin/sh
# version.sh [SOURCE_DIR]: prints the version of the source tree: what
# `git describe --always --dirty` says of it, or "unknown" outside a git
# checkout (an unpacked archive).
dir=${1:-$(dirname "$0")/..}
git -C "$dir" describe --always --dirty 2>/dev/null || echo unknown
