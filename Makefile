# Developer entry points. `make test` and `make demo` work on a fresh Debian 12 machine:
# every target depends on `setup`, which installs only what is missing.

PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build/release
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
BENCH_BUILD := build/bench

APT_PACKAGES := cmake ninja-build g++ libroaring-dev libtbb-dev nlohmann-json3-dev libxxhash-dev \
	zlib1g-dev libgtest-dev libbenchmark-dev libhnswlib-dev libstemmer-dev libutf8proc-dev
PIP_PACKAGES := nanobind scikit-build-core numpy pytest
# Ray runs the sharded collections of tarndb.ray and their tests; the core module never imports it.
RAY_PIP := ray==2.61.0

# ccache, when installed, only speeds up rebuilds (several work trees share its cache).
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	$(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: setup build test test-cpp test-python asan tsan demo bench bench-data bench-deps bench-deps-quick \
	bench-build bench-scale install clean

setup:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		echo "installing Debian packages:$$missing"; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PYTHON) -c "import nanobind, scikit_build_core, numpy, pytest" 2>/dev/null || \
		$(PYTHON) -m pip install -q $(PIP_PACKAGES)
	@$(PYTHON) -c "import ray" 2>/dev/null || $(PYTHON) -m pip install -q $(RAY_PIP)

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) $(CMAKE_CONFIG)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

# Same tests under AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter itself is not
# instrumented, so the sanitizer runtime (of the compiler that built the module) is preloaded for
# the Python tests, and they first make sure that `import tarndb` finds the instrumented module
# rather than some other build or installed copy.
ASAN_PY_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=$(ASAN_BUILD)/python
asan: setup
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_CONFIG) -DTARN_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	$(ASAN_PY_ENV) $(PYTHON) -c "import os, sys, tarndb; \
		sys.exit(None if os.path.realpath(tarndb.__file__).startswith(os.path.realpath('$(ASAN_BUILD)/python') + os.sep) \
		else 'tarndb was imported from ' + tarndb.__file__ + ', not from $(ASAN_BUILD)/python')"
	$(ASAN_PY_ENV) $(PYTHON) -m pytest -q tests/python

# The C++ tests under ThreadSanitizer. oneTBB's own synchronisation is invisible to it (the
# Debian library is not instrumented), so tsan.supp silences reports inside TBB only. A deeper
# access history lets ThreadSanitizer restore the stack of a write made on a TBB worker, so the
# suppression can see the TBB frames in it.
tsan: setup
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_CONFIG) -DTARN_TSAN=ON -DTARN_BUILD_PYTHON=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 history_size=7 second_deadlock_stack=1 suppressions=$(CURDIR)/tsan.supp" \
		ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

# Benchmarks against peers on real data (bench/README.md). `make bench-data` prepares the data
# sets, `make bench` builds build/bench and runs every bench/bench_*.py; `make bench QUICK=1` runs
# them on a slice of Fashion-MNIST, preparing that set if needed, without torch or chromadb.
# Peers are pinned so that ratios stay comparable between runs. torch is installed alone first so
# pip takes the CPU build; naming it again beside sentence-transformers keeps pip from replacing
# it. all-MiniLM-L6-v2 itself comes from Hugging Face by name, on first use.
BENCH_APT_QUICK := dataset-fashion-mnist
BENCH_APT := $(BENCH_APT_QUICK) linux-doc-6.1
BENCH_PIP_QUICK := tqdm hnswlib==0.8.0 faiss-cpu==1.16.1 usearch==2.26.6 networkx==3.6.1 scipy==1.17.1 \
	tantivy==0.27.0 bm25s==0.3.16 PyStemmer==3.1.0
BENCH_TORCH := torch==2.13.0
BENCH_PIP := sentence-transformers==6.3.0 chromadb==1.5.9

define apt_install
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		echo "installing Debian packages:$$missing"; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

bench-deps-quick: setup
	$(call apt_install,$(BENCH_APT_QUICK))
	@$(PYTHON) -c "import tqdm, hnswlib, faiss, usearch, networkx, scipy, tantivy, bm25s, Stemmer" 2>/dev/null || \
		$(PYTHON) -m pip install -q $(BENCH_PIP_QUICK)

bench-deps: bench-deps-quick
	$(call apt_install,$(BENCH_APT))
	@$(PYTHON) -c "import torch, sentence_transformers, chromadb" 2>/dev/null || { \
		$(PYTHON) -m pip install -q $(BENCH_TORCH) && \
		$(PYTHON) -m pip install -q $(BENCH_TORCH) $(BENCH_PIP); }

bench-data: bench-deps
	nice $(PYTHON) bench/data/prepare.py

# Configured every time: bench/CMakeLists.txt is only picked up by a fresh configure.
bench-build: setup
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_CONFIG) -DTARN_BUILD_BENCH=ON -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_PYTHON=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

ifneq ($(filter-out 0 no false,$(strip $(QUICK))),)
bench: bench-deps-quick bench-build
	$(PYTHON) bench/data/prepare.py --quick
	$(PYTHON) bench/run.py --quick
else
bench: bench-deps bench-build
	$(PYTHON) bench/run.py
endif

# The scale benchmark (bench/scale_bench.py): 1,000,000 x 384 by default, its own target, never
# part of `make bench`. SCALE_ARGS passes flags through, e.g. SCALE_ARGS="--n 200000".
bench-scale: bench-deps-quick bench-build
	PYTHONPATH=$(BENCH_BUILD)/python:bench $(PYTHON) bench/scale_bench.py $(SCALE_ARGS)

# Installs the module into the current Python environment through scikit-build-core.
install: setup
	$(PYTHON) -m pip install .

clean:
	rm -rf build
