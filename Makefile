# Thin wrappers over CMake. `make test` and `make run` work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: setup configure build test test-windows windows-tests bench run clean

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory windows-tests

# The Windows half: built with MinGW-w64 in a tree of its own, its tests run under Wine.
test-windows: setup windows-tests

windows-tests:
	@cmake -S cmake/windows -B $(BUILD)/windows -G Ninja \
	       -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake >/dev/null
	@cmake --build $(BUILD)/windows -j $(JOBS)
	@ctest --test-dir $(BUILD)/windows --output-on-failure -j $(JOBS)

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $$(find $(BUILD) -maxdepth 3 -type f -name '*-bench' -perm -u+x | sort); do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

run: build
	@scripts/run.sh $(BUILD)

clean:
	@rm -rf $(BUILD)
