# Wraps CMake: `make run` starts Larkspan, `make test` runs every suite, `make bench` the benchmarks.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
# Seconds per fuzz target: `make fuzz` runs each this long, `make test` briefly.
FUZZ_SECONDS ?= 60

.PHONY: all deps deps-build js build run test test-unit test-asan test-fuzz bench fuzz fuzz-run tsan clean

all: build

deps:
	./scripts/install-deps.sh

deps-build:
	./scripts/install-deps.sh --build-only

js: deps
	cd tests/js && npm ci --no-audit --no-fund

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps-build build
	./$(BUILD)/larkspan

test: deps js build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900
	$(MAKE) test-asan
	$(MAKE) test-fuzz

# The unit suites again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake -S . -B $(BUILD)-asan -G Ninja -DLARKSPAN_SANITIZE=ON -DLARKSPAN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) --timeout 900 -L unit
	# The program itself under faults, load and hostile peers (a few minutes).
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) --timeout 900 -R '^(Faults|FaultsDisk|Load|Security)\.'

tsan: deps js
	cmake -S . -B $(BUILD)-tsan -G Ninja -DLARKSPAN_TSAN=ON -DLARKSPAN_BENCH=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -L concurrency

bench: deps js build
	./scripts/bench.sh $(BUILD)

fuzz: deps fuzz-run

fuzz-run:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD)-fuzz -G Ninja -DLARKSPAN_FUZZ=ON -DLARKSPAN_TESTS=OFF -DLARKSPAN_BENCH=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	./scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# Every fuzz target for a few seconds over its seeds, so decoders that crash fail the build.
test-fuzz:
	$(MAKE) fuzz-run FUZZ_SECONDS=10

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
