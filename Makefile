# One entry point for set-up, build and tests; .ci/run calls `make test`.
VENV    := .venv
PY      := $(VENV)/bin/python
BUILD   ?= build/dev
# Compile jobs and test workers: one per core; JOBS=1 runs the tests in one
# plain pytest process. Idle workers take tests from busy ones (worksteal):
# the slow files do not hold up the end of the run.
JOBS    ?= $(shell nproc)

.PHONY: setup build test clean wheel evaluate

setup:
	bash scripts/setup.sh

build: setup
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(BUILD) -G Ninja -DCHAT_INPLACE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(BUILD) -j $(JOBS)

test: build
	$(PY) -m pytest -q $(if $(filter-out 1,$(JOBS)),-n $(JOBS) --dist worksteal) tests

# The main job: an interactive evaluation against the configured endpoint.
# No prerequisite: the script checks that a key is set, builds when needed,
# and checks that the endpoint answers before it asks anything.
evaluate:
	bash scripts/evaluate.sh $(ARGS)

wheel: setup
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf build dist
	find python -name '*.so' -delete
