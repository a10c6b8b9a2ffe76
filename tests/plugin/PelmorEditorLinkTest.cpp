// What the editor reads from and asks of an instance through pelmor::EditorLink: reads and
// queued operations never wait for the idle pass or the registry mutex, queued operations
// take effect at the next idle pass, a full queue refuses, and the published summaries follow
// the instance.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EditorLink.h"
#include "PelmorTestKit.h"

namespace {

using namespace pelmortest;

// Every member an editor's frame may call, once; the queued operations are refused or accepted
// but never wait.
int oneEditorFrame(pelmor::EditorLink& link) {
    int accepted = 0;
    for (int i = 0; i < kNumParams; ++i) (void)link.paramValue(i);
    pelmor::PelmorSHM::UiSnapshot snap;
    link.uiSnapshot(snap);
    (void)link.machineStatus();
    (void)link.trackNames();
    (void)link.presetSummary().presets.size();
    (void)link.inMeterDb();
    (void)link.outMeterDb();
    (void)link.calibrationTrim();
    (void)link.sampleRate();
    (void)link.machineSwitches();
    // Flips toggle bits in the machine-wide word, so flipping kSwitchDelta twice leaves the word
    // as it was and the frame changes no machine state through the switches.
    link.flipMachineSwitches(pelmor::kSwitchDelta);
    link.flipMachineSwitches(pelmor::kSwitchDelta);
    // Each queued operation returns whether it was accepted, and the bool is added to the count;
    // the caller expects all seven to be accepted.
    accepted += link.recallPreset(1);
    accepted += link.savePreset("Held");
    accepted += link.renamePreset(6, "Held Too");
    accepted += link.deletePreset(6);
    accepted += link.undoStep(-1);
    accepted += link.toggleAB();
    accepted += link.requestRename("Held", true);
    return accepted;
}

TEST(PelmorEditorLink, NothingWaitsForTheIdleMutexOrTheRegistryMutex) {
    ConfigHome home;
    auto p = makePelmor();
    p->OnIdle();
    ASSERT_TRUE(p->connected());
    // A second handle on the same named registry, used only to take the registry lock from outside
    // the instance.
    pelmor::PelmorSHM holder(testRegistryName());
    ASSERT_TRUE(holder.open());

    // Both locks are taken on this thread before the editor thread starts, so every call in
    // oneEditorFrame runs while they are held.
    std::lock_guard<std::mutex> idle(p->idleMutex());
    pelmor::RegistryLock registry;
    ASSERT_TRUE(holder.tryLockWithRetry(registry));
    // Run on a thread and joined with both locks still held: a member that waited for either
    // would never return and the join would hang.
    int accepted = -1;
    std::thread editor([&] { accepted = oneEditorFrame(*p); });
    editor.join();
    // Seven is one per queued operation in oneEditorFrame: recall, save, rename, delete, undo, A/B
    // and the track rename.
    EXPECT_EQ(accepted, 7) << "all seven operations queued";
}

TEST(PelmorEditorLink, QueuedOperationsTakeEffectAtTheNextIdlePass) {
    ConfigHome home;
    auto p = makeClocked();
    pelmor::EditorLink& link = *p;
    idleAll({p.get()});

    // Preset 5 sets kParamCharacter to 4, so the value is checked both before and after the idle
    // pass to show that the recall is deferred.
    ASSERT_TRUE(link.recallPreset(5));  // "Collapse"
    EXPECT_NE(value(*p, kParamCharacter), 4) << "not before the idle pass";
    idleAll({p.get()});
    EXPECT_EQ(value(*p, kParamCharacter), 4);
    EXPECT_EQ(link.presetSummary().current, 5);
    EXPECT_FALSE(link.presetSummary().modified);

    ASSERT_TRUE(link.savePreset("Mine"));
    EXPECT_TRUE(userNames(*p).empty());
    idleAll({p.get()});
    EXPECT_EQ(userNames(*p), std::vector<std::string>{"Mine"});
    // Six factory presets plus "Mine" make seven; the user preset follows the factory ones at
    // index 6.
    ASSERT_EQ(link.presetSummary().presets.size(), 7u);
    EXPECT_EQ(link.presetSummary().presets[6].name, "Mine");
    EXPECT_FALSE(link.presetSummary().presets[6].factory);
    EXPECT_TRUE(link.presetSummary().presets[5].factory);

    // Index 6 is the user preset saved just above; after it is deleted, the list is back to the
    // six factory entries.
    ASSERT_TRUE(link.renamePreset(6, "Ours"));
    idleAll({p.get()});
    EXPECT_EQ(userNames(*p), std::vector<std::string>{"Ours"});
    ASSERT_TRUE(link.deletePreset(6));
    idleAll({p.get()});
    EXPECT_TRUE(userNames(*p).empty());
    EXPECT_EQ(link.presetSummary().presets.size(), 6u);

    ASSERT_TRUE(link.requestRename("Lead", true));
    // The custom name reaches the machine link only at the idle pass, so hasCustom is still false
    // here.
    EXPECT_FALSE(p->machineLink().names().hasCustom);
    idleAll({p.get()});
    EXPECT_STREQ(link.trackNames().shown, "Lead");
    EXPECT_STREQ(link.trackNames().custom, "Lead");
    EXPECT_TRUE(link.trackNames().hasCustom);
    // An empty name with false clears the custom name, so the shown name falls back to the
    // default.
    ASSERT_TRUE(link.requestRename("", false));
    idleAll({p.get()});
    EXPECT_FALSE(link.trackNames().hasCustom);
    EXPECT_STREQ(link.trackNames().shown, link.trackNames().fallback);

    // The instance starts on A/B slot 0 (see ReadsFollowTheInstance), so one toggle must give 1.
    ASSERT_TRUE(link.toggleAB());
    idleAll({p.get()});
    EXPECT_EQ(p->registryClient().abActive(), 1u);
    EXPECT_EQ(link.machineStatus().abSlot, 1);

    // An edit, committed after the quiet time, then undone from the editor.
    hostSets(*p, kParamSag, 0.9, fw::ParamSource::UI);
    // Idling through the quiet time lets the pending edit commit, which makes canUndo true.
    idleFor({p.get()}, 400);
    EXPECT_TRUE(link.machineStatus().canUndo);
    ASSERT_TRUE(link.undoStep(-1));
    // The undo is only queued here, so the value stays 0.9 until the next idle pass applies it.
    EXPECT_DOUBLE_EQ(value(*p, kParamSag), 0.9);
    idleAll({p.get()});
    EXPECT_NE(value(*p, kParamSag), 0.9) << "undone";
    EXPECT_TRUE(link.machineStatus().canRedo);
}

TEST(PelmorEditorLink, AFullQueueRefusesUntilTheIdlePassDrainsIt) {
    ConfigHome home;
    auto p = makePelmor();
    pelmor::EditorLink& link = *p;
    int accepted = 0;
    // No idle pass runs during the loop, so exactly kEditorQueueSize renames are accepted and the
    // five extra are refused.
    for (size_t i = 0; i < Pelmor::kEditorQueueSize + 5; ++i) accepted += link.requestRename("x", true);
    EXPECT_EQ(accepted, static_cast<int>(Pelmor::kEditorQueueSize));
    EXPECT_FALSE(link.toggleAB()) << "full";
    // One idle pass drains the whole queue, which frees room for the next operation.
    p->OnIdle();
    EXPECT_TRUE(link.toggleAB()) << "drained";
}

// An instance left out of a full machine tells its editor so (not "0 instances"), and joins
// when a place frees.
TEST(PelmorEditorLink, StatusTellsOfAFullMachineUntilAPlaceFrees) {
    // Each holder takes one registry place, so all kRegistrySlots places are taken before the
    // instance tries to join.
    std::vector<std::unique_ptr<pelmor::PelmorSHM>> holders;
    for (int i = 0; i < pelmor::kRegistrySlots; ++i) {
        holders.push_back(std::make_unique<pelmor::PelmorSHM>(testRegistryName()));
        ASSERT_TRUE(holders.back()->open());
    }
    auto p = makePelmor();
    pelmor::EditorLink& link = *p;
    p->OnIdle();
    pelmor::EditorMachineStatus status = link.machineStatus();
    EXPECT_FALSE(status.connected);
    EXPECT_TRUE(status.machineFull);
    // The count reports the full machine even though this instance holds none of its places.
    EXPECT_EQ(status.instanceCount, pelmor::kRegistrySlots);

    // Closing one holder frees a place; the loop polls OnIdle every 20 ms for up to 4 s until the
    // instance joins it.
    holders[5]->close();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!p->connected() && std::chrono::steady_clock::now() < end) {
        p->OnIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p->OnIdle();
    status = link.machineStatus();
    EXPECT_TRUE(status.connected) << "joined the freed place";
    EXPECT_FALSE(status.machineFull);
    // The count is still kRegistrySlots: one holder left and this instance took its place.
    EXPECT_EQ(status.instanceCount, pelmor::kRegistrySlots);
    // The expected default name is one past the index of the closed holder, just as the lone
    // instance in ReadsFollowTheInstance is "Pelmor 1".
    EXPECT_STREQ(link.trackNames().shown, "Pelmor 6");
}

TEST(PelmorEditorLink, ReadsFollowTheInstance) {
    ConfigHome home;
    RecordingBridge bridge;
    auto p = makePelmor(&bridge);
    pelmor::EditorLink& link = *p;
    // Summaries are published only by the idle pass, so before it the status still reads as not
    // connected.
    EXPECT_FALSE(link.machineStatus().connected) << "nothing published before the first idle pass";
    p->OnIdle();
    const pelmor::EditorMachineStatus status = link.machineStatus();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.instanceCount, 1);
    EXPECT_EQ(status.abSlot, 0);
    EXPECT_EQ(link.presetSummary().factoryCount, 6);
    // A current index of -1 means that no preset has been recalled yet.
    EXPECT_EQ(link.presetSummary().current, -1);
    EXPECT_STREQ(link.trackNames().shown, "Pelmor 1");
    EXPECT_DOUBLE_EQ(link.sampleRate(), 48000.0);
    EXPECT_EQ(link.inMeterDb(), -60.0f);
    EXPECT_DOUBLE_EQ(link.paramValue(kParamHpf), 16.0);
    EXPECT_TRUE(link.hostTakesUIThreadResize());

    // Switches flip in the machine-wide word at once.
    link.flipMachineSwitches(pelmor::kSwitchBypass | pelmor::kSwitchMatch);
    EXPECT_EQ(link.machineSwitches(), pelmor::kSwitchBypass | pelmor::kSwitchMatch);
    link.flipMachineSwitches(pelmor::kSwitchBypass);
    EXPECT_EQ(link.machineSwitches(), pelmor::kSwitchMatch);

    // A parameter gesture goes to the host through the framework's paths.
    bridge.clear();
    link.BeginInformHostOfParamChange(kParamDrive);
    link.SendParameterValueFromUI(kParamDrive, 0.25);
    link.EndInformHostOfParamChange(kParamDrive);
    EXPECT_DOUBLE_EQ(value(*p, kParamDrive), 0.5);
    EXPECT_EQ(gestureParams(bridge), std::vector<int>{kParamDrive});
    EXPECT_EQ(p->machineLink().pendingEdit(), kParamDrive) << "an undoable edit like any other";
}

TEST(PelmorEditorLink, IntentsGoStraightToTheOtherTrack) {
    auto a = makePelmor();
    auto b = makePelmor();
    idleAll({a.get(), b.get()});
    pelmor::EditorLink& link = *a;
    const pelmor::TrackState wanted{1.5f, 1, 0.5f, -3.0f};
    // A track may not post an intent to its own slot, so this call is refused.
    EXPECT_FALSE(link.postTrackIntent(a->registryClient().slot(), wanted)) << "not this track";
    ASSERT_TRUE(link.postTrackIntent(b->registryClient().slot(), wanted));
    // The other track applies the intent at its idle pass, and expectTrack then checks the values
    // it took.
    idleAll({a.get(), b.get()});
    expectTrack(*b, {1.5, 0.5, -3.0, 1.0}, "the other track took the intent");
}

// ---- The queue and the published values on their own ---------------------------------------------

TEST(EditorChannel, QueueKeepsOrderRefusesWhenFullAndFreesOnPop) {
    // The capacity is 4, so four pushes fill it and the fifth is refused.
    BoundedQueue<int, 4> q;
    int out = 0;
    EXPECT_FALSE(q.pop(out)) << "empty";
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.push(i));
    EXPECT_FALSE(q.push(4)) << "full";
    // Ten rounds of pop then push wrap around the four cells more than twice; after round r the
    // queue holds r+1 to r+4, so each pop gives the value pushed earliest.
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(q.pop(out));
        EXPECT_EQ(out, round);
        EXPECT_TRUE(q.push(round + 4)) << "a popped cell is free again";
    }
}

TEST(EditorChannel, QueueLosesAndDuplicatesNothingBetweenThreads) {
    BoundedQueue<int, 8> q;
    constexpr int kPerProducer = 20000;
    std::vector<int> seen(2 * kPerProducer, 0);
    std::atomic<int> done{0};
    auto produce = [&](int base) {
        for (int i = 0; i < kPerProducer; ++i)
            while (!q.push(base + i)) std::this_thread::yield();
        ++done;
    };
    // The producers push disjoint ranges, [0, 20000) and [20000, 40000), so every value has
    // exactly one expected arrival.
    std::thread p1(produce, 0), p2(produce, kPerProducer);
    int received = 0;
    int v = 0;
    while (received < 2 * kPerProducer) {
        if (q.pop(v)) {
            ++seen[static_cast<size_t>(v)];
            ++received;
        } else {
            std::this_thread::yield();
        }
    }
    p1.join();
    p2.join();
    // A lost value would keep the receive loop from ending, and a duplicate would leave some count
    // at 2 and another at 0.
    for (int count : seen) ASSERT_EQ(count, 1);
    EXPECT_FALSE(q.pop(v));
}

TEST(EditorChannel, PublishedGivesTheNewestValueAndKeepsItUntilTheNextRead) {
    Published<int> box;
    // Before the first publish, latest gives the default-constructed value.
    EXPECT_EQ(box.latest(), 0) << "nothing published yet";
    box.back() = 1;
    box.publish();
    box.back() = 2;
    box.publish();
    // The reference stays valid and unchanged through later writes and publishes, until this
    // reader calls latest again.
    const int& seen = box.latest();
    EXPECT_EQ(seen, 2) << "the newest";
    box.back() = 3;  // being written while the reader holds its value
    EXPECT_EQ(seen, 2);
    box.publish();
    EXPECT_EQ(seen, 2) << "unchanged until the reader's next call";
    EXPECT_EQ(box.latest(), 3);
    EXPECT_EQ(box.latest(), 3) << "read again without a new value";
}

TEST(EditorChannel, PublishedNeverTearsBetweenThreads) {
    struct Pair {
        long a = 0, b = 0;
    };
    Published<Pair> box;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (long i = 1; !stop.load(); ++i) {
            // Each published pair keeps a equal to -b and a rising, so a torn or stale read fails
            // one of the two assertions below.
            box.back() = Pair{i, -i};
            box.publish();
        }
    });
    long last = 0;
    for (int i = 0; i < 200000; ++i) {
        const Pair& p = box.latest();
        ASSERT_EQ(p.a, -p.b);
        ASSERT_GE(p.a, last) << "never older than what was seen";
        last = p.a;
    }
    // The writer runs until the reader has finished its 200000 reads.
    stop = true;
    writer.join();
}

}  // namespace
