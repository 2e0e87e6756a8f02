# The two commands a newcomer runs: `make demo` and `make test`. Both install
# what is missing (system packages, the venv, Python packages) and build.
#
# Settings (make VAR=value ...):
#   PYTHON      interpreter for a new venv, e.g. PYTHON=/usr/bin/python3 (default:
#               CPython 3.13, else the newest python3.12 or python3.11 found)
#   VENV        the venv's folder (default .venv)
#   BUILD       the build folder (default build)
#   JOBS        parallel jobs (default: the CPUs this process may use, at most
#               one per GiB of available memory; see scripts/jobs.sh)
#   CMAKE_ARGS  extra CMake settings; when they change, the build folder is
#               configured afresh with them
BUILD   ?= build
VENV    ?= .venv
PYTHON  ?=
PY      := $(VENV)/bin/python
ifeq ($(origin JOBS),undefined)
JOBS    := $(shell scripts/jobs.sh)
endif
CMAKE_ARGS ?=

CONFIGURE := cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE=$(abspath $(PY)) $(CMAKE_ARGS)

.PHONY: setup configure build module demo test layering test-core test-python sanitize fuzz bench bench-setup clean

setup:
	@PYTHON='$(PYTHON)' VENV='$(VENV)' scripts/setup.sh

# The configure command last run is kept in the build folder; another one
# (new CMAKE_ARGS, another venv) reconfigures from a fresh cache, so that
# dropped settings are dropped from the build too.
configure: setup | $(BUILD)/
	$(file >$(BUILD)/configure-wanted,$(CONFIGURE))
	@if [ ! -f $(BUILD)/build.ninja ] || ! cmp -s $(BUILD)/configure-wanted $(BUILD)/configure-done; then \
	  fresh=; [ -f $(BUILD)/CMakeCache.txt ] && fresh=--fresh; \
	  echo "build: configuring $(BUILD)"; \
	  $(CONFIGURE) $$fresh > $(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }; \
	  mv $(BUILD)/configure-wanted $(BUILD)/configure-done; \
	fi

$(BUILD)/:
	@mkdir -p $@

# Builds the targets $(1) with Ninja's progress line; silent when they are up
# to date. Then the venv's python imports the module from this build folder.
ninja_build = @scripts/build.sh $(BUILD) $(JOBS) $(1) && scripts/venv_path.sh $(VENV) $(BUILD)

# Everything: the module and the core test suite.
build: configure
	$(call ninja_build,all)

# The module alone, all the demo needs.
module: configure
	$(call ninja_build,_morvid)

demo: module
	@PYTHONPATH=$(BUILD) $(PY) examples/quickstart.py

test-core: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-python: build
	@PYTHONPATH=$(BUILD) $(PY) -m pytest -q tests/python

# Every #include under src/ runs downwards through the folder layers.
layering: setup
	@$(PY) scripts/check_layering.py

test: layering test-core test-python

# The core and its tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVID_SANITIZE=ON \
	  -DMORVID_BUILD_PYTHON=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# libFuzzer targets of fuzz/ (clang-16 with libc++, ASan/UBSan, built in
# build-fuzz/); not part of `make test`, which replays their seeds instead.
# FUZZ_SECONDS sets the run time of each target.
fuzz:
	@SETUP_FUZZ=1 PYTHON='$(PYTHON)' VENV='$(VENV)' scripts/setup.sh
	@fuzz/run.sh

# Benchmarks against SQLite, NetworkX, igraph, Kùzu, NumPy and FAISS (bench/); never
# part of `make test`. BENCH_ARGS is passed to every script (e.g. --quick);
# BENCH picks the scripts. Figures go to bench/results/*.json.
BENCH ?= graph_ops durability storage vectors calls transfer ivf paging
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
