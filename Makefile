# The whole set-up: `make run` and `make test`. Everything else is a detail.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
DEPS_STAMP := build/.deps-installed

.PHONY: run test bench fuzz fuzz-run lint deps build-release build-test build-clang clean

deps: $(DEPS_STAMP)
$(DEPS_STAMP): scripts/install-deps
	scripts/install-deps
	@mkdir -p build && touch $@

build-release: deps
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRELOFT_TESTS=OFF
	$(CMAKE) --build build/release -j $(JOBS)

run: build-release
	$(CMAKE) --install build/release --prefix $(CURDIR)/run
	cd run && ./vireloft </dev/null

# The sanitizer build for the tests: line tables only (-g1), enough for the
# sanitizers' stack traces at a fifth less compile time; each target's sources
# compiled a batch at a time (unity build), which halves the compile time.
build-test: deps
	$(CMAKE) -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIRELOFT_SANITIZE=ON -DVIRELOFT_WERROR=ON \
	  -DVIRELOFT_UNITY=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
	$(CMAKE) --build build/test -j $(JOBS)

# One clang build serves the lock analysis and the fuzz targets: every
# library is built with -Wthread-safety -Werror (a data access without the
# lock its annotation names fails the build) and with libFuzzer's
# instrumentation, and the fuzz targets link against them. -O1 with line
# tables only, as libFuzzer suggests: a third less compile time than -O2 -g.
CLANG_FLAGS := -O1 -gline-tables-only -DNDEBUG
build-clang: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRELOFT_TESTS=OFF \
	  -DVIRELOFT_WERROR=ON -DVIRELOFT_THREAD_SAFETY=ON -DVIRELOFT_FUZZ=ON -DVIRELOFT_UNITY=ON \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(CLANG_FLAGS)" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(CLANG_FLAGS)"
	$(CMAKE) --build build/clang -j $(JOBS)

lint: build-clang

# CTest runs two entries more than there are cores: several entries mostly
# wait (a service's time-outs, a killed driver's restarts). Then every fuzz
# target of the clang build runs over its seed corpus once.
test: build-test lint
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(shell echo $$(( $(JOBS) + 2 ))) --timeout 600
	scripts/run-fuzzers --replay --jobs $(JOBS)

bench: deps
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELOFT_TESTS=OFF -DVIRELOFT_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)
	@echo "benchmarks are in build/bench/bench/"

fuzz: build-clang
	@echo "fuzz targets are in build/clang/tests/fuzz/"

# Every fuzz target on its seed corpus, as many side by side as there are
# cores, within FUZZ_BUDGET seconds of wall time for the whole run; each
# target gets FUZZ_SECONDS or its share of the budget, the smaller.
FUZZ_SECONDS ?= 20
FUZZ_BUDGET ?= 600
fuzz-run: fuzz
	scripts/run-fuzzers --seconds $(FUZZ_SECONDS) --budget $(FUZZ_BUDGET) --jobs $(JOBS)

clean:
	rm -rf build run
