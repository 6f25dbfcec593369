# The two commands that matter: `make run` and `make test`. Each installs what is missing first.
SHELL := /bin/bash
PRESET ?= release
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps build package run dev run-daemon test test-unit test-web test-conformance test-asan test-tsan test-e2e test-fuzz bench fuzz clean

all: build

deps: build/.deps-stamp node_modules/.package-lock.json

build/.deps-stamp: dev/install-deps.sh
	./dev/install-deps.sh
	@mkdir -p build && touch $@

node_modules/.package-lock.json: package.json package-lock.json
	npm ci --no-audit --no-fund
	@touch $@

build/%/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset $* >/dev/null

build: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS)

# The Debian package, build/release/vorn-browser-admin_<version>_amd64.deb; works on a fresh clone, as the
# build embeds files from node_modules that `deps` installs.
package: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS) --target package

# Only what it runs: the tests and benchmarks are built by `make test` and `make bench`.
run: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS) --target vorn_browser_admin
	./dev/run.sh

# As run, and every change under admin/ rebuilds the daemon and restarts it behind the same URL.
dev: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS) --target vorn_browser_admin
	VORN_DEV_WATCH=1 ./dev/run.sh

run-daemon: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS) --target vorn_browser_admin
	$(BUILD)/admin/vorn_browser_admin

test: deps
	$(MAKE) test-web
	$(MAKE) test-conformance
	$(MAKE) test-unit
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-e2e
	$(MAKE) test-fuzz

test-unit: build/release/build.ninja
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

# The client's pure modules, under Node's own test runner: no build, no browser.
test-web: deps
	node --test tests/web/

# The official MCP conformance suite's client scenarios against the page's MCP client.
test-conformance: deps
	./tests/conformance/run.sh

test-asan: build/asan/build.ninja
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: build/tsan/build.ninja
	cmake --build --preset tsan -j $(JOBS) --target logger_tests
	ctest --preset tsan -j $(JOBS)

test-e2e: build/release/build.ninja
	cmake --build --preset release -j $(JOBS)
	@if ls e2e/*.test.mjs >/dev/null 2>&1; then node --test --test-concurrency=1 e2e/; fi

# A short fuzzing run of each target; `make fuzz` runs them longer.
test-fuzz: deps
	FUZZ_SECONDS=$${FUZZ_SECONDS:-30} JOBS=$(JOBS) ./fuzz/run.sh

fuzz: deps
	JOBS=$(JOBS) ./fuzz/run.sh

bench: PRESET = release
bench: build
	./bench/run-all.sh

clean:
	rm -rf build
