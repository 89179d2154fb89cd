# Entry points for people and CI.  Each target sets the machine up first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test demo bench clean

setup:
	bash cmake/setup-machine.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# Every test: unit and integration tests, ABI check, sanitizer build,
# valgrind run and the fuzz smoke runs.
test: build
	bash cmake/run-tests.sh $(BUILD)

demo: build
	bash tools/demo.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
