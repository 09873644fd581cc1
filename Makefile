# The two commands of a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# `make test FLOE_WERROR=ON` fails the build on any compiler warning (CI=true does so too).
CMAKE_FLAGS := $(if $(FLOE_WERROR),-DFLOE_WERROR=$(FLOE_WERROR))

.PHONY: setup configure build programs run test package bench demo clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

# scripts/build.sh keeps a piped build's output to a few progress lines
# (warnings and errors pass through); on a terminal Ninja's status line stays.
build: configure
	@bash scripts/build.sh $(BUILD_DIR) $(JOBS)

# Only the two programs (the console assets are compiled into floekeep),
# not the tests and benchmarks.
programs: configure
	@bash scripts/build.sh $(BUILD_DIR) $(JOBS) floekeep floesend

run: programs
	@bash scripts/run.sh $(BUILD_DIR)

# The Debian packages floekeep and floesend, in $(BUILD_DIR)/packages.
package: programs
	@cd $(BUILD_DIR) && cpack -G DEB -B "$$PWD/packages" >/dev/null
	@ls -1 $(BUILD_DIR)/packages/*.deb

# Failed tests with their output, a progress line per quarter and CTest's summary.
test: build
	@bash scripts/test.sh $(BUILD_DIR) $(JOBS)

bench: build
	@bash bench/run.sh $(BUILD_DIR)

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
