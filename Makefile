# The two commands of the README. Both set the machine up first when needed.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: run test build bootstrap bench clean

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

clean:
	rm -rf $(BUILD) web/dist
