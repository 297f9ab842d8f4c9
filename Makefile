# The README's commands. Every target configures its own build directory.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: test build run bench asan fuzz format deps tidy

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# The server on its defaults, from a fresh checkout: the packages, then only
# the server program, started with no options (RUN_ARGS appended). A port
# that is taken ends the start with status 2; the hint says how to move it.
RUN_ARGS ?=
run:
	bash scripts/install-deps.sh --run
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build --target orvane -j $(JOBS)
	@status=0; build/cmd/orvane/orvane $(RUN_ARGS) || status=$$?; \
	if [ $$status -eq 2 ]; then \
	  echo "make run: the start failed; a taken port moves with QX_LISTEN_PORT, QX_LISTEN_HTTP_PORT," \
	       "QX_MONITORING_PORT or QX_DEBUG_PORT (for example QX_MONITORING_PORT=19090 make run)," \
	       "and the data with QX_MAIN_ROOT" >&2; \
	fi; exit $$status

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 600

bench:
	bash scripts/install-deps.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench --target benchmarks -j $(JOBS)
	bash scripts/run-benchmarks.sh build-bench/bench

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets of fuzz/, built with clang-14 over our instrumented
# libraries; each runs FUZZ_SECONDS on its corpus (FUZZ_TARGETS: a subset).
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DORVANE_FUZZ=ON -DORVANE_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh build-fuzz

format:
	git diff --name-only --diff-filter=ACMR HEAD -- '*.cpp' '*.h' | xargs -r clang-format -i

# Identifier naming (.clang-tidy) over the C++ files changed against the merge
# base with main (committed, uncommitted and untracked); TIDY_ALL=1 checks the
# whole tree, TIDY_FIX=1 applies the fixes. Not part of `make test`.
TIDY_ALL ?=
TIDY_FIX ?=
TIDY_JOBS ?= 4
# TIDY_BASE=REF compares against REF instead (after a merge: TIDY_BASE=HEAD^1).
TIDY_BASE ?=
tidy: deps
	JOBS=$(TIDY_JOBS) bash scripts/tidy.sh $(if $(TIDY_ALL),--all) $(if $(TIDY_FIX),--fix) $(if $(TIDY_BASE),--base $(TIDY_BASE))
