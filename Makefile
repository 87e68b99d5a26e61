# The one entry point: installs what is missing, configures and builds in build/, runs things.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# CI treats every warning as an error.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo clean bench bench-configure bench-micro

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTQ580_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Benchmarks build in Release in their own folder; each kind of benchmark is one prerequisite.
BENCH_DIR ?= build-bench
BENCH_ARGS ?=

bench: bench-micro

bench-configure: deps
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DTQ580_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

# The poll cycle of the plug-in beside the bare host calls, with allocations per cycle.
bench-micro: bench-configure
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target tq580_bench
	@$(BENCH_DIR)/bench/tq580_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
