# make run  — install dependencies, build, start the desktop program (ARGS="-seed-sample ...")
# make test — install dependencies, build, run every test
# make style — check the layout and names of the C++ files changed since the base (ZEK_STYLE_BASE=all: every file)
JOBS ?= $(shell nproc)
BUILD ?= build
PRESET ?= default
# ON turns compiler warnings into errors (.ci/run does).
WERROR ?= OFF

.PHONY: all deps configure build test style run bench clean

all: build

deps:
	./scripts/install-deps

configure:
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake --preset $(PRESET) -DZEK_WERROR=$(WERROR); \
	elif ! grep -qx 'ZEK_WERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt; then cmake -S . -B $(BUILD) -DZEK_WERROR=$(WERROR); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

style: build
	./scripts/check-style

run: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target zek
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD)/src/cmd/zek/zek $(ARGS); \
	else \
	  echo "make run: no display; starting zek on a virtual one (xvfb-run)"; \
	  exec xvfb-run -a -s "-screen 0 1600x1000x24" $(BUILD)/src/cmd/zek/zek $(ARGS); \
	fi

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	@for b in bench/*_bench.mjs; do echo "== $$b"; ZEK_BUILD_DIR=$(abspath $(BUILD)) node $$b; done

clean:
	rm -rf $(BUILD)
