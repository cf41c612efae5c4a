# Two commands do everything on a fresh Debian 12 machine as root: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-sanitize bench clean

setup:
	./scripts/setup-debian.sh
	@# a changed lock file since the last install means a fresh install
	@if [ -f ui/package-lock.json ] && ! cmp -s ui/package-lock.json ui/node_modules/.installed-lock.json; then \
	  cd ui && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json; fi

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quillora

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The unit and integration suites under ASan + UBSan, and the concurrent parts under TSan.
test-sanitize: setup
	JOBS=$(JOBS) ./scripts/test-sanitize.sh

bench: build
	./bench/run

clean:
	rm -rf $(BUILD) build-asan build-tsan
