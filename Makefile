# The README's commands. Every target configures its own build directory.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# $(call configure,<build dir>,<cmake arguments>): configures <build dir> when
# it has no build system yet or when its arguments (CMAKE_FLAGS included)
# differ from those of its last configure, which the file
# <build dir>/orvane-configure-args keeps. Otherwise the build tool alone
# configures again, when a CMakeLists.txt changed: a configure of the whole
# tree takes about twenty seconds, which every `make run` paid.
configure = @if [ ! -f $(1)/build.ninja ] || \
	  [ "$$(cat $(1)/orvane-configure-args 2>/dev/null)" != '$(subst ','\'',$(strip $(2) $(CMAKE_FLAGS)))' ]; then \
	  rm -f $(1)/orvane-configure-args; \
	  echo 'cmake -S . -B $(1) -G Ninja $(subst ','\'',$(strip $(2) $(CMAKE_FLAGS)))'; \
	  cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS) && \
	  printf '%s\n' '$(subst ','\'',$(strip $(2) $(CMAKE_FLAGS)))' > $(1)/orvane-configure-args; \
	fi

.PHONY: test build run bench bench-smoke asan fuzz format deps tidy

deps:
	bash scripts/install-deps.sh

build: deps
	$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	cmake --build build -j $(JOBS)

# The server on its defaults, from a fresh checkout: the packages, then only
# the server program, started with no options (RUN_ARGS appended). A port
# that is taken ends the start with status 2; the hint says how to move it.
RUN_ARGS ?=
run:
	bash scripts/install-deps.sh --run
	$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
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
	$(call configure,build-bench,-DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON)
	cmake --build build-bench --target benchmarks -j $(JOBS)
	bash scripts/run-benchmarks.sh build-bench/bench

# Every benchmark once at the shortest time (scripts/run-benchmarks.sh
# --smoke): fails on a crash, an abort, a benchmark's failed check or a pair
# left without its partner, and judges no ratio. It runs the binaries of the
# tests' build, which `make test` has built already, so that it costs no
# second build of the tree.
bench-smoke:
	bash scripts/install-deps.sh --bench
	$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	cmake --build build --target benchmarks -j $(JOBS)
	bash scripts/run-benchmarks.sh --smoke build/bench

# The tests under the sanitizers: what ctest runs and nothing else (no
# benchmarks), over shared libraries of ours (ORVANE_SHARED_LIBS, on with
# ORVANE_SANITIZE).
asan: deps
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BENCH=OFF)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets of fuzz/, built with clang-14 over our instrumented
# libraries; each runs FUZZ_SECONDS on its corpus (FUZZ_TARGETS: a subset).
FUZZ_SECONDS ?= 60
fuzz: deps
	$(call configure,build-fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DORVANE_FUZZ=ON -DORVANE_BENCH=OFF)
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
