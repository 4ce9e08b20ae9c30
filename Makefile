# The commands of the README. `make test` is what CI runs.
JOBS ?= $(shell nproc)
# Most tests wait on sockets and timers rather than compute.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 4 )))
ASAN_DIR := build/asan
REL_DIR := build/release

.PHONY: deps test build demo clean

deps:
	./scripts/install-deps.sh

test: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DFSR_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(TEST_JOBS)

build: deps
	cmake -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release -DFSR_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS)

demo: build
	./scripts/demo.sh $(REL_DIR)

clean:
	rm -rf build

# Not part of `make test`: it builds, generates several GiB under BENCH_DIR and runs for minutes.
.PHONY: bench
bench:
	./bench/run_bench.sh
