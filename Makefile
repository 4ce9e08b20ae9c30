# The commands of the README. `make test` is what CI runs.
JOBS ?= $(shell nproc)
# Most tests wait on sockets and timers rather than compute.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 4 )))
ASAN_DIR := build/asan
REL_DIR := build/release
TSAN_DIR := build/tsan
# A test under ThreadSanitizer takes several times the memory it takes alone.
TSAN_TEST_JOBS ?= $(shell nproc)
# The suites where the engine's threads meet: the session (receiver, queue,
# processing thread, sends, restore end), the archive road and store, the
# seek forwarding and whole jobs. A new suite of those folders joins here.
TSAN_SUITES := Session[A-Za-z]*|KeepAliveRule|StopRearrangesTheQueue|FirstMessage|StartupSettings|FsRestoreStatisticsTest|PerfCounterTest|ObjectBlocksTest|Archive[A-Za-z]*|Facade[A-Za-z]*|DamagedArchive[A-Za-z]*|HostileDamagedArchive|HostileReadErrorInAnItem|OpenFailurePolicy|PreOpenHandler|StopInTheMiddleOfAnItem|Seek[A-Za-z]*|SnapshotSourcePaths|WholeJob|OverwriteRules|MultiStreamStartup|ProcessingThread|RestoreEnd|UnavailableRoadJobs|HardLinkGroupJobs|HardLinkGroupOptions|Escapes|UnendedItem|FolderTimestampHandlerCreation|FolderTimes|CrossPlatformStubDecision|RefCopyJob|RefCopyRestore|GlusterDestination|PostgresLogList|ControllingPeerClientIds|SiloTranslation|SiloJob|ThreadIdsTest|RestoreAsUserJobs|SyncJobsE2E|SnapshotRevert[A-Za-z]*|DbJob[A-Za-z]*|Vtl[A-Za-z]*|TapeLibrary|TapeDriveReaderDefault|ChannelWithClient|ChannelWithRawPeer|ChannelOverUnixSocket|ProxySteps|MySqlIndexFetchOnce|StopBetweenExtents|UnreadableExtents|WriterPool|SmallFileWriters|PooledStops|ProxyItems|ProxyLinkNames|ProxyHardLinkForms|ProxyClientFailure|FailedReplacement|HardLinkReplacement|LinkJobs|RevertJob|VmRestoreJobs|HardLinkReplacement|KilledReplacement|SummaryBytes|SearchIndexJobs|DirectoryAcl[A-Za-z]*|ThreadScratch|DirHandleNames|FullDestination|KilledJobs
# With more address randomisation than its shadow layout allows (kernels with
# vm.mmap_rnd_bits above 28), this compiler's runtime cannot start; the tests
# run without randomisation where setarch may turn it off.
NO_ASLR = $(shell setarch $$(uname -m) -R true 2>/dev/null && echo "setarch $$(uname -m) -R")

.PHONY: deps test build demo clean tsan install

deps:
	./scripts/install-deps.sh

test: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DFSR_SANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(TEST_JOBS)

# ThreadSanitizer build of the tests; any report of a race or a lock-order
# inversion fails its test. Not part of `make test`.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DFSR_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(NO_ASLR) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(TSAN_TEST_JOBS) \
	  -R '(^|/)($(TSAN_SUITES))\.'

build: deps
	cmake -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release -DFSR_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS)

# The library, its side libraries, the host's headers, the programs and the
# package files under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install $(REL_DIR) --prefix $(PREFIX)

demo: build
	./scripts/demo.sh $(REL_DIR)

clean:
	rm -rf build

# Not part of `make test`: it builds, generates several GiB under BENCH_DIR and runs for minutes.
.PHONY: bench
bench:
	./bench/run_bench.sh
