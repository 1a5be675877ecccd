# The two commands of the README, and the sanitizer runs. Each sets the machine up first
# when needed.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS  ?= $(shell nproc)
# A unit of forty files can take 2.2 GB to compile, and 3.2 GB under the sanitizers, whose tree
# lets the compiler grow its heap further before collecting it (CMakeLists.txt): compile no more
# of them at once than the memory free at the start holds, whatever the number of processors.
jobs_for_memory = $(shell n=$(JOBS); m=$$(awk '/^MemAvailable:/ {print int($$2 / $(1))}' /proc/meminfo); \
                  [ "$$m" -ge 1 ] 2>/dev/null || m=1; echo $$((n < m ? n : m)))
COMPILE_JOBS ?= $(call jobs_for_memory,2500000)
SANITIZE_COMPILE_JOBS ?= $(call jobs_for_memory,3500000)

# Under the sanitizers any report ends the process that met it, and so fails its test. A
# 32 MB quarantine of freed memory per process (instead of 256) keeps eight tests at once
# from spending their time zeroing memory, and still catches a use soon after a free.
# GLib's slice allocator keeps a 2,032-byte cache for each thread that used it, freed as the
# thread ends; a worker ending while the leak check runs at exit had it reported as lost (two
# such reports under heavy load). Taking every slice from malloc instead leaves no per-thread
# cache and lets the leak check see each slice on its own.
SANITIZE_ENV = G_SLICE=always-malloc ORRERIUM_E2E_TIMEOUT_MS=90000 ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:halt_on_error=1:quarantine_size_mb=32 \
               LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitizers/lsan.supp \
               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1

# The programs the browser tests start: Orrerium, the test-only copies of it that talk to a
# test registry, release relay or model hub, the fake hub, and the chaos run's helper.
BROWSER_PROGRAMS = orrerium orrerium_registry_host orrerium_release_host orrerium_devmodel_host orrerium_fake_hub \
                   orrerium_chaos_tool
# A browser test counts as two processors but mostly waits on its page: at least two run
# side by side, even on two cores (three took longer there than two).
BROWSER_JOBS = $(shell n=$(JOBS); echo $$((n < 4 ? 4 : n)))

# `make test` runs every test. `make test TESTS=browser` builds only the programs the browser
# tests start and runs the front end's unit tests and the browser tests.
TESTS ?= all
ifeq ($(TESTS),browser)
BUILD_TARGETS = --target $(BROWSER_PROGRAMS)
CTEST_SELECT = -L 'web|e2e'
CTEST_JOBS = $(BROWSER_JOBS)
else ifeq ($(TESTS),all)
BUILD_TARGETS =
CTEST_SELECT =
CTEST_JOBS = $(JOBS)
else
$(error TESTS is all or browser, not $(TESTS))
endif

.PHONY: run test build bootstrap bench soak fuzz clean sanitize sanitize-build sanitize-browser sanitize-all tsan

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(COMPILE_JOBS) $(BUILD_TARGETS)

run: build
	$(BUILD)/orrerium

# The layout rules of src/ (tools/check-namespaces, tools/check-floors and
# tools/check-file-acts say which), then every test.
test: build
	tools/check-namespaces
	tools/check-floors
	tools/check-file-acts
	cd $(BUILD) && ctest --output-on-failure -j $(CTEST_JOBS) $(CTEST_SELECT)

bench: build
	$(BUILD)/orrerium_bench

# The chaos run of the library with new seeds for SECONDS seconds (`make test` runs the kept
# seeds); a failure prints its seed and the shortest sequence that still fails. At its end it
# says which file-changing commands the program accepted and which crash points it reached,
# and fails while one has none. SOAK_ARGS adds to its arguments (`--keep-going`, `--from N`).
SECONDS ?= 600
SOAK_ARGS ?=
soak: build
	ORRERIUM_BIN=$(BUILD)/orrerium ORRERIUM_CHAOS_TOOL=$(BUILD)/orrerium_chaos_tool tests/chaos/run --seconds $(SECONDS) --coverage $(SOAK_ARGS)

# libFuzzer over the readers written here (clang); each target runs FUZZ_SECONDS from the
# committed seeds, as many at once as there are processors, its findings and grown corpus kept
# under build-fuzz/. Only the targets named are built, and only the readers they call. Not part
# of `test`.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= fuzz_tiff fuzz_psd fuzz_icc fuzz_jpeg fuzz_xmp fuzz_jpeg_xmp fuzz_xmp_summary fuzz_jpeg_quality fuzz_tiff_facts \
  fuzz_tiff_structure fuzz_redact fuzz_undng fuzz_lrfacts fuzz_develop_settings
# clang 14 to 16 cannot compile std::expected with libstdc++ 12; the bootstrap installs 19.
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19
fuzz:
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S tests/fuzz -B build-fuzz -G Ninja
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@mkdir -p build-fuzz/findings; \
	printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(JOBS) -I{} sh -c ' \
	  t={}; seeds=tests/fuzz/seeds/$${t#fuzz_}; corpus=build-fuzz/corpus/$${t#fuzz_}; mkdir -p $$corpus; \
	  build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -artifact_prefix=build-fuzz/findings/$$t- \
	    $$corpus $$seeds > build-fuzz/$$t.log 2>&1; rc=$$?; \
	  echo "== $$t for $(FUZZ_SECONDS) s"; tail -n 3 build-fuzz/$$t.log; [ $$rc -eq 0 ] || exit 255'

# The C++ tests (the program they start included) built with AddressSanitizer, leak
# detection and UndefinedBehaviorSanitizer. `make sanitize-browser` runs the front end's unit
# tests and the browser tests on the same instrumented programs. CI runs both, and builds no
# other tree.
$(SANITIZE_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRERIUM_SANITIZE=address,undefined

sanitize-build: bootstrap $(SANITIZE_BUILD)/build.ninja
	$(SANITIZE_ENV) cmake --build $(SANITIZE_BUILD) -j $(SANITIZE_COMPILE_JOBS) --target orrerium_tests $(BROWSER_PROGRAMS)

# One test more than there are processors: while one waits on its disk, another computes.
sanitize: sanitize-build
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $$(($(JOBS) + 1)) -LE 'web|e2e'

sanitize-browser: sanitize-build
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(BROWSER_JOBS) -L 'web|e2e'

# Both of the above in one ctest run, as CI runs them: a browser test waits on its page most of
# the time (it used half a processor on average), and the C++ tests use the processors meanwhile.
# A resource file keeps each kind to what it had alone: one more C++ test than there are
# processors, and as many browser tests as `sanitize-browser` runs at once (each starts first).
SANITIZE_CPP_SLOTS = $(shell echo $$(($(JOBS) + 1)))
SANITIZE_BROWSER_SLOTS = $(shell echo $$(($(BROWSER_JOBS) / 2)))
sanitize-all: sanitize-build
	printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}], "browsers": [{"id": "0", "slots": %d}]}]}\n' \
	  $(SANITIZE_CPP_SLOTS) $(SANITIZE_BROWSER_SLOTS) > $(SANITIZE_BUILD)/test-resources.json
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure --resource-spec-file test-resources.json \
	  -j $$(($(SANITIZE_CPP_SLOTS) + 2 * $(SANITIZE_BROWSER_SLOTS)))

# The same tests under ThreadSanitizer, on demand. The HTTP library is not instrumented:
# tools/sanitizers/tsan.supp lists its own races, each with its reason.
$(TSAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRERIUM_SANITIZE=thread

tsan: bootstrap $(TSAN_BUILD)/build.ninja
	$(TSAN_ENV) cmake --build $(TSAN_BUILD) -j $(SANITIZE_COMPILE_JOBS) --target orrerium_tests
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -LE 'web|e2e'

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) build-fuzz web/dist
