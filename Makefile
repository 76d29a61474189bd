# Set-up in two commands:
#   make run    install what is missing, build, start the server on conf/server.yml
#   make test   install what is missing, build, run every test
PRESET ?= release

.PHONY: deps build run test test-asan test-tsan fuzz bench clean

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

# The libFuzzer targets (clang, ASan+UBSan), each run FUZZ_SECONDS on its corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz
