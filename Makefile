# The one entry point: installs what is missing, configures and builds in build/, runs things.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# CI treats every warning as an error.
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=
# The install prefix; the Debian packages are made for /usr.
PREFIX ?= /usr
# The build's own sub-makes need not announce every folder they enter.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test package demo soak clean asan fuzz bench bench-configure bench-micro bench-e2e bench-web bench-page bench-history

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTQ580_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Debian packages tq580-plugin and smdhost, in $(BUILD_DIR)/packages.
package: build
	@cmake --build $(BUILD_DIR) --target package

# Two tq580 units on smdhost's built-in simulator: records, the plug-in's own lines and alarms (a
# threshold held by its hysteresis), the second unit silent for two polls (offline, its unit-down
# alarm, and back), a threshold key it does not check, and the status page with its plots while it
# runs (its history is kept in the build folder). Only what it runs is built: the plug-in and
# smdhost, which holds the page. The page's address, the demo's http.listen, comes first.
DEMO_CYCLES ?= 40
DEMO_CONFIG = examples/demo.json

demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target smdhost tq580
	@echo "demo: status page at http://$$(sed -n 's/.*"listen": *"\([^"]*\)".*/\1/p' $(DEMO_CONFIG))/" >&2
	@echo "demo: two simulated tq580 units, $(DEMO_CYCLES) polls 600 ms apart (about $$(( $(DEMO_CYCLES) * 6 / 10 )) s)" >&2
	@$(BUILD_DIR)/smdhost --config $(DEMO_CONFIG) --cycles $(DEMO_CYCLES) --history $(BUILD_DIR)/demo-history.sqlite

# The long soak: smdhost polls SOAK_POLLS times under a fault script, checked cycle by cycle, and
# prints what it took (polls, records, history rows, peak memory, descriptors, time). make test
# runs a short one.
SOAK_POLLS ?= 100000

soak: build
	@SOAK_POLLS=$(SOAK_POLLS) $(BUILD_DIR)/tests/soak/soak_tests

# Benchmarks build in Release in their own folder; each kind of benchmark is one prerequisite.
BENCH_DIR ?= build-bench
BENCH_ARGS ?=
BENCH_E2E_ARGS ?=
BENCH_WEB_ARGS ?=
BENCH_PAGE_ARGS ?=

bench: bench-micro bench-e2e bench-web bench-page bench-history

bench-configure: deps
	@cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DTQ580_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

# The poll cycle of the plug-in beside the bare host calls, with allocations per cycle.
bench-micro: bench-configure
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target tq580_bench
	@$(BENCH_DIR)/bench/tq580_bench $(BENCH_ARGS)

# smdhost and a bare libmodbus loop on one simulated pty, unpaced and paced to 4800 baud (CPU and
# the line thread's wake-ups a poll), smdhost with 1,000 simulated units on 50 lines with and
# without history against one unit, those 1,000 with history with and without publishing to a
# Mosquitto broker it starts, and collectd's modbus plug-in on the same pty as a peer; then the
# targets the run is held to.
bench-e2e: bench-configure
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target tq580_e2e_bench
	@$(BENCH_DIR)/bench/tq580_e2e_bench $(BENCH_E2E_ARGS)

# 1,000 units on 50 lines with and without the web server under a client of status and metrics.
bench-web: bench-configure
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target tq580_web_bench
	@$(BENCH_DIR)/bench/tq580_web_bench $(BENCH_WEB_ARGS)

# The status page at 200 units in a headless Chromium: plots drawn, bytes moved, elements.
bench-page: bench-configure
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target tq580_page_bench
	@$(BENCH_DIR)/bench/tq580_page_bench $(BENCH_PAGE_ARGS)
# /api/history of a year of one unit from the hourly rollups, against an hour from raw records.
bench-history: bench-configure
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target tq580_history_bench
	@$(BENCH_DIR)/bench/tq580_history_bench

# Every test again with everything, the plug-in module included, built under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails. Leak checking stays on: a leak in the plug-in is a
# leak in the monitoring host. (A leak that the lifetime test reports inside the unloaded tq580.so
# gets readable frames with TQ580_LIFETIME_KEEP_LOADED=1.)
ASAN_DIR ?= build-asan
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

asan: deps
	@cmake -S . -B $(ASAN_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTQ580_SANITIZE=ON -DTQ580_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The libFuzzer targets, FUZZ_SECONDS each; fails on any finding (fuzz/run-fuzzers).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTQ580_FUZZ=ON -DTQ580_TESTS=OFF -DTQ580_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@fuzz/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
