# Front door: make run, make test, make bench, make fuzz, make build, make package, make image.
.PHONY: all deps build run test debug tsan bench fuzz soak clean package image

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 30
SOAK_ROUNDS ?= 1
SOAK_BUILDS ?= asan release

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# Standard output holds nothing but the dumps (make run > dumps.txt): installing
# and building report on standard error, and make echoes no command.
run:
	@scripts/install-deps >&2
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) >&2
	@exec build/release/hithere

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

debug: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -E e2e

bench: build
	bench/run

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run $(FUZZ_SECONDS)

# A bounded mixed soak of the asan and the release binaries (SOAK_BUILDS), standard
# output once a file and once a pipe, SOAK_ROUNDS rounds of SOAK_SECONDS of traffic on
# one process each, with its RSS after every round (not part of test). It needs port
# 65500 to itself: unshare -n sh -c 'ip link set lo up; make soak'.
soak: deps
	for b in $(SOAK_BUILDS); do \
	  cmake --preset $$b >/dev/null && cmake --build --preset $$b -j $(JOBS) || exit 1; \
	done
	for b in $(SOAK_BUILDS); do for o in file pipe; do \
	  tests/soak/soak.py --bin build/$$b/hithere --seconds $(SOAK_SECONDS) --rounds $(SOAK_ROUNDS) \
	    --stdout $$o || exit 1; \
	done; done

clean:
	rm -rf build

# The Debian package of the release build: build/release/hithere_<version>_amd64.deb.
package: build
	scripts/make-package build/release

# The OCI image hithere:<version> of the release build, built with buildah and
# exported as build/release/hithere-<version>.oci.tar.
image: build
	scripts/make-image build/release
