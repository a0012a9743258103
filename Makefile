# The user's entry: `make run` and `make test` do all the set-up themselves.
PRESET   ?= dev
BUILD    := build/$(PRESET)
ROOTFS   := $(BUILD)/rootfs
VOLUME   := var/data
FUZZ_SECONDS ?= 60
IMAGE    ?= kelto:latest
ENGINE   ?= podman
# The image's platforms: with podman an image index of both, each from a
# container root of its own (this machine's build and the arm64 cross-build);
# Docker's builder here makes no indexes, so with docker this machine's only.
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
PLATFORMS ?= $(if $(filter docker,$(ENGINE)),linux/$(HOST_ARCH),linux/amd64 linux/arm64)
# What the image says of itself: its labels and /rel/VERSION.
VERSION  ?= $(shell ./tools/version.sh)
REVISION ?= $(shell git rev-parse HEAD 2>/dev/null || echo unknown)
# The clone's origin, without any user name or token in it.
SOURCE   ?= $(or $(shell git config --get remote.origin.url 2>/dev/null | sed -e 's|//[^/@]*@|//|'),unknown)

# Debian packages the build, the tests and `make run` need: the tool chain
# and libraries, tzdata and binutils for the container root (time zones,
# stripping), bubblewrap for the sandbox, netbase for /etc/services,
# e2fsprogs for the ext2 log volume of a test, valgrind for the memory check
# of the launcher.
DEB_PACKAGES := git make g++ binutils cmake ninja-build pkg-config libboost1.81-dev zlib1g-dev \
                libgtest-dev tzdata bubblewrap curl gzip iproute2 netbase e2fsprogs valgrind
# The container engines of `make image` and of the image test: podman with
# runc, netavark and iptables for a published port, slirp4netns for the
# test's own user-space network and catatonit for --init; docker.io (its
# daemon started by the test itself) and docker-compose. The arm64 image:
# the cross tool chain and the arm64 libraries (dpkg learns the
# architecture first); qemu-user-static, to run its programs here, comes
# from tools/install-emulator.sh, which needs version 10 or later.
IMAGE_PACKAGES := podman runc netavark iptables slirp4netns catatonit docker.io docker-compose \
                  g++-aarch64-linux-gnu zlib1g-dev:arm64 libboost1.81-dev:arm64 \
                  libgtest-dev:arm64
# The check of the Kubernetes manifests (its own npm packages are pinned in
# tests/kubernetes/package-lock.json and installed by `make test`, as whoever
# runs it); not installed where node and npm are there already, from
# whatever source.
MANIFEST_PACKAGES := $(if $(shell command -v node >/dev/null && command -v npm),,nodejs npm)
# What the benchmarks compare against (tini, dumb-init and s6's s6-log: the
# leanest inits and log writer), and the fuzzers' compiler.
BENCH_PACKAGES := wrk nginx-light tini dumb-init s6
FUZZ_PACKAGES := clang libclang-rt-14-dev
# The arm64 tests run where this machine can run arm64 programs.
ARM64_TESTS = $(if $(filter arm64,$(HOST_ARCH)),,$(shell ./tools/register-emulator.sh --check && echo yes))

.PHONY: deps deps-image deps-manifests deps-test build run test test-busy test-sanitizers soak bench fuzz image clean

deps:
	@./tools/install-deps.sh $(DEB_PACKAGES)

deps-image:
	@./tools/install-deps.sh $(IMAGE_PACKAGES)
	@./tools/install-emulator.sh
	@./tools/register-emulator.sh

deps-manifests:
	@./tools/install-deps.sh $(MANIFEST_PACKAGES)

# Everything `make test` needs, asked for at once: one line to run as root.
deps-test:
	@./tools/install-deps.sh $(DEB_PACKAGES) $(IMAGE_PACKAGES) $(MANIFEST_PACKAGES)
	@./tools/install-emulator.sh
	@./tools/register-emulator.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

# Only the programs and the container root, not the tests. From a terminal
# the sandbox runs as a job of its own (bash -m) that holds the terminal, so that a Ctrl-C
# reaches it alone and not make, which would report it as its own failure;
# the launcher's end by the stop signal (129, 130, 143: a hang-up, Ctrl-C,
# SIGTERM) is the sandbox's ordinary end.
run: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) --target rootfs
	@mkdir -p $(VOLUME)
	@echo "Volume: $(VOLUME) (delete var/ for a fresh one). Serving on localhost:8080; Ctrl-C ends it."
	@if [ -t 0 ]; then bash -mc './tools/run-sandbox.sh "$$0" "$$1"' $(ROOTFS) $(VOLUME); \
	  else ./tools/run-sandbox.sh $(ROOTFS) $(VOLUME); fi; status=$$?; \
	  case $$status in 129|130|143) echo "The launcher stopped (status $$status).";; *) exit $$status;; esac

# This machine's build and, where arm64 programs can run here, the arm64
# cross-build, each with its whole suite; each skipped test's reason is
# printed at the end of its run.
test: deps-test
	./tools/install-npm-deps.sh tests/kubernetes
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)
	./tools/run-tests.sh $(PRESET)
	@if [ -n "$(ARM64_TESTS)" ]; then \
	  set -e; cmake --preset arm64; cmake --build --preset arm64; ./tools/run-tests.sh arm64; \
	else echo "Skipped: the arm64 tests (this machine cannot run arm64 programs; run 'make deps-image' as root)"; fi

# The suite as on a busy 2-CPU machine (tools/test-busy.sh tells how).
test-busy: build deps-test
	./tools/install-npm-deps.sh tests/kubernetes
	./tools/test-busy.sh $(BUILD) ctest --preset $(PRESET)

# The whole suite again under AddressSanitizer+UndefinedBehaviorSanitizer and
# under ThreadSanitizer.
test-sanitizers: deps
	cmake --preset asan && cmake --build --preset asan && ./tools/run-tests.sh asan
	cmake --preset tsan && cmake --build --preset tsan && ./tools/run-tests.sh tsan

# The stop-anywhere test with many more rounds than `make test` runs;
# SOAK_ROUNDS sets how many.
SOAK_ROUNDS ?= 1500
soak: build
	KELTO_STOP_ROUNDS=$(SOAK_ROUNDS) $(BUILD)/tests/stop_anywhere_test

bench: build
	@./tools/install-deps.sh $(BENCH_PACKAGES)
	./bench/run-all.sh $(BUILD)

fuzz: deps
	@./tools/install-deps.sh $(FUZZ_PACKAGES)
	cmake --preset fuzz && cmake --build --preset fuzz
	./fuzz/run-all.sh build/fuzz $(FUZZ_SECONDS)

# Only the container roots are built (the launcher, the placeholder and the
# packaged files), not the tests or the benchmarks.
image: deps deps-image
	@PRESET='$(PRESET)' ./tools/build-image.sh '$(ENGINE)' '$(IMAGE)' '$(VERSION)' '$(REVISION)' '$(SOURCE)' $(PLATFORMS)

clean:
	rm -rf build
