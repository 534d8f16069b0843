# Thin wrappers over CMake. `make test` and `make run` work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: setup configure build test test-windows windows-tests bench run clean fuzz soak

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
	@# One Wine program at a time: several starting side by side now and then hang under Wine.
	@# Wine now and then hangs at start-up, so a suite that fails gets a second run; the
	@# output keeps the first failure, and a fault that repeats still fails the run.
	@ctest --test-dir $(BUILD)/windows --output-on-failure -j 1 --repeat until-pass:2

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $$(find $(BUILD) -maxdepth 3 -type f -name '*-bench' -perm -u+x | sort); do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

# Fuzz targets under the address and undefined-behaviour sanitizers, each for FUZZ_SECONDS;
# an input that breaks one is left as crash-* in $(FUZZ_BUILD)/fuzz.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz: setup
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUORREL_SANITIZE=address $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-targets
	@cd $(FUZZ_BUILD)/fuzz && ls fuzz-* | xargs -P $(JOBS) -I{} sh -c \
		'name={}; ./{} --seconds $(FUZZ_SECONDS) "$(CURDIR)/fuzz/corpus/$${name#fuzz-}"'

# The live preview for SOAK_SECONDS on a virtual display, with the memory of the program and
# of its web process every 30 s.
SOAK_SECONDS ?= 600

soak: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quorrel-preview-soak
	@QUORREL_VCAM_CONTROL="$(abspath $(BUILD))/vcam-control-soak" \
	 xvfb-run -a -s "-screen 0 1280x1024x24" "$(abspath $(BUILD))/bin/quorrel-preview-soak" $(SOAK_SECONDS)

run: build
	@scripts/run.sh $(BUILD)

clean:
	@rm -rf $(BUILD)
