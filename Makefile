# Trevolo: `make run` builds and starts the service, `make test` builds and runs every test.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
TSAN_DIR ?= build-tsan
INSTALL_BUILD_DIR ?= build-install
DEB_DIR ?= build-deb
UNIT_DIR ?=
LINT_DIR ?= build-lint
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build run test test-sanitize install clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds only the service, not the tests, benchmarks and tools that `build` makes as well.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target trevolo
	./$(BUILD_DIR)/trevolo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole service without a Garmin account: a stand-in remote service, a sync, the API's answers.
# The build talks on standard error, so that standard output is the demo's alone (`make demo |
# head -3`); exec hands make's SIGTERM to the demo itself, which then stops everything it started.
.PHONY: demo
demo:
	@$(MAKE) --no-print-directory build >&2
	@BUILD_DIR=$(BUILD_DIR) exec scripts/demo

# AddressSanitizer + UndefinedBehaviorSanitizer build of everything, in its own folder, with clang.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DTREVOLO_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Formatting and lint: clang-format --dry-run -Werror over src, tests, testing, tools, bench and
# fuzz (the generated src/fit/profile_table.cpp excepted), then clang-tidy with the committed
# .clang-tidy over src/, from the compile commands of a clang configuration in LINT_DIR.
.PHONY: lint
lint: deps
	JOBS=$(JOBS) scripts/lint $(LINT_DIR)

# ThreadSanitizer (clang) build, in its own folder, of the test executables whose tests run
# threads: the store's pool and concurrent writers, the remote client and its transport against
# the fake service, overlapping syncs, the HTTP server, the web handlers, the app and the
# scheduler, the records keeper, the importer's read-ahead. Their tests carry the ctest label tsan (set in each folder's
# CMakeLists.txt), and the pass runs every test with that label. Any report fails the run;
# tests/tsan.supp holds the suppressions, each with its reason.
TSAN_TARGETS = store_test garmin_test sync_test http_test web_handlers_test app_test records_test \
  importer_test
.PHONY: test-tsan
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DTREVOLO_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure --no-tests=error -j $(JOBS) -L tsan

# The libFuzzer targets (clang, with ASan and UBSan) built in their own folder, each run for a
# fixed number of inputs from its seeds (about a minute in all).
.PHONY: fuzz-smoke
fuzz-smoke: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DTREVOLO_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	ctest --test-dir $(FUZZ_DIR) --output-on-failure -R 'fuzz.*_smoke' -j $(JOBS)

# Installs the service, trevolo-fit, trevolo-import, the systemd unit and the docs under PREFIX
# (default /usr/local), below DESTDIR when it is set. PREFIX goes into the configuration too:
# the systemd unit names PREFIX/bin/trevolo. The unit goes to PREFIX/lib/systemd/system, or to UNIT_DIR when it is set
# (UNIT_DIR=/etc/systemd/system for a PREFIX that systemd does not search); nothing is written
# outside DESTDIR/PREFIX otherwise.
# Needs only what building and running the service take (no test or benchmark packages): it
# builds in a folder of its own, without the tests and benchmarks.
install:
	@scripts/install-deps --build --runtime
	cmake -S . -B $(INSTALL_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTREVOLO_TESTS=OFF -DTREVOLO_BENCH=OFF \
	  -DTREVOLO_SYSTEMD_UNIT_DIR=$(UNIT_DIR)
	cmake --build $(INSTALL_BUILD_DIR) -j $(JOBS) --target trevolo trevolo-fit trevolo-import \
	  trevolo-session
	cmake --install $(INSTALL_BUILD_DIR)

# The Debian package: DEB_DIR/trevolo_VERSION_ARCH.deb (default build-deb/), with the programs,
# the systemd unit, /etc/trevolo/trevolo.env (a conffile) and the scripts that make the system
# user trevolo and /var/lib/trevolo. Install it with: sudo apt-get install ./build-deb/trevolo_*.deb
.PHONY: deb
deb:
	@scripts/install-deps --build --runtime --package
	cmake -S . -B $(DEB_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DTREVOLO_TESTS=OFF -DTREVOLO_BENCH=OFF -DTREVOLO_DEB=ON
	cmake --build $(DEB_DIR) -j $(JOBS)
	cd $(DEB_DIR) && cpack -G DEB
	@ls $(DEB_DIR)/trevolo_*.deb

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(TSAN_DIR) $(LINT_DIR) $(INSTALL_BUILD_DIR) $(DEB_DIR)
