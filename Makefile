# Quick start: `make run` builds and runs the bundled example; `make test`
# builds and runs the whole test suite. Both install what a fresh machine lacks.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE ?= examples/agn.par
RUNDIR ?= run

.PHONY: all setup build run test test-cpp test-python test-sanitize bench clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(RUNDIR)
	@cp $(EXAMPLE) $(RUNDIR)/input.par
	@cd $(RUNDIR) && ../$(BUILD)/velmor --seed 1
	@echo "Results of $(EXAMPLE) are in $(RUNDIR)/ (the *I.vel, *Q.vel, *U.vel and *V.vel files)."

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Python tests run the real executable end to end as well.
test-python: build
	@VELMOR_EXE=$(CURDIR)/$(BUILD)/velmor VELMOR_EXAMPLE=$(CURDIR)/examples/agn.par python/run_tests

test: test-cpp test-python

clean:
	rm -rf $(BUILD) $(RUNDIR)
