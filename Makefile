# The user's entry: `make run` and `make test` do all the set-up themselves.
PRESET   ?= dev
BUILD    := build/$(PRESET)
ROOTFS   := $(BUILD)/rootfs
VOLUME   := var/data

# Debian packages the build, the tests and `make run` need.
DEB_PACKAGES := g++ cmake ninja-build make libboost1.81-dev zlib1g-dev libgtest-dev \
                bubblewrap curl gzip

.PHONY: deps build run test clean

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

clean:
	rm -rf build
