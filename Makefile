# Entry points for people and CI. Everything builds with CMake and Ninja under build*/.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# Debian packages the build, the tests and the demo need; installed only when missing.
DEB_PACKAGES := cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev \
                libbenchmark-dev libhttp-parser-dev libcrypt-dev libxml2-utils clang-format curl \
                libcurl4-openssl-dev

.PHONY: all deps build test install deb demo demo-kill demo-start demo-status asan tsan fuzz fuzz-build bench soak faults format format-check tidy clean

all: build

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing missing packages:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

# heliod's source folder, for the whole-stack tests that also run in that NSAPI server; unset,
# it is ../shared/heliod beside the repository. Its build is kept in build/heliod/.
HELIOD_DIR ?=

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps build/build.ninja
	$(if $(HELIOD_DIR),cmake build -DTARNEL_HELIOD_DIR="$(abspath $(HELIOD_DIR))" >/dev/null)
	cmake --build build -j $(JOBS)

# ctest lists a skipped test without its reason; the heliod cases' reason is printed after.
test: build
	@cd build && ctest --output-on-failure -j $(JOBS); rc=$$?; \
	state=$$(head -n1 heliod/state 2>/dev/null); \
	[ "$$state" = ready ] || echo "whole-stack tests in heliod: $${state:-no state in build/heliod}"; \
	exit $$rc

# Sanitizer suites, each in its own build folder, built with clang: light optimisation and
# line tables only, which keeps stack traces useful and the builds quick.
SANITIZE_FLAGS := -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SANITIZE_FLAGS) -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTARNEL_SANITIZE=address -DTARNEL_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SANITIZE_FLAGS) -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTARNEL_SANITIZE=thread -DTARNEL_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

fuzz-build: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTARNEL_SANITIZE=address -DTARNEL_FUZZ=ON -DTARNEL_TESTS=OFF -DTARNEL_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

# FUZZ_SECONDS per target (a campaign: 10 minutes each), FUZZ_JOBS targets at a time
# (default one per core); CI uses a short run. Crash inputs go to build-fuzz/findings/.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) bench/fuzz-campaign

bench: build
	@if [ -x bench/run ]; then bench/run; else echo "no benchmarks yet"; fi

soak: build
	@if [ -x tests/soak/run ]; then tests/soak/run; else echo "no soak test yet"; fi

# Network fault matrix across test hosts in network namespaces (root; a few minutes);
# FAULTS_SHORT=1 runs the short matrix that CI runs.
faults: build
	tests/faults/run

# The demo runs until Ctrl-C; NODE=1..3 names the back-end for demo-kill and demo-start, and
# PORT, BASE_PORT and RUN move a second demo beside the first (see conf/demo).
# Installs into PREFIX (default /usr/local); `make deb` builds the Debian package in build/.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

deb: build
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="dpkg-dev fakeroot lintian"
	cd build && cpack -G DEB
	lintian --fail-on error build/tarnel_*.deb

demo: build
	@conf/demo

demo-kill:
	@conf/demo kill $(NODE)

demo-start:
	@conf/demo start $(NODE)

demo-status:
	@conf/demo status

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cc' '*.h' | xargs -r clang-format --dry-run --Werror

# The checks of .clang-tidy over common/, nsapi/ and host/ (TIDY_DIRS), on the plain build's
# compile commands.
TIDY_DIRS ?= common nsapi host
tidy: build/build.ninja
	git ls-files $(addsuffix /*.cc,$(TIDY_DIRS)) | xargs -r -P $(JOBS) -n 4 clang-tidy -p build --quiet

clean:
	rm -rf build build-asan build-tsan build-fuzz
