# The user's entry: `make run` and `make test` do all the set-up themselves.
PRESET   ?= dev
BUILD    := build/$(PRESET)
ROOTFS   := $(BUILD)/rootfs
VOLUME   := var/data
FUZZ_SECONDS ?= 60
IMAGE    ?= kelto:latest
ENGINE   ?= podman
# What the image says of itself: its labels and /rel/VERSION.
VERSION  ?= $(shell ./tools/version.sh)
REVISION ?= $(shell git rev-parse HEAD 2>/dev/null || echo unknown)
# The clone's origin, without any user name or token in it.
SOURCE   ?= $(or $(shell git config --get remote.origin.url 2>/dev/null | sed -e 's|//[^/@]*@|//|'),unknown)

# Debian packages the build, the tests and `make run` need: the tool chain
# and libraries, tzdata and binutils for the container root (time zones,
# stripping), bubblewrap for the sandbox, netbase for /etc/services.
DEB_PACKAGES := git make g++ binutils cmake ninja-build pkg-config libboost1.81-dev zlib1g-dev \
                libgtest-dev tzdata bubblewrap curl gzip iproute2 netbase
# The container engine of `make image` and of the image test: podman with
# runc, netavark and iptables for a published port, slirp4netns for the
# test's own user-space network.
IMAGE_PACKAGES := podman runc netavark iptables slirp4netns
# The check of the Kubernetes manifests (its own npm packages are pinned in
# tests/kubernetes/package-lock.json); not installed where node and npm are
# there already, from whatever source.
MANIFEST_PACKAGES := nodejs npm
# What the benchmarks compare against, and the fuzzers' compiler.
BENCH_PACKAGES := wrk nginx-light
FUZZ_PACKAGES := clang libclang-rt-14-dev

.PHONY: deps deps-image deps-manifests build run test test-busy test-sanitizers soak bench fuzz image clean

deps:
	@./tools/install-deps.sh $(DEB_PACKAGES)

deps-image:
	@./tools/install-deps.sh $(IMAGE_PACKAGES)

deps-manifests:
	@{ command -v node && command -v npm; } >/dev/null || ./tools/install-deps.sh $(MANIFEST_PACKAGES)
	@./tools/install-npm-deps.sh tests/kubernetes

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	@mkdir -p $(VOLUME)
	@echo "Volume: $(VOLUME) (delete var/ for a fresh one). Serving on localhost:8080; Ctrl-C ends it."
	./tools/run-sandbox.sh $(ROOTFS) $(VOLUME)

test: build deps-image deps-manifests
	ctest --preset $(PRESET)

# The suite as on a busy 2-CPU machine (tools/test-busy.sh tells how).
test-busy: build deps-image deps-manifests
	./tools/test-busy.sh $(BUILD) ctest --preset $(PRESET)

# The whole suite again under AddressSanitizer+UndefinedBehaviorSanitizer and
# under ThreadSanitizer.
test-sanitizers: deps
	cmake --preset asan && cmake --build --preset asan && ctest --preset asan
	cmake --preset tsan && cmake --build --preset tsan && ctest --preset tsan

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

# Only the container root is built (the launcher, the placeholder and the
# packaged files), not the tests or the benchmarks.
image: deps deps-image
	cmake --preset $(PRESET)
	KELTO_VERSION='$(VERSION)' cmake --build --preset $(PRESET) --target rootfs
	$(ENGINE) build -f packaging/Containerfile -t '$(IMAGE)' \
	  --build-arg VERSION='$(VERSION)' --build-arg REVISION='$(REVISION)' \
	  --build-arg SOURCE='$(SOURCE)' $(ROOTFS)
	@echo "Built $(IMAGE), version $(VERSION); debug information in $(BUILD)/debug/"

clean:
	rm -rf build
