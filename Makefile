# Thin front over CMake: `make run` and `make test` do all set-up on a fresh machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# One compiler cache for every clone of the tree, wherever it stands: paths are hashed relative
# to the project root, and the build folder is not hashed.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Precompiled headers: their defines and fresh timestamps must not stop the cache.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# A precompiled header is hashed by the checksum the build writes beside it.
export CCACHE_PCH_EXTSUM := 1
# Hashes of unchanged headers kept between compiles: a cache hit checks hundreds of them.
export CCACHE_INODECACHE := 1

.PHONY: all setup configure build run test bench bench-compass clean format install

all: build

setup:
	@scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

configure: setup $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what it starts (the program with its embedded page, and the service): a fresh clone
# reaches its line without waiting for the tests; `make test` builds everything.
RUN_TARGETS := orvane-uploader orvane-service

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run $(BUILD_DIR)

# Each test registration sets the users' zone itself; the whole run gets it too, so a test added
# without that property still runs where the users are.
test: build
	cd $(BUILD_DIR) && TZ=America/Sao_Paulo ctest --output-on-failure -j $(JOBS)

# For the current user only: ~/.local/bin and the XDG data and config folders.
install: build
	@scripts/install $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) --target benches -j $(JOBS)
	@scripts/bench $(BUILD_DIR)

# The headline ratios alone, in one table (COMPASS_QUICK=1 for small sizes).
bench-compass: build
	cmake --build $(BUILD_DIR) --target benches -j $(JOBS)
	@scripts/bench --compass $(BUILD_DIR)

format:
	find src tests bench service -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
