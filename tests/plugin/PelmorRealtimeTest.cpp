// The whole audio path of Pelmor with the shared machine connected: no allocation once
// prepared (while parameters change, the machine is published from the audio thread and idle
// passes run beside it), no system call but the clock, and no waiting while another process
// holds the registry mutex. This program counts the allocations made on the thread under test.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "AllocationCount.h"
#include "ClockOnlySandbox.h"
#include "PelmorTestKit.h"
#include "ShmTestSupport.h"

namespace {

using namespace pelmortest;
using pelmor::test::Child;
using pelmor::test::Pipe;

constexpr int kNoSandbox = 77;

// One block of what a busy host does on its audio thread: automation points in the middle of
// the block (each splits it and reaches OnParamChange there), now and then a machine parameter
// that publishes the machine, a shape crossfade request, the switches.
void hostBlock(Pelmor& p, Block& b, long blockIndex) {
    b.sines(blockIndex * b.n);
    const double* ins[] = {b.in0.data(), b.in1.data()};
    double* outs[] = {b.out0.data(), b.out1.data()};
    fw::PluginCore::HostAudio<double> audio{ins, 2, outs, 2};
    const int half = b.n / 2;
    p.processAudio(audio, 0, half);
    p.setParameterFromHost(kParamDrive, 0.5 + 0.01 * static_cast<double>(blockIndex % 100), half);
    if (blockIndex % 7 == 0)
        p.setParameterFromHost(kParamSag, 0.3 + 0.005 * static_cast<double>(blockIndex % 50), half);
    if (blockIndex % 50 == 0) {
        p.requestShapeCrossfade();
        p.setParameterFromHost(kParamCharacter, static_cast<double>(blockIndex / 50 % 6), half);
    }
    if (blockIndex % 64 == 0) p.setParameterFromHost(kParamQuality, static_cast<double>(blockIndex / 64 % 3), half);
    p.setParameterFromHost(kParamDelta, blockIndex % 33 == 0 ? 1.0 : 0.0, half);
    p.processAudio(audio, half, b.n - half);
}

TEST(PelmorRealtime, TheCounterSeesAllocations) {
    long allocations = 0;
    std::vector<int>* v = nullptr;
    {
        rtcheck::AllocationCount count;
        v = new std::vector<int>(100);
        allocations = count.value();
    }
    delete v;
    EXPECT_GE(allocations, 1) << "without this the other test would prove nothing";
}

TEST(PelmorRealtime, AudioPathAllocatesNothingWithTheMachineConnected) {
    auto a = makePelmor();
    auto b = makePelmor();
    for (Pelmor* p : {a.get(), b.get()}) {
        ASSERT_TRUE(p->connected());
        p->setSampleRate(48000);
        p->setBlockSize(256);
        p->OnReset();
        p->OpenWindow(nullptr);  // meters too
        p->OnIdle();
    }
    Block ba(256), bb(256);
    for (long k = 0; k < 20; ++k) {  // warm-up
        hostBlock(*a, ba, k);
        hostBlock(*b, bb, k);
    }
    // Idle passes beside the audio thread (they allocate as they please: not counted).
    std::atomic<bool> stop{false};
    std::thread idle([&] {
        while (!stop.load()) {
            a->OnIdle();
            b->OnIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const uint64_t genBefore = a->registryClient().machineGen();
    long allocations = 0;
    {
        rtcheck::AllocationCount count;
        for (long k = 20; k < 3020; ++k) {
            hostBlock(*a, ba, k);
            hostBlock(*b, bb, k);
            if (k % 40 == 0) b->registryClient().setSwitches(pelmor::kSwitchBypass);
            if (k % 40 == 20) b->registryClient().clearSwitches(pelmor::kSwitchBypass);
        }
        allocations = count.value();
    }
    stop = true;
    idle.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(a->registryClient().machineGen(), genBefore + 100) << "the machine was published from the audio thread";
    EXPECT_TRUE(allFinite(ba.out0) && allFinite(bb.out1));
}

// Voluntary context switches of the calling thread: each time it blocked (a sleep, a lock it
// waited for). Being preempted on a busy machine does not count.
long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Another process holds the registry mutex until this test has seen enough. Blocks keep coming
// back meanwhile: nothing on the audio path (the rail step, publishing the machine from host
// automation) waits for that mutex. Idle passes beside them, with an undoable edit pending, try
// it with the bounded retry and give up. Waiting is told from the threads' own blocking and CPU
// time, not from the wall clock, which a busy machine stretches at will.
TEST(PelmorRealtime, BlocksKeepReturningWhileAnotherProcessHoldsTheRegistryMutex) {
    constexpr long kBlocksWhileHeld = 300;
    constexpr long kIdlePassesAfterTheEdit = 3;
    auto p = makePelmor();
    ASSERT_TRUE(p->connected());
    p->setSampleRate(48000);
    p->setBlockSize(256);
    p->OnReset();
    const std::string name = testRegistryName();
    Pipe held, release, released;
    Child holder(pelmor::test::holdRegistryMutexUntilTold(name, held, release, released));
    ASSERT_NE(held.receive(), 0);
    ASSERT_EQ(pthread_mutex_trylock(&p->registryClient().registry()->mutex), EBUSY);

    Block b(256);
    long blocks = 0, blockSwitches = 0;
    double busiestBlockCpuMs = 0.0;
    const uint64_t ticks = p->registryClient().registry()->sharedTicks;
    // Idle passes run beside the blocks on a thread of their own, as the framework's timer does.
    std::atomic<bool> stop{false}, edited{false};
    std::atomic<long> idlePasses{0}, passesAfterEdit{0}, mostIdleSwitches{0};
    std::atomic<double> slowestIdleMs{0.0};
    std::thread idle([&] {
        while (!stop.load()) {
            const bool afterEdit = edited.load();
            const long switches = voluntarySwitches();
            const auto t0 = std::chrono::steady_clock::now();
            p->OnIdle();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            mostIdleSwitches.store(std::max(mostIdleSwitches.load(), voluntarySwitches() - switches));
            slowestIdleMs.store(std::max(slowestIdleMs.load(), ms));
            ++idlePasses;
            if (afterEdit) ++passesAfterEdit;
            usleep(2000);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((blocks < kBlocksWhileHeld || passesAfterEdit.load() < kIdlePassesAfterTheEdit) &&
           std::chrono::steady_clock::now() < deadline) {
        if (blocks == 100) {
            hostSets(*p, kParamSag, 0.3);  // an undoable edit, for the idle passes to commit
            edited.store(true);
        }
        const long switches = voluntarySwitches();
        const double cpu0 = threadCpuMs();
        hostBlock(*p, b, blocks);
        busiestBlockCpuMs = std::max(busiestBlockCpuMs, threadCpuMs() - cpu0);
        blockSwitches += voluntarySwitches() - switches;
        ++blocks;
        // Not an ASSERT: the idle thread and the holder must be let go whatever happens.
        if (!(allFinite(b.out0) && allFinite(b.out1))) {
            ADD_FAILURE() << "non-finite output in block " << blocks - 1;
            break;
        }
        usleep(500);
    }
    pthread_mutex_t* mutex = &p->registryClient().registry()->mutex;
    const int probe = pthread_mutex_trylock(mutex);
    if (probe == 0) pthread_mutex_unlock(mutex);
    const bool stillHeld = probe == EBUSY;
    release.send();
    const bool letGo = released.receive() != 0;
    stop.store(true);
    idle.join();
    ASSERT_TRUE(letGo);
    EXPECT_EQ(holder.wait(), 0);
    RecordProperty("slowestIdlePassMs", std::to_string(slowestIdleMs.load()));
    RecordProperty("mostIdlePassSwitches", std::to_string(mostIdleSwitches.load()));
    EXPECT_TRUE(stillHeld) << "everything below happened while the mutex was held";
    EXPECT_GE(blocks, kBlocksWhileHeld) << "blocks stalled";
    EXPECT_GE(passesAfterEdit.load(), kIdlePassesAfterTheEdit) << "idle passes stalled: a wait without bound";
    EXPECT_EQ(blockSwitches, 0) << "a block blocked";
    // A single bounded wait for the mutex would take 10 ms, the full retry 500 ms.
    EXPECT_LT(busiestBlockCpuMs, 250.0) << "a block spun";
    // The bounded retry sleeps at most 50 times; a longer wait blocks more often.
    EXPECT_LE(mostIdleSwitches.load(), 2L * (pelmor::PelmorSHM::kLockRetries + 1))
        << "an idle pass waited longer than the bounded retry";
    EXPECT_GT(p->registryClient().registry()->sharedTicks, ticks + static_cast<uint64_t>(blocks))
        << "the rail kept integrating";
}

// In a child process whose only permitted system calls are the clock and exit, a connected
// instance processes blocks with automation, crossfades and machine publishing; any other call
// (a lock that waits, an allocation that maps memory, a log line) kills it.
TEST(PelmorRealtime, AudioPathMakesNoSystemCallButTheClock) {
    pelmor::PelmorSHM other(testRegistryName());
    ASSERT_TRUE(other.open());
    Child sandboxed([&] {
        auto p = makePelmor();
        CHILD_CHECK(p->connected());
        p->setSampleRate(48000);
        p->setBlockSize(256);
        p->OnReset();
        Block b(256);
        for (long k = 0; k < 10; ++k) hostBlock(*p, b, k);
        if (!rtcheck::enterClockOnlySandbox()) return kNoSandbox;
        bool ok = true;
        for (long k = 10; k < 1500; ++k) {
            hostBlock(*p, b, k);
            ok = ok && allFinite(b.out0) && allFinite(b.out1);
        }
        syscall(SYS_exit_group, ok ? 0 : 3);
        return 4;
    });
    const int code = sandboxed.wait(60000);
    if (code == kNoSandbox) GTEST_SKIP() << "system-call filters are not available here";
    EXPECT_EQ(code, 0) << "exit 128+" << SIGSYS << " means a forbidden system call";
}

}  // namespace
