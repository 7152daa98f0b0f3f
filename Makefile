# Quick start: `make run` builds and runs the bundled example; `make test`
# builds and runs the whole test suite. Both install what a fresh machine lacks.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLE ?= examples/agn.par
RUNDIR ?= run
# THREADS=4 make run: the example on four threads (default: all cores).
THREADS ?=
PREFIX ?= /usr/local

.PHONY: all setup build run map test test-cpp test-python test-sanitize format format-check layer-check install fuzz bench clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(RUNDIR)
	@cp $(EXAMPLE) $(RUNDIR)/input.par
	@cd $(RUNDIR) && $(abspath $(BUILD))/velmor --seed 1 $(if $(THREADS),--threads $(THREADS))
	@echo "Results of $(EXAMPLE) are in $(RUNDIR)/ (the *I.vel, *Q.vel, *U.vel and *V.vel files)."

# velmor, velmor-mpi, velmor-plot, velmor-fits into $(PREFIX)/bin and the
# Python package where python3 finds it (PREFIX=$$HOME/.local for a user).
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Maps of the bundled nucleus: a peel-off run with images, drawn by the
# Python side (the figure in the README).
MAPDIR ?= run-map
map: build
	@mkdir -p $(MAPDIR)
	@cp $(EXAMPLE) $(MAPDIR)/input.par
	@cd $(MAPDIR) && $(abspath $(BUILD))/velmor --seed 1 --peel-off --images 101 >/dev/null
	@PYTHONPATH=$(CURDIR)/python MPLBACKEND=Agg /usr/bin/python3 -m velmor.plot \
	    $$(ls $(MAPDIR)/*_images.fits | head -n 1) -o $(MAPDIR)/map.png

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Python tests run the real executable end to end as well.
test-python: build
	@VELMOR_EXE=$(abspath $(BUILD))/velmor VELMOR_EXAMPLE=$(CURDIR)/examples/agn.par python/run_tests

# The C++ suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (which stops at the first report). clang, as
# g++ 12 reports null pointers on thread_local accesses that are not there.
# Open MPI leaks by design at start-up, so its check runs without leak
# detection.
SANITIZE_BUILD ?= build-asan
SANITIZE_ENV = UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
test-sanitize: setup
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -E '^MpiRanks\.'
	@cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0 \
	    ctest --output-on-failure -R '^MpiRanks\.'

# Every tracked C and C++ file as .clang-format lays it out: `make format`
# rewrites them, `make format-check` (part of `make test`) names the files
# that differ and fails.
CLANG_FORMAT ?= clang-format
FORMATTED = git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'
format: setup
	@$(FORMATTED) | xargs -r $(CLANG_FORMAT) -i --style=file:.clang-format

format-check: setup
	@$(FORMATTED) | xargs -r $(CLANG_FORMAT) --dry-run -Werror --style=file:.clang-format \
	    || { echo "Not formatted as .clang-format asks; 'make format' fixes it." >&2; exit 1; }

# The layers of src/ (see README, Building and testing): no include runs up
# the ladder, none closes a circle.
layer-check:
	@/usr/bin/python3 scripts/layers

test: format-check layer-check test-cpp test-python test-sanitize

# The libFuzzer targets for the two readers (clang); fuzz/README.md tells
# how to run them.
FUZZ_BUILD ?= build-fuzz
fuzz: setup
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

bench: setup
	@BUILD=$(abspath $(BUILD)) bench/run

clean:
	rm -rf $(BUILD) $(RUNDIR) $(MAPDIR)
