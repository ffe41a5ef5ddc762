# The whole set-up: `make run` and `make test`. Everything else is a detail.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
DEPS_STAMP := build/.deps-installed

.PHONY: run test bench fuzz fuzz-run lint deps build-release build-test clean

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

build-test: deps
	$(CMAKE) -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIRELOFT_SANITIZE=ON -DVIRELOFT_WERROR=ON
	$(CMAKE) --build build/test -j $(JOBS)

# Clang's lock analysis over every library (no tests): a data access without
# the lock its annotation names fails the build.
lint: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIRELOFT_TESTS=OFF \
	  -DVIRELOFT_WERROR=ON -DVIRELOFT_THREAD_SAFETY=ON
	$(CMAKE) --build build/lint -j $(JOBS)

test: build-test lint
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRELOFT_TESTS=OFF -DVIRELOFT_BENCH=ON
	$(CMAKE) --build build/bench -j $(JOBS)
	@echo "benchmarks are in build/bench/bench/"

fuzz: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRELOFT_TESTS=OFF -DVIRELOFT_FUZZ=ON
	$(CMAKE) --build build/fuzz -j $(JOBS)
	@echo "fuzz targets are in build/fuzz/tests/fuzz/"

# Every fuzz target for a fixed time on its seed corpus.
FUZZ_SECONDS ?= 20
fuzz-run: fuzz
	scripts/run-fuzzers $(FUZZ_SECONDS)

clean:
	rm -rf build run
