# make run  — install dependencies, build, start the desktop program
# make test — install dependencies, build, run every test
JOBS ?= $(shell nproc)
BUILD ?= build
PRESET ?= default

.PHONY: all deps configure build test run bench clean

all: build

deps:
	./scripts/install-deps

configure:
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake --preset $(PRESET); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

run: deps
	$(MAKE) build
	@if [ -x $(BUILD)/src/cmd/zek/zek ]; then \
	  exec $(BUILD)/src/cmd/zek/zek; \
	else \
	  echo "The desktop program is not part of the build yet: everything else is built in $(BUILD)/ (try $(BUILD)/tools/zekdev/zekdev)."; \
	fi

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
