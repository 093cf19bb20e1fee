# Front door: make, make check, make run. CMake does the work underneath.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

ifeq ($(SANITIZE),1)
BUILD := build-sanitize
CMAKE_FLAGS += -DKESH_SANITIZE=ON
endif

.PHONY: all configure check run bench torture clean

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

torture: all
	@if [ -x $(BUILD)/torture ]; then ./$(BUILD)/torture --long; else echo "no torture test yet"; fi

clean:
	rm -rf build build-sanitize
