#pragma once
// Keeps a process alive when a shared mapping loses its backing pages.
//
// Any process with write access to a shared-memory object can shrink it. Every access to a
// mapped page past the new end then raises SIGBUS, which kills the process. A guarded range
// survives that: a process-wide SIGBUS handler finds the faulting address in a guarded range,
// puts private zero pages over the whole range (the faulting access then completes on them)
// and marks the range lost. Its owner sees the flag and leaves the damaged mapping for a sound
// one; until then every read of the range gives zeros and writes go nowhere shared.
//
// Faults outside every guarded range go to whatever handler was installed before, or take the
// default action; one that another thread may have just released is first retried, since it no
// longer faults once its owner froze it into a private copy. The handler is installed with the
// first guarded range and stays installed. Checking the flag is one atomic load: safe on the
// audio thread.

#include <cstddef>
#include <cstdint>

namespace pelmor {

class MappingGuard {
public:
    // How many ranges can be guarded at once; further ranges are mapped unguarded.
    static constexpr int kMaxRanges = 1024;

    // Guards the `length` bytes at `base` (rounded out to whole pages). Returns a token for
    // `lost` and `release`, or -1 when nothing could be guarded (table full, handler refused).
    static int guard(void* base, std::size_t length) noexcept;
    // Stops guarding; call before the range is unmapped. -1 is ignored.
    static void release(int token) noexcept;
    // Whether the range lost its backing pages (a fault put zero pages over it). False for -1.
    static bool lost(int token) noexcept;
    // Faults handled inside guarded ranges since the process started.
    static std::uint64_t faultsHandled() noexcept;
    // For tests: `pause` (null for none) runs in the handler, on the faulting thread, after the
    // zero pages went in and before the range is marked lost, so that a test can reuse the
    // range's entry while a handler is still at work. It must be async-signal-safe.
    static void setHandlerPauseForTesting(void (*pause)()) noexcept;
    // For tests: `entry` (null for none) runs first in the handler, with the faulting address,
    // before any range is looked up, so that a test can release or replace the range in that
    // moment as another thread may. It must be async-signal-safe.
    static void setHandlerEntryForTesting(void (*entry)(void* address)) noexcept;
};

}  // namespace pelmor
