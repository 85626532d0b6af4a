# The two set-up commands: `make run` and `make test`. Everything else here
# serves them (or the benchmarks, fuzzing and soak, run on demand).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= 2
CMAKE_FLAGS = -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# Debian packages that building and testing need. The sanitizer runtime
# goes with the clang that is installed (libclang-rt-N-dev), so it is
# named only once clang is there.
PACKAGES   = g++ clang cmake make libgtest-dev netbase util-linux \
             iproute2 bsdutils procps groff-base man-db python3 socat netcat-openbsd systemd \
             pkgconf dpkg-dev lintian logrotate libseccomp-dev debootstrap systemd-container \
             libssl-dev openssl
CLANG_RT   = libclang-rt-$$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)-dev
# Tests are built when GoogleTest is found; `make test` insists on them.
TESTS      = AUTO
# Where `make install` puts things (with DESTDIR in front); the unit names
# the program under this prefix, so the build tree is configured with it.
PREFIX    ?= /usr/local
PKG_BUILD ?= build-pkg

.PHONY: all build asan fuzz-build deps collector test run bench fuzz soak install package clean

all: build

# Install whatever is missing (only as root; others get a hint).
NEED = missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing: $$missing"; \
	    (apt-get update -qq || true) && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else echo "missing packages (install as root): $$missing"; fi; \
	fi
deps:
	@$(call NEED,$(PACKAGES))
	@$(call NEED,$(CLANG_RT))

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOTTER_TESTS=$(TESTS) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j$(JOBS)

# The tests again, built by clang with AddressSanitizer and UBSan.
asan:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DJOTTER_TESTS=$(TESTS) \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DJOTTER_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)

# The fuzz targets: clang, libFuzzer, AddressSanitizer and UBSan.
fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DJOTTER_SANITIZE=ON -DJOTTER_FUZZ=ON -DJOTTER_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers

# The collector that the end-to-end tests run as a black box, fetched from
# Debian's archive and unpacked (never installed) into each build tree.
collector:
	@sh tests/collector.sh $(CURDIR)/$(BUILD)/collector
	@sh tests/collector.sh $(CURDIR)/$(ASAN_BUILD)/collector
	@sh tests/tlscollector.sh $(CURDIR)/$(BUILD)/collector
	@sh tests/tlscollector.sh $(CURDIR)/$(ASAN_BUILD)/collector

# No test may leave anything new or changed in the host's /dev (tests use
# device nodes of their own): the non-directory entries of /dev, with their
# types, are noted before the suites and compared after them, whatever the
# suites gave (tests/devcheck.sh).
test: TESTS = ON
test: deps build asan fuzz-build collector
	sh tests/devcheck.sh record $(BUILD)/dev-before.txt
	status=0; \
	{ (cd $(BUILD) && ctest --output-on-failure -j1) && \
	  (cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j1) && \
	  sh fuzz/run.sh ci $(FUZZ_BUILD); } || status=1; \
	sh tests/devcheck.sh compare $(BUILD)/dev-before.txt || status=1; \
	exit $$status

# Each fuzz target for a bounded time (FUZZ_SECONDS, default 60).
fuzz: deps fuzz-build
	sh fuzz/run.sh long $(FUZZ_BUILD)

# A million messages with reloads and rotations interleaved (a few minutes).
soak: build
	cmake --build $(BUILD) --target soak

# The daemon in the foreground on a demo set-up under run/.
RUNDIR = $(CURDIR)/run
run:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOTTER_TESTS=$(TESTS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target jotterd
	@mkdir -p $(RUNDIR)
	@printf '%s\n' '# demo configuration: everything to one file, errors also to the console' \
	  "*.*	$(RUNDIR)/messages.log" \
	  "*.err	/CON" \
	  "mark.info	$(RUNDIR)/marks.log" > $(RUNDIR)/jotterd.conf
	@echo "jotterd: send a message with: logger -u $(RUNDIR)/log.sock 'hello'  (lines go to $(RUNDIR)/messages.log; errors also here)"
	cd $(RUNDIR) && exec $(CURDIR)/$(BUILD)/jotterd -m 1 -s 4096 -n 3 -p $(RUNDIR)/log.sock \
	  -f $(RUNDIR)/jotterd.conf -i $(RUNDIR)/jotterd.pid

# The performance table (private namespaces; a few minutes).
# BENCH_FLAGS: jotbench's options, e.g. BENCH_FLAGS="-c local1 -q 512".
BENCH_FLAGS ?=
bench: build
	bench/run.sh $(BUILD) $(BENCH_FLAGS)

# Lay out every C++ source and header by .clang-format (needs clang-format;
# nothing else does).
CLANG_FORMAT ?= clang-format
FORMAT_DIRS   = daemon client tests bench fuzz soak
.PHONY: format
format:
	@command -v $(CLANG_FORMAT) >/dev/null 2>&1 || \
	  { echo "make format: $(CLANG_FORMAT) not found (Debian: apt-get install clang-format)" >&2; exit 1; }
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.h' \) | sort | \
	  xargs $(CLANG_FORMAT) -i --style=file

# Install into $(DESTDIR)$(PREFIX): programs, manual pages, example files;
# the configuration (kept if there is one) and the systemd unit where
# systemd looks (pkg-config's systemd, else $(PREFIX)/lib/systemd/system).
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# The Debian package, built for /usr in a tree of its own, no tests, with
# the hardening flags of Debian's packages.
package:
	cmake -S . -B $(PKG_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DJOTTER_TESTS=OFF -DJOTTER_DEB=ON -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
	  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now"
	cmake --build $(PKG_BUILD) -j$(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PKG_BUILD) $(RUNDIR)
