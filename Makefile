# The user's entry: `make run` and `make test` do all the set-up themselves.
PRESET   ?= dev
BUILD    := build/$(PRESET)
ROOTFS   := $(BUILD)/rootfs
VOLUME   := var/data
FUZZ_SECONDS ?= 60
IMAGE    ?= kelto:latest
ENGINE   ?= $(shell command -v podman 2>/dev/null || command -v docker 2>/dev/null)

# Debian packages the build, the tests and `make run` need.
DEB_PACKAGES := g++ cmake ninja-build make pkg-config libboost1.81-dev zlib1g-dev libgtest-dev \
                bubblewrap curl gzip iproute2
# What the benchmarks compare against, and the fuzzers' compiler.
BENCH_PACKAGES := wrk nginx-light
FUZZ_PACKAGES := clang libclang-rt-14-dev

.PHONY: deps build run test test-sanitizers bench fuzz image clean

deps:
	@./tools/install-deps.sh $(DEB_PACKAGES)

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	@mkdir -p $(VOLUME)
	@echo "Volume: $(VOLUME) (delete var/ for a fresh one). Serving on localhost:8080; Ctrl-C ends it."
	./tools/run-sandbox.sh $(ROOTFS) $(VOLUME)

test: build
	ctest --preset $(PRESET)

# The whole suite again under AddressSanitizer+UndefinedBehaviorSanitizer and
# under ThreadSanitizer.
test-sanitizers: deps
	cmake --preset asan && cmake --build --preset asan && ctest --preset asan
	cmake --preset tsan && cmake --build --preset tsan && ctest --preset tsan

bench: build
	@./tools/install-deps.sh $(BENCH_PACKAGES)
	./bench/run-all.sh $(BUILD)

fuzz: deps
	@./tools/install-deps.sh $(FUZZ_PACKAGES)
	cmake --preset fuzz && cmake --build --preset fuzz
	./fuzz/run-all.sh build/fuzz $(FUZZ_SECONDS)

image: build
	@test -n "$(ENGINE)" || { echo "make image: neither podman nor docker is installed" >&2; exit 1; }
	$(ENGINE) build -f packaging/Containerfile -t $(IMAGE) $(ROOTFS)

clean:
	rm -rf build
