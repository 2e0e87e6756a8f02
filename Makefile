# The two commands a newcomer runs: `make demo` and `make test`. Both install
# what is missing (system packages, the venv, Python packages) and build.
BUILD   ?= build
VENV    ?= .venv
PY      := $(VENV)/bin/python
JOBS    ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: setup build demo test layering test-core test-python sanitize fuzz bench bench-setup clean

setup:
	@scripts/setup.sh

$(BUILD)/build.ninja: | setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) $(CMAKE_ARGS) >/dev/null

build: setup $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) > $(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }

demo: build
	@PYTHONPATH=$(BUILD) $(PY) examples/quickstart.py

test-core: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-python: build
	@PYTHONPATH=$(BUILD) $(PY) -m pytest -q tests/python

# Every #include under src/ runs downwards through the folder layers.
layering:
	@python3 scripts/check_layering.py

test: layering test-core test-python

# The core and its tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVID_SANITIZE=ON \
	  -DMORVID_BUILD_PYTHON=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# libFuzzer targets of the storage core (clang-16 with libc++, ASan/UBSan);
# not part of `make test`. FUZZ_SECONDS sets the run time of each target.
fuzz:
	@fuzz/run.sh

# Benchmarks against SQLite, NetworkX, igraph, Kùzu and NumPy (bench/); never
# part of `make test`. BENCH_ARGS is passed to every script (e.g. --quick);
# BENCH picks the scripts. Figures go to bench/results/*.json.
BENCH ?= graph_ops durability storage vectors calls
BENCH_ARGS ?=

bench-setup: setup
	@[ -f $(VENV)/.bench-stamp ] && [ $(VENV)/.bench-stamp -nt requirements-bench.txt ] || { \
	  sed 's/#.*//' requirements-bench.txt | while read -r pkg; do \
	    [ -z "$$pkg" ] || $(PY) -m pip install -q --disable-pip-version-check "$$pkg" \
	      || echo "bench: $$pkg did not install; its rows are left out"; \
	  done; touch $(VENV)/.bench-stamp; }

bench: build bench-setup
	@for b in $(BENCH); do PYTHONPATH=$(BUILD) $(PY) bench/$$b.py $(BENCH_ARGS) || exit 1; done

clean:
	rm -rf $(BUILD) build-asan
