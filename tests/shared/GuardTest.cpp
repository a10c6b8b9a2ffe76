// The SIGBUS guard on the threads hosts render on, and its handler racing a range's release.

#include "MappingGuard.h"
#include "ShmTestSupport.h"

#include <atomic>
#include <csignal>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace pelmor::test {
namespace {

// CHILD_CHECK for code that cannot return: the first failed line goes into `result`.
#define CHILD_CHECK_INTO(result, cond)                     \
    do {                                                   \
        if (!(cond) && (result) == 0) (result) = __LINE__; \
    } while (0)

class Guard : public SegmentTest {};

// ---- The signal mask of the rendering thread ---------------------------------------------------

struct MaskCase {
    const char* label;
    std::vector<int> blocked;  // signals the rendering thread blocks
    bool survives;
};

class RenderThreadMask : public SegmentTest, public ::testing::WithParamInterface<MaskCase> {};

// A thread renders on a mapping that is cut short under it. With the signal masks the JACK client
// library (SIGPIPE) and the JACK server (its shutdown signals) give their threads, and with none,
// the guard handles the fault and the thread reads zeros. A thread that blocks SIGBUS itself
// cannot be helped: the kernel kills the process, which is why the guard relies on hosts not
// blocking it.
TEST_P(RenderThreadMask, FaultOnTheRenderingThread) {
    const MaskCase& c = GetParam();
    Child renderer([&] {
        PelmorSHM shm(name_);
        CHILD_CHECK(shm.open());
        int result = 0;
        std::thread audio([&] {
            sigset_t set;
            sigemptyset(&set);
            for (int sig : c.blocked) sigaddset(&set, sig);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            CHILD_CHECK_INTO(result, truncateObject(name_, 0));
            double rail = 0;
            shm.step(demandOf(1.0, 1.0, 0.5), rail);  // faults on the lost pages
            CHILD_CHECK_INTO(result, shm.mappingLost());
            CHILD_CHECK_INTO(result, !shm.step(demandOf(1.0, 1.0, 0.5), rail));  // left alone now
        });
        audio.join();
        return result;
    });
    const int code = renderer.wait();
    if (c.survives)
        EXPECT_EQ(code, 0) << "128 + " << SIGBUS << " is death by SIGBUS";
    else
        EXPECT_EQ(code, 128 + SIGBUS);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderThreadMask,
                         ::testing::Values(MaskCase{"nothingBlocked", {}, true},
                                           MaskCase{"pipeBlockedLikeTheJackClient", {SIGPIPE}, true},
                                           MaskCase{"shutdownSignalsBlockedLikeJackd",
                                                    {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2},
                                                    true},
                                           MaskCase{"busErrorBlocked", {SIGBUS}, false}),
                         CaseLabel());

// ---- A handler still at work while its entry is reused -----------------------------------------

std::atomic<bool> gHandlerWaiting{false};
std::atomic<bool> gHandlerMayGoOn{false};

void holdTheHandler() {
    gHandlerWaiting.store(true);
    while (!gHandlerMayGoOn.load()) {}
}

// One thread faults in a guarded range; its handler is held after putting zero pages in. Meanwhile
// another thread releases the range and guards a new, intact one, which gets the same entry. When
// the handler goes on, it must not mark the new range lost.
TEST_F(Guard, HandlerStillRunningDoesNotMarkTheRangeThatReusedItsEntry) {
    Child racer([&] {
        const std::string fresh = name_ + "_fresh";
        RawSegment cut, intact;
        CHILD_CHECK(cut.create(name_, 2 * 4096));
        CHILD_CHECK(intact.create(fresh, 4096));
        const int first = MappingGuard::guard(cut.bytes(), cut.size());
        CHILD_CHECK(first >= 0);
        CHILD_CHECK(truncateObject(name_, 0));
        MappingGuard::setHandlerPauseForTesting(&holdTheHandler);
        std::atomic<int> seen{-1};
        std::thread faulting([&] { seen.store(static_cast<volatile std::uint8_t*>(cut.bytes())[4096 + 8]); });
        while (!gHandlerWaiting.load()) std::this_thread::yield();
        MappingGuard::release(first);
        const int second = MappingGuard::guard(intact.bytes(), intact.size());
        const bool sameEntry = second == first;
        gHandlerMayGoOn.store(true);
        faulting.join();
        MappingGuard::setHandlerPauseForTesting(nullptr);
        removeSegment(fresh);
        CHILD_CHECK(sameEntry);  // the race needs the entry reused
        CHILD_CHECK(seen.load() == 0);
        CHILD_CHECK(!MappingGuard::lost(second));
        intact.bytes()[0] = 1;
        CHILD_CHECK(!MappingGuard::lost(second));
        return 0;
    });
    EXPECT_EQ(racer.wait(), 0) << "exit code: the failed check's line";
}

// ---- A range released between a fault and the handler's look-up -----------------------------

std::atomic<std::uint8_t*> gFreezeAt{nullptr};
std::atomic<std::size_t> gFreezeLength{0};
std::atomic<int> gFreezeToken{-1};

// What an owner's idle thread does when it leaves a mapping: a private copy in its place (here
// zeros), then the range's release. Run from the handler's entry, it lands exactly between the
// fault and the look-up.
void freezeAndRelease(void*) {
    std::uint8_t* at = gFreezeAt.exchange(nullptr);
    if (at == nullptr) return;
    mmap(at, gFreezeLength.load(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    MappingGuard::release(gFreezeToken.load());
}

// An access faults in a guarded range, and before the handler looks the range up its owner has
// frozen and released it: the access works when retried, so nothing is wrong. The handler must
// not take that fault for somebody else's and put the default action back, which would kill the
// process at the next fault in a range it still guards.
TEST_F(Guard, FaultInARangeReleasedMeanwhileLeavesTheHandlerInPlace) {
    Child process([&] {
        const std::string second = name_ + "_second";
        RawSegment frozen, later;
        CHILD_CHECK(frozen.create(name_, 2 * 4096));
        CHILD_CHECK(later.create(second, 2 * 4096));
        const int token = MappingGuard::guard(frozen.bytes(), frozen.size());
        const int laterToken = MappingGuard::guard(later.bytes(), later.size());
        CHILD_CHECK(token >= 0 && laterToken >= 0);
        CHILD_CHECK(truncateObject(name_, 0));
        gFreezeAt.store(frozen.bytes());
        gFreezeLength.store(frozen.size());
        gFreezeToken.store(token);
        MappingGuard::setHandlerEntryForTesting(&freezeAndRelease);
        const int seen = static_cast<volatile std::uint8_t*>(frozen.bytes())[4096 + 8];
        MappingGuard::setHandlerEntryForTesting(nullptr);
        CHILD_CHECK(seen == 0);
        CHILD_CHECK(gFreezeAt.load() == nullptr);  // the fault happened and the range was frozen
        struct sigaction current {};
        CHILD_CHECK(sigaction(SIGBUS, nullptr, &current) == 0);
        CHILD_CHECK(current.sa_handler != SIG_DFL);
        // The next cut range is still survived.
        CHILD_CHECK(truncateObject(second, 0));
        const int next = static_cast<volatile std::uint8_t*>(later.bytes())[4096 + 8];
        CHILD_CHECK(next == 0);
        CHILD_CHECK(MappingGuard::lost(laterToken));
        return 0;
    });
    const int code = process.wait();
    removeSegment(name_ + "_second");  // left behind when a check failed first
    EXPECT_EQ(code, 0) << "exit code: the failed check's line; 128 + " << SIGBUS << " is death by SIGBUS";
}

}  // namespace
}  // namespace pelmor::test
