#include "MappingGuard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace pelmor {

namespace {

// One guarded range. `end` is 0 while the entry is free; the handler reads the entries
// without a lock, so an entry is filled before `end` makes it visible and emptied by `end`
// first. `mark`: the entry's use count times two, plus one once the range was lost. A
// handler still running while the entry is released and used for another range finds the
// count moved and does not mark the new range lost.
struct Range {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::uint64_t> mark{0};
};

Range gRanges[MappingGuard::kMaxRanges];
std::atomic<std::uint64_t> gFaults{0};
std::mutex gTableMutex;  // serialises guard and release, never taken by the handler
struct sigaction gPrevious;
std::atomic<bool> gInstalled{false};
std::atomic<void (*)()> gHandlerPause{nullptr};
std::atomic<void (*)(void*)> gHandlerEntry{nullptr};
// Faults outside every range that are retried once before they count as someone else's: each
// release grants a few. A fault in a range that is released before the handler looks for it (an
// owner froze the range into a private copy, which no longer faults) finds no range; passing it
// on would put the default action back for good, and the next fault in a guarded range would
// then kill the process.
constexpr int kRetriesPerRelease = 8;
std::atomic<int> gRetries{0};

bool isHandlerFunction(const struct sigaction& sa) noexcept {
    return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

void passOn(int sig, siginfo_t* info, void* context) noexcept {
    if (isHandlerFunction(gPrevious)) {
        if ((gPrevious.sa_flags & SA_SIGINFO) != 0)
            gPrevious.sa_sigaction(sig, info, context);
        else
            gPrevious.sa_handler(sig);
        return;
    }
    // The default action: put it back and let it happen. A fault repeats when the handler
    // returns; a signal that was sent is raised again (it stays pending until we return).
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

void onBusError(int sig, siginfo_t* info, void* context) noexcept {
    const int savedErrno = errno;
    if (info != nullptr && info->si_code > 0) {
        if (void (*entry)(void*) = gHandlerEntry.load(std::memory_order_acquire)) entry(info->si_addr);
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (Range& r : gRanges) {
            std::uint64_t mark = r.mark.load(std::memory_order_acquire);
            const std::uintptr_t end = r.end.load(std::memory_order_acquire);
            const std::uintptr_t begin = r.begin.load(std::memory_order_relaxed);
            if (end == 0 || address < begin || address >= end) continue;
            // Zero pages in place of the lost ones; the faulting access is retried on them.
            void* p = mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (p != MAP_FAILED) {
                if (void (*pause)() = gHandlerPause.load(std::memory_order_acquire)) pause();
                // Only the use of the entry seen above is marked: the entry may have been
                // released and guard another range by now, which is intact.
                r.mark.compare_exchange_strong(mark, mark | 1u, std::memory_order_acq_rel);
                gFaults.fetch_add(1, std::memory_order_relaxed);
                errno = savedErrno;
                return;
            }
            break;
        }
        // Retried: the access runs again, and faults again only if the memory is still gone.
        if (info->si_code == BUS_ADRERR && gRetries.fetch_sub(1, std::memory_order_acq_rel) > 0) {
            errno = savedErrno;
            return;
        }
    }
    errno = savedErrno;
    passOn(sig, info, context);
}

bool installHandler() noexcept {
    if (gInstalled.load(std::memory_order_acquire)) return true;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &onBusError;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction previous;
    std::memset(&previous, 0, sizeof previous);
    if (sigaction(SIGBUS, &sa, &previous) != 0) return false;
    gPrevious = previous;
    gInstalled.store(true, std::memory_order_release);
    return true;
}

// Takes the handler out again when this code goes away with ours still installed, so that
// nobody jumps into unloaded code. (The modules are linked not to be unloaded; this is for
// the process's end.)
struct Uninstaller {
    ~Uninstaller() {
        if (!gInstalled.load()) return;
        struct sigaction current;
        std::memset(&current, 0, sizeof current);
        if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == &onBusError)
            sigaction(SIGBUS, &gPrevious, nullptr);
    }
} gUninstaller;

std::uintptr_t pageSize() noexcept {
    static const std::uintptr_t size = [] {
        const long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::uintptr_t>(s) : std::uintptr_t{4096};
    }();
    return size;
}

}  // namespace

int MappingGuard::guard(void* base, std::size_t length) noexcept {
    if (base == nullptr || length == 0) return -1;
    const std::uintptr_t page = pageSize();
    const auto begin = reinterpret_cast<std::uintptr_t>(base) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(base) + length + page - 1) & ~(page - 1);
    std::lock_guard<std::mutex> lock(gTableMutex);
    if (!installHandler()) return -1;
    for (int i = 0; i < kMaxRanges; ++i) {
        Range& r = gRanges[i];
        if (r.end.load(std::memory_order_relaxed) != 0) continue;
        r.mark.store((r.mark.load(std::memory_order_relaxed) | 1u) + 1u, std::memory_order_release);
        r.begin.store(begin, std::memory_order_relaxed);
        r.end.store(end, std::memory_order_release);
        return i;
    }
    return -1;
}

void MappingGuard::release(int token) noexcept {
    if (token < 0 || token >= kMaxRanges) return;
    std::lock_guard<std::mutex> lock(gTableMutex);
    Range& r = gRanges[token];
    r.end.store(0, std::memory_order_release);
    r.begin.store(0, std::memory_order_relaxed);
    r.mark.store((r.mark.load(std::memory_order_relaxed) | 1u) + 1u, std::memory_order_release);
    gRetries.store(kRetriesPerRelease, std::memory_order_release);
}

bool MappingGuard::lost(int token) noexcept {
    if (token < 0 || token >= kMaxRanges) return false;
    return (gRanges[token].mark.load(std::memory_order_acquire) & 1u) != 0;
}

std::uint64_t MappingGuard::faultsHandled() noexcept { return gFaults.load(std::memory_order_relaxed); }

void MappingGuard::setHandlerPauseForTesting(void (*pause)()) noexcept {
    gHandlerPause.store(pause, std::memory_order_release);
}

void MappingGuard::setHandlerEntryForTesting(void (*entry)(void* address)) noexcept {
    gHandlerEntry.store(entry, std::memory_order_release);
}

}  // namespace pelmor
