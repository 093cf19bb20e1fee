# Front door: make, make check, make run. CMake does the work underneath.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_FLAGS += -DKESH_SANITIZE=ON
endif

.PHONY: all configure check run bench torture fuzz-smoke clean install uninstall

PREFIX ?= /usr/local

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

check: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: all
	@test -x $(BUILD)/keshprobe || { echo "keshprobe is not built yet"; exit 1; }
	./$(BUILD)/keshprobe

bench: all
	@if [ -x bench/run ]; then bench/run $(BUILD); else echo "no benchmarks yet"; fi

# The long kill torture runs and fault sweeps (make check runs short ones),
# and records past the 4 GiB byte offset (skipped without 6 GiB free).
TORTURE_KILLS ?= 10000
torture: all
	KESH_TORTURE_KILLS=$(TORTURE_KILLS) ./$(BUILD)/tests/kill_test
	KESH_LARGE_FILE=1 ./$(BUILD)/tests/large_file_test
	KESH_TORTURE_KILLS=$(TORTURE_KILLS) ./$(BUILD)/tests/twofile_kill_test
	KESH_FAULT_LONG=1 ./$(BUILD)/tests/native_faults_test
	KESH_FAULT_LONG=1 ./$(BUILD)/tests/twofile_faults_test

# A short libFuzzer run of every harness (needs clang and libclang-rt-dev).
FUZZ_SECONDS ?= 60
fuzz-smoke:
	fuzz/smoke $(FUZZ_SECONDS)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	cmake --build $(BUILD) --target uninstall

clean:
	rm -rf build build-sanitize build-fuzz
