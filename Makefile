# Developer entry points. `make test` and `make demo` work on a fresh Debian 12 machine:
# every target depends on `setup`, which installs only what is missing.

PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build/release
ASAN_BUILD := build/asan
BENCH_BUILD := build/bench

APT_PACKAGES := cmake ninja-build g++ libroaring-dev libtbb-dev nlohmann-json3-dev libxxhash-dev \
	zlib1g-dev libgtest-dev libbenchmark-dev libhnswlib-dev libstemmer-dev libutf8proc-dev
PIP_PACKAGES := nanobind scikit-build-core numpy pytest

CMAKE_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))

.PHONY: setup build test test-cpp test-python asan demo bench bench-data install clean

setup:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		echo "installing Debian packages:$$missing"; \
		SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PYTHON) -c "import nanobind, scikit_build_core, numpy, pytest" 2>/dev/null || \
		$(PYTHON) -m pip install -q $(PIP_PACKAGES)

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

demo: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

# Installs the module into the current Python environment through scikit-build-core.
install: setup
	$(PYTHON) -m pip install .

clean:
	rm -rf build
