#!/bin/sh
# Builds the tree with sanitizers and runs the tests under them, each build in a folder of its own:
#   scripts/sanitize.sh asan [ctest args]  AddressSanitizer + UndefinedBehaviorSanitizer, the whole
#                                          suite (build-asan)
#   scripts/sanitize.sh tsan [ctest args]  ThreadSanitizer: registry, plug-in, preset and framework
#                                          tests (build-tsan)
#   scripts/sanitize.sh [all]              both, one after the other
# Any finding stops the program that makes it, which fails its test and this script. JOBS sets the
# build's parallelism (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

mode=${1:-all}
[ $# -gt 0 ] && shift
case "$mode" in
asan | tsan | all) ;;
*)
    echo "usage: scripts/sanitize.sh [asan|tsan|all] [ctest arguments]" >&2
    exit 2
    ;;
esac

# Benchmarks are not built: they measure speed, which a sanitized build does not have.
build() {
    cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_SANITIZE="$2" -DPELMOR_BUILD_BENCH=OFF
    cmake --build "$1" -j "$JOBS"
}

run_asan() {
    # float-cast-overflow is not part of "undefined" in GCC; a NaN or huge float turned into an
    # integer is exactly what bad host input does.
    build build-asan address,undefined,float-cast-overflow
    # Excluded:
    # - realhost: Ardour and Qtractor are not sanitized, and a sanitized plug-in cannot be loaded
    #   into them (the runtime must come first in the process; preloading it would sanitize the
    #   hosts themselves, whose own findings are not ours).
    # - style: reads the sources with clang-format and clang-tidy; nothing of ours runs.
    options="halt_on_error=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:print_summary=1"
    ASAN_OPTIONS="detect_leaks=1:$options" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        ctest --test-dir build-asan --output-on-failure -j 2 --timeout 900 -LE 'realhost|style|gui' "$@"
    # The programs that open a GL context (the editor's window and display tests, pelmor-host
    # gui) run without the leak check: Mesa's software driver is unloaded at exit and leaves two
    # 56-byte blocks behind whose only pointers sat in the driver's own data, so every such
    # program reports them, from a module that is gone by then and that no suppression can
    # name. Memory errors still stop these programs.
    ASAN_OPTIONS="detect_leaks=0:$options" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        ctest --test-dir build-asan --output-on-failure -j 2 --timeout 900 -L gui -LE realhost "$@"
}

run_tsan() {
    build build-tsan thread
    # Only the tests of the parts that run threads against each other and share memory between
    # processes: the registry (shared), the plug-in (plugin, presets) and the framework.
    # No suppressions: the registry's lock-free parts (sequence-locked boxes, counters, slot
    # words) are atomic accesses that ThreadSanitizer follows; what other processes write
    # into the segment it does not see at all.
    # Excluded: the test that counts audio blocks per second of wall time while another process
    # holds the registry mutex (at least 200 blocks in two seconds, no idle pass over a second).
    # Its bounds are made for an optimised build; ThreadSanitizer makes each block several
    # times slower, so it fails on speed, not on a race. The same test runs unsanitized and
    # under AddressSanitizer.
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
        ctest --test-dir build-tsan --output-on-failure -j 2 --timeout 900 -L 'shared|plugin|presets|framework' \
        -E 'PelmorRealtime\.BlocksKeepReturningWhileAnotherProcessHoldsTheRegistryMutex' "$@"
}

case "$mode" in
asan) run_asan "$@" ;;
tsan) run_tsan "$@" ;;
all)
    run_asan "$@"
    run_tsan "$@"
    ;;
esac
