# The two commands of the README. Both set the machine up first when needed.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: run test build bootstrap bench fuzz clean

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/orrerium

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/orrerium_bench

# libFuzzer over the readers written here (clang); each target runs FUZZ_SECONDS from the
# committed seeds, its findings and grown corpus kept under build-fuzz/. Not part of `test`.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_tiff fuzz_psd fuzz_icc fuzz_jpeg
fuzz:
	CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -G Ninja
	cmake --build build-fuzz -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  seeds=tests/fuzz/seeds/$${t#fuzz_}; corpus=build-fuzz/corpus/$${t#fuzz_}; mkdir -p $$corpus build-fuzz/findings; \
	  echo "== $$t for $(FUZZ_SECONDS) s"; \
	  build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -artifact_prefix=build-fuzz/findings/$$t- \
	    $$corpus $$seeds > build-fuzz/$$t.log 2>&1; rc=$$?; tail -n 3 build-fuzz/$$t.log; [ $$rc -eq 0 ] || exit $$rc; \
	done

clean:
	rm -rf $(BUILD) build-fuzz web/dist
