# Set-up in two commands:
#   make run    install what is missing, build, start the server on conf/server.yml
#   make test   install what is missing, build, run every test
PRESET ?= release

.PHONY: deps build run test test-asan test-tsan bench clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

run: build
	cd build/bin && ./qorm-server

test: build
	ctest --preset $(PRESET)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

test-tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

clean:
	rm -rf build build-asan build-tsan
