# Entry points for people and CI.  Each target sets the machine up first
# (a no-op when everything is installed).  Everything built lives in
# $(BUILD): the build itself, build/asan, build/fuzz and the logs.
BUILD ?= build
JOBS ?= $(or $(LEDRO_JOBS),$(shell nproc))
# V=1 shows the whole build and test output instead of one line a step.
# (Not VERBOSE: CMake's makefiles turn verbose when that is set at all.)
V ?= 0
export LEDRO_VERBOSE = $(V)

.PHONY: setup build test demo bench deb clean

setup:
	@bash scripts/setup-machine.sh

build: setup
	@bash scripts/build.sh $(BUILD) $(JOBS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Every test: unit and integration tests, format check, the package test,
# sanitizer build, valgrind run and the fuzz smoke runs.
test: build
	@LEDRO_JOBS=$(JOBS) bash scripts/run-tests.sh $(BUILD)

# The demo builds only what it runs: the library, the soft terminal, the
# card-host simulator and ledro-pos (not the tests, fuzzers or benchmark).
DEMO_TARGETS = LedroDll ledro_softterm ledro-hostsim ledro-pos

demo: setup
	@LEDRO_TARGETS="$(DEMO_TARGETS)" bash scripts/build.sh $(BUILD) $(JOBS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@bash tools/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

# The Debian packages, in $(BUILD)/debs.
deb: build
	@bash packaging/build-debs.sh $(BUILD) $(BUILD)/debs

clean:
	rm -rf $(BUILD)
