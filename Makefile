# Front door: make run, make test, make bench, make fuzz, make build, make package, make image;
# make check-format, make format, make tidy, make check-paths for the habits CI checks.
.PHONY: all deps build arm64 run test debug tsan bench fuzz soak clean package image \
	check-format format tidy check-paths

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 30
SOAK_ROUNDS ?= 1
SOAK_BUILDS ?= asan release

all: build

deps:
	scripts/install-deps

build:
	scripts/install-deps build test bench
	cmake --preset release -DHITHERE_TESTS=ON >/dev/null
	cmake --build --preset release -j $(JOBS)

# Standard output holds nothing but the dumps (make run > dumps.txt): installing
# and building report on standard error, and make echoes no command. Only what
# building the service needs is installed, and only the service is built.
run:
	@scripts/install-deps build >&2
	@cmake --preset release -DHITHERE_TESTS=OFF -DHITHERE_BENCH=OFF >/dev/null
	@cmake --build --preset release -j $(JOBS) --target hithere >&2
	@exec build/release/hithere

# The linux/arm64 release tree build/arm64, cross-built with Debian's cross
# toolchain (the arm64 preset): only what the image, the package and the arm64
# tests take (hithere, hithere-dumps, the package's files, the unit tests).
arm64:
	scripts/install-deps arm64
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64 -j $(JOBS)

# Ends with the list of what was skipped (needs root, namespaces, a writable
# cgroup file system) and why. The integration tests take the arm64 tree too.
test:
	scripts/install-deps test arm64
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	$(MAKE) --no-print-directory arm64
	rm -f build/asan/skipped-tests.txt
	cd build/asan && { ctest --output-on-failure -j $(JOBS); rc=$$?; \
	  if [ -s skipped-tests.txt ]; then echo "Skipped, and why:"; sort skipped-tests.txt; fi; exit $$rc; }

debug:
	scripts/install-deps test
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

tsan:
	scripts/install-deps test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -E e2e

bench: build
	bench/run

fuzz:
	scripts/install-deps fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run $(FUZZ_SECONDS)

# A bounded mixed soak of the asan and the release binaries (SOAK_BUILDS), standard
# output once a file and once a pipe, SOAK_ROUNDS rounds of SOAK_SECONDS of traffic on
# one process each, with its RSS after every round (not part of test). It needs port
# 65500 to itself: unshare -n sh -c 'ip link set lo up; make soak'.
soak:
	scripts/install-deps test
	for b in $(SOAK_BUILDS); do \
	  cmake --preset $$b >/dev/null && cmake --build --preset $$b -j $(JOBS) || exit 1; \
	done
	for b in $(SOAK_BUILDS); do for o in file pipe; do \
	  tests/soak/soak.py --bin build/$$b/hithere --seconds $(SOAK_SECONDS) --rounds $(SOAK_ROUNDS) \
	    --stdout $$o || exit 1; \
	done; done

clean:
	rm -rf build

# Layout by the repository's .clang-format: check-format lists the files it would
# change, format rewrites them.
check-format:
	scripts/install-deps lint
	scripts/check-format

format:
	scripts/install-deps lint
	scripts/check-format --fix

# clang-tidy with the repository's .clang-tidy over src/, from the asan build's
# compile database (configured here when missing; built by make test).
tidy:
	scripts/install-deps lint test
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	JOBS=$(JOBS) scripts/check-tidy build/asan

# No tracked file names a folder of one machine.
check-paths:
	scripts/check-paths

# The Debian packages of the release builds: build/release/hithere_<version>_amd64.deb
# and build/arm64/hithere_<version>_arm64.deb.
package: build arm64
	scripts/install-deps package
	scripts/make-package build/release build/arm64

# The OCI image hithere:<version> of the release builds for linux/amd64 and
# linux/arm64, built with buildah and exported as build/release/hithere-<version>.oci.tar
# (one index of both) and build/release/hithere-<version>.docker.tar.
image: build arm64
	scripts/install-deps image
	scripts/make-image --arm64 build/arm64 build/release
