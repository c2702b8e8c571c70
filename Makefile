# make run   - install what is missing, build (Release) and start the program
# make test  - install what is missing, build with ASan+UBSan and run every test
# make bench - build (Release) and run the benchmarks

JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 10

.PHONY: all deps build build-asan run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

# The program alone: no tests and no benchmarks (make bench builds those in the same folder).
build: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIBEX_TESTS=OFF -DQUIBEX_BENCH=OFF
	cmake --build $(REL_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIBEX_SANITIZE=ON -DQUIBEX_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The program opens its window when a display exists; without one (or with QUIBEX_HEADLESS=1)
# it prints the address of its UI on standard error, to be opened in a browser.
run: build
	$(REL_DIR)/quibex-desktop/quibex

# CTest runs the C++ tests, the UI unit tests (vitest) and the end-to-end tests in Debian's
# chromium against the program; the window smoke test runs under its own Xvfb display.
# The fuzzers run first, so that the test runner's summary closes the output.
test: build-asan
	@$(MAKE) --no-print-directory fuzz
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# Each fuzz target runs for a few seconds; clang is needed, and installed by deps.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUIBEX_FUZZ=ON -DQUIBEX_TESTS=OFF -DQUIBEX_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_DIR)/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIBEX_TESTS=OFF -DQUIBEX_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	@set -e; for b in $(REL_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
