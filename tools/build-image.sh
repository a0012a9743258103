#!/bin/sh
# build-image.sh ENGINE IMAGE VERSION REVISION SOURCE PLATFORM...
#
# Builds the container image IMAGE with packaging/Containerfile, from the
# container root of each PLATFORM (linux/amd64, linux/arm64): this machine's
# architecture from the build of $PRESET (build/dev/rootfs), arm64 on another
# machine from the cross-build preset "arm64" (build/arm64/rootfs). Only the
# container roots are built, not the tests.
#
# With podman, IMAGE is an OCI image index that holds one image per
# platform, each also tagged IMAGE-ARCH (kelto:latest-amd64); with docker,
# whose builder here makes no image indexes, IMAGE is the image of this
# machine's architecture. What a rebuild replaces is removed, so that no
# untagged image is left behind.
set -eu
engine=$1 image=$2 version=$3 revision=$4 source=$5
shift 5
source_dir=$(cd "$(dirname "$0")/.." && pwd)
host_arch=$(dpkg --print-architecture 2>/dev/null || uname -m)
die() { echo "build-image.sh: $*" >&2; exit 1; }
[ $# -gt 0 ] || die "no platform given (PLATFORMS=linux/amd64 linux/arm64)"

preset_of() {
  case $1 in
    linux/"$host_arch") echo "${PRESET:-dev}" ;;
    linux/arm64) echo arm64 ;;
    *) die "cannot build $1 here: only this machine's linux/$host_arch and linux/arm64" ;;
  esac
}
# An image's name with the architecture added to its tag.
arch_tag() {
  case ${image##*/} in
    *:*) echo "$image-$1" ;;
    *) echo "$image:latest-$1" ;;
  esac
}
# The name under which podman keeps a locally built image: a short name gets
# "localhost/" before it.
stored_name() {
  case $1 in
    */*) case ${1%%/*} in *[.:]* | localhost) echo "$1" && return ;; esac ;;
  esac
  echo "localhost/$1"
}
image_id() { "$engine" image inspect --format '{{.Id}}' "$1" 2>/dev/null || true; }
# Removes the image OLD when a build has replaced it; one still in use by a
# container stays.
remove_replaced() {
  if [ -n "$1" ] && [ "$1" != "$(image_id "$2")" ]; then
    "$engine" rmi "$1" >/dev/null 2>&1 || true
  fi
}

if [ "$engine" = docker ]; then
  [ "$#" -eq 1 ] && [ "$1" = "linux/$host_arch" ] ||
    die "Docker's builder here makes no image indexes and builds for this machine only: PLATFORMS=linux/$host_arch"
fi

for platform in "$@"; do
  preset=$(preset_of "$platform")
  arch=${platform#linux/}
  cmake --preset "$preset" >/dev/null
  KELTO_VERSION=$version cmake --build --preset "$preset" --target rootfs
  rootfs=$source_dir/build/$preset/rootfs
  if [ "$engine" = docker ]; then
    old=$(image_id "$image")
    DOCKER_BUILDKIT=0 docker build -q -f "$source_dir/packaging/Containerfile" -t "$image" \
      --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg SOURCE="$source" \
      "$rootfs" >/dev/null
    remove_replaced "$old" "$image"
    echo "Built $image ($platform), version $version; debug information in build/$preset/debug/"
    exit 0
  fi
  tag=$(arch_tag "$arch")
  old=$(image_id "$tag")
  # Without layers: no intermediate image is kept for the few steps.
  podman build --quiet --layers=false --platform "$platform" -f "$source_dir/packaging/Containerfile" -t "$tag" \
    --build-arg VERSION="$version" --build-arg REVISION="$revision" --build-arg SOURCE="$source" \
    "$rootfs" >/dev/null
  remove_replaced "$old" "$tag"
  echo "Built $tag ($platform), version $version; debug information in build/$preset/debug/"
done

# The index, made anew: one made before would keep the images it held.
if podman manifest exists "$image"; then
  podman manifest rm "$image" >/dev/null
elif podman image exists "$image"; then
  # A plain image of this name, from a build before indexes.
  old=$(image_id "$image")
  podman untag "$image"
  podman rmi "$old" >/dev/null 2>&1 || true
fi
podman manifest create "$image" >/dev/null
for platform in "$@"; do
  podman manifest add "$image" "containers-storage:$(stored_name "$(arch_tag "${platform#linux/}")")" >/dev/null
done
echo "Built the image index $image: $*"
