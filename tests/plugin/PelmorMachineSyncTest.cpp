// How instances stay in step with the shared machine over time: A/B swaps that only ever put a
// slot's own settings onto a track (after restores, after toggles an idle pass missed), host
// echoes of our own gestures that are no edits, the slot id across reactivation, and the
// host being told of changes with no idle lock held.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "PelmorTestKit.h"

namespace {

using namespace pelmortest;

// ---- A/B swaps --------------------------------------------------------------------------------

struct RestoreCase {
    const char* what;
    int togglesBeforeSave;    // in the session that saved (the registry outlives it)
    int togglesAfterSave;     // by another instance before the project is loaded again
    TrackValues saved;        // the track's live settings when saved
    TrackValues afterToggle;  // after the next toggle of the machine
};

// A restored track keeps the settings it was saved with, whatever toggles happened on the
// machine before (the registry outlives projects): nothing reverts to defaults or to settings
// kept for a slot. From the next toggle on it follows the machine with its own slots: a slot
// that was stored brings its drive and anchor and keeps the restored mix and out (the state
// keeps no mix or out for the slots).
TEST(PelmorABSync, RestoredTrackKeepsItsSettingsUntilTheMachineNextMoves) {
    const TrackValues onB{0.4, 0.5, 3, 1};
    const TrackValues savedOnA{1.7, 0.5, -3, 0}, savedOnB{1.2, 0.3, 2, 1};
    const RestoreCase cases[] = {
        {"never toggled", 0, 0, savedOnA, savedOnA},
        {"toggled to B and back before saving", 2, 0, savedOnA, {onB.drive, 0.5, -3, onB.anchor}},
        {"saved on B, machine still on B", 1, 0, savedOnB, {1.0, 0.3, 2, 0}},
        {"saved on A, machine moved to B since", 2, 1, savedOnA, savedOnA},
        {"saved on B, machine moved to A since", 1, 1, savedOnB, savedOnB},
    };
    for (const RestoreCase& c : cases) {
        ScopedRegistry registry;
        fw::ByteChunk chunk;
        {
            auto a = makeClocked();
            idleFor({a.get()}, 60);
            for (int i = 0; i < c.togglesBeforeSave; ++i) {
                a->machineLink().toggleAB();
                idleFor({a.get()}, 60);
                // The B slot gets settings of its own while the machine is on it.
                if (a->machineLink().abActive() == 1 && c.togglesBeforeSave > 1) setTrack(*a, onB);
                idleFor({a.get()}, 300);
            }
            setTrack(*a, c.saved);
            idleFor({a.get()}, 300);
            ASSERT_TRUE(a->SerializeState(chunk)) << c.what;
        }
        auto other = makeClocked();
        idleFor({other.get()}, 60);
        for (int i = 0; i < c.togglesAfterSave; ++i) other->machineLink().toggleAB();
        idleFor({other.get()}, 300);

        RecordingBridge bridge;
        auto b = makeClocked(&bridge);
        ASSERT_EQ(b->UnserializeState(chunk, 0), 316) << c.what;
        expectTrack(*b, c.saved, std::string(c.what) + ": restored");
        idleFor({b.get(), other.get()}, 60);
        expectTrack(*b, c.saved, std::string(c.what) + ": after the first idle passes");
        EXPECT_TRUE(gestureCalls(bridge).empty()) << c.what << ": nothing changed, nothing to tell";

        other->machineLink().toggleAB();
        idleFor({b.get(), other.get()}, 60);
        expectTrack(*b, c.afterToggle, std::string(c.what) + ": after the next toggle");
        EXPECT_EQ(static_cast<uint32_t>(b->machineLink().abActive()), b->registryClient().abActive()) << c.what;
    }
}

struct BurstCase {
    int toggles;  // between two idle passes of the other instance
    bool endsOnB;
};

// Toggles that land between two idle passes of a track (quick clicks, a pass skipped on a busy
// host) leave it on the settings it has for the slot the machine ends on.
TEST(PelmorABSync, TogglesBetweenIdlePassesLeaveEveryTrackOnItsSlotsSettings) {
    const TrackValues bOnA{1.5, 0.6, -1, 0}, bOnB{0.3, 0.9, 4, 1};
    for (const BurstCase& c : {BurstCase{1, true}, BurstCase{2, false}, BurstCase{3, true}, BurstCase{4, false}}) {
        ScopedRegistry registry;
        auto a = makeClocked();
        auto b = makeClocked();
        idleFor({a.get(), b.get()}, 60);
        setTrack(*b, bOnA);
        idleFor({a.get(), b.get()}, 300);
        a->machineLink().toggleAB();
        idleFor({a.get(), b.get()}, 60);
        setTrack(*b, bOnB);
        idleFor({a.get(), b.get()}, 300);
        a->machineLink().toggleAB();
        idleFor({a.get(), b.get()}, 300);
        expectTrack(*b, bOnA, "back on A");

        for (int i = 0; i < c.toggles; ++i) {
            a->machineLink().toggleAB();
            a->OnIdle();  // the toggling instance keeps up; the other one does not
        }
        idleFor({a.get(), b.get()}, 60);
        const std::string what = std::to_string(c.toggles) + " toggles";
        EXPECT_EQ(b->machineLink().abActive(), c.endsOnB ? 1 : 0) << what;
        expectTrack(*b, c.endsOnB ? bOnB : bOnA, what);

        // And a toggle after that still swaps both ways.
        a->machineLink().toggleAB();
        idleFor({a.get(), b.get()}, 60);
        expectTrack(*b, c.endsOnB ? bOnA : bOnB, what + ", then one more");
    }
}

// ---- Host echoes ------------------------------------------------------------------------------

// What a VST3 host does with the gestures an instance sent it: every performed value comes back
// to the processor as a parameter change (normalised, through the adapter's entry point).
void echoGestures(Pelmor& p, RecordingBridge& bridge) {
    for (const auto& c : bridge.calls())
        if (c.kind == 'p') p.setParameterFromHost(c.a, p.getParam(c.a)->fromNormalized(c.v), 0);
    bridge.clear();
}

struct UndoEchoCase {
    const char* what;
    bool undoFromOtherInstance;
};

// The echo of an undo's own changes is no new edit: Redo is still there after it, and the
// history neither grows nor loses its redo entry.
TEST(PelmorHostEcho, EchoOfAnUndoneDriveKeepsRedo) {
    for (const UndoEchoCase& c :
         {UndoEchoCase{"undo in this instance", false}, UndoEchoCase{"undo in another", true}}) {
        ScopedRegistry registry;
        RecordingBridge bridge;
        auto a = makeClocked(&bridge);
        auto other = makeClocked();
        idleFor({a.get(), other.get()}, 60);
        hostSets(*a, kParamDrive, 1.5, fw::ParamSource::UI);
        idleFor({a.get(), other.get()}, 300);
        hostSets(*a, kParamDrive, 1.8, fw::ParamSource::UI);
        idleFor({a.get(), other.get()}, 300);
        bridge.clear();
        const uint32_t count = a->registryClient().undoCount();

        (c.undoFromOtherInstance ? other : a)->machineLink().undoStep(-1);
        idleFor({a.get(), other.get()}, 40);  // the change reaches a's host as a gesture
        EXPECT_EQ(value(*a, kParamDrive), 1.5) << c.what;
        ASSERT_EQ(gestureParams(bridge), std::vector<int>{kParamDrive}) << c.what;
        echoGestures(*a, bridge);
        EXPECT_EQ(a->machineLink().pendingEdit(), MachineLink::kEditNone) << c.what;
        idleFor({a.get(), other.get()}, 300);
        EXPECT_TRUE(a->registryClient().canRedo()) << c.what;
        EXPECT_EQ(a->registryClient().undoCount(), count) << c.what;

        a->machineLink().undoStep(1);
        idleFor({a.get(), other.get()}, 40);
        echoGestures(*a, bridge);
        idleFor({a.get(), other.get()}, 300);
        EXPECT_EQ(static_cast<float>(value(*a, kParamDrive)), 1.8f) << c.what << ": redo";
        EXPECT_EQ(a->registryClient().undoCount(), count) << c.what;
    }
}

// A toggle is one history entry, however many tracks it changes and whatever their hosts echo:
// one Undo returns to where the toggle started.
TEST(PelmorHostEcho, ToggleIsOneHistoryEntryWhateverTheHostsEcho) {
    RecordingBridge bridgeA, bridgeB;
    auto a = makeClocked(&bridgeA);
    auto b = makeClocked(&bridgeB);
    auto idleAndEcho = [&](double ms) {
        for (double t = 0; t < ms; t += 20.0) {
            idleAll({a.get(), b.get()});
            echoGestures(*a, bridgeA);
            echoGestures(*b, bridgeB);
        }
    };
    idleAndEcho(60);
    const TrackValues aOnA{1.5, 0.75, -2, 1}, bOnA{0.7, 1, 2.5, 0}, aOnB{0.2, 0.5, 4, 0}, bOnB{1.9, 0.25, -6, 1};
    setTrack(*a, aOnA);
    setTrack(*b, bOnA);
    idleAndEcho(300);
    a->machineLink().toggleAB();
    idleAndEcho(300);
    setTrack(*a, aOnB);
    setTrack(*b, bOnB);
    idleAndEcho(300);
    const uint32_t count = a->registryClient().undoCount();

    b->machineLink().toggleAB();  // back to A: both tracks change, both hosts echo
    idleAndEcho(600);
    expectTrack(*a, aOnA, "a back on A");
    expectTrack(*b, bOnA, "b back on A");
    EXPECT_EQ(a->registryClient().undoCount(), count + 1) << "the toggle alone";
    EXPECT_FALSE(a->registryClient().canRedo());

    a->machineLink().undoStep(-1);
    idleAndEcho(300);
    EXPECT_EQ(a->registryClient().abActive(), 1u);
    expectTrack(*a, aOnB, "a after one undo");
    expectTrack(*b, bOnB, "b after one undo");
    EXPECT_TRUE(a->registryClient().canRedo()) << "the echoes of the undo cut nothing";
}

// Host automation that repeats the value a parameter has is no edit: nothing becomes pending
// and the machine is not published again.
TEST(PelmorHostEcho, RepeatedHostValuesAreNoEdits) {
    const struct {
        const char* what;
        int idx;
        double value;
    } cases[] = {
        {"Drive", kParamDrive, 1.25},
        {"Anchor", kParamAnchor, 1.0},
        {"Sag", kParamSag, 0.3},
        {"Character", kParamCharacter, 2.0},
        {"Machine Drive", kParamMachineDrive, 1.4},
    };
    for (const auto& c : cases) {
        ScopedRegistry registry;
        auto p = makeClocked();
        idleFor({p.get()}, 60);
        ASSERT_TRUE(p->setParameterFromHost(c.idx, c.value, 0)) << c.what;
        EXPECT_NE(p->machineLink().pendingEdit(), MachineLink::kEditNone) << c.what << ": a change is an edit";
        idleFor({p.get()}, 300);
        ASSERT_EQ(p->machineLink().pendingEdit(), MachineLink::kEditNone) << c.what;
        const uint32_t count = p->registryClient().undoCount();
        const uint64_t machineGen = p->registryClient().machineGen();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(p->setParameterFromHost(c.idx, c.value, 0)) << c.what;
            EXPECT_EQ(p->machineLink().pendingEdit(), MachineLink::kEditNone) << c.what << ": repeat " << i;
        }
        idleFor({p.get()}, 300);
        EXPECT_EQ(p->registryClient().undoCount(), count) << c.what;
        EXPECT_EQ(p->registryClient().machineGen(), machineGen) << c.what;
    }
}

// ---- Reactivation -----------------------------------------------------------------------------

// Deactivating and activating an instance (a new sample rate, an idle suspend) keeps its track
// in the history: an undo after it restores the track's own Drive, and an undo in another
// instance does too.
TEST(PelmorReactivation, HistoryStillRestoresTheTrackAfterReactivation) {
    for (const bool fromOther : {false, true}) {
        ScopedRegistry registry;
        auto a = makeClocked();
        auto other = makeClocked();
        idleFor({a.get(), other.get()}, 60);
        hostSets(*a, kParamDrive, 1.5, fw::ParamSource::UI);
        idleFor({a.get(), other.get()}, 300);
        const uint64_t id = a->registryClient().id();
        a->OnActivate(false);
        a->OnActivate(true);
        ASSERT_TRUE(a->connected());
        EXPECT_EQ(a->registryClient().id(), id) << "the id stays";
        idleFor({a.get(), other.get()}, 60);
        hostSets(*a, kParamDrive, 1.8, fw::ParamSource::UI);
        idleFor({a.get(), other.get()}, 300);
        (fromOther ? other : a)->machineLink().undoStep(-1);
        idleFor({a.get(), other.get()}, 60);
        EXPECT_EQ(static_cast<float>(value(*a, kParamDrive)), 1.5f) << (fromOther ? "undo in another" : "own undo");
    }
}

// ---- Telling the host --------------------------------------------------------------------------

// A host that runs its callbacks on its main thread: every gesture call waits (at most 2 s)
// for that thread to activate the instance, as a host busy activating would make it wait.
class MainThreadHost : public RecordingBridge {
public:
    Pelmor* plugin = nullptr;
    std::atomic<int> callbacks{0};
    std::atomic<int> stalled{0};
    ~MainThreadHost() override { joinMainThreads(); }
    void beginEdit(int idx) override {
        RecordingBridge::beginEdit(idx);
        ++callbacks;
        auto done = std::make_shared<std::atomic<bool>>(false);
        mains_.emplace_back([this, done] {
            plugin->OnActivate(true);
            done->store(true);
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (!done->load()) ++stalled;  // left to finish once the pass lets go
    }
    void joinMainThreads() {
        for (std::thread& t : mains_) t.join();
        mains_.clear();
    }

private:
    std::vector<std::thread> mains_;
};

// The idle pass tells the host of track changes with no lock that activation waits for.
TEST(PelmorHostCalls, GesturesComeWithoutALockThatActivationWaitsFor) {
    MainThreadHost host;
    auto a = makeClocked(&host);
    host.plugin = a.get();
    auto b = makeClocked();
    idleFor({a.get(), b.get()}, 60);
    ASSERT_TRUE(b->postTrackIntent(a->registryClient().slot(), pelmor::TrackState{1.4f, 1, 0.5f, -3.0f}));
    idleFor({a.get(), b.get()}, 40);
    host.joinMainThreads();
    EXPECT_EQ(static_cast<float>(value(*a, kParamDrive)), 1.4f);
    EXPECT_EQ(host.callbacks.load(), 4) << "Drive, Mix, Out, Anchor";
    EXPECT_EQ(host.stalled.load(), 0) << "activation had to wait for a host callback";
    EXPECT_EQ(gestureParams(host), (std::vector<int>{kParamDrive, kParamMix, kParamOut, kParamAnchor}));
}

// Flushes from the idle pass and from elsewhere never interleave their gestures, and an
// instance being destroyed waits for a flush in progress.
TEST(PelmorHostCalls, FlushesNeverInterleaveAndDestructionWaitsForOne) {
    {
        RecordingBridge bridge;
        auto p = makeClocked(&bridge);
        idleAll({p.get()});
        // Each flusher also marks changes itself, so that both have work however the three
        // threads are scheduled.
        constexpr uint32_t kAll = kTrackBitDrive | kTrackBitMix | kTrackBitOut | kTrackBitAnchor;
        std::atomic<bool> stop{false};
        std::thread marker([&] {
            while (!stop.load()) p->machineLink().addHostNotifications(kAll);
        });
        std::thread other([&] {
            for (int i = 0; i < 300; ++i) {
                p->machineLink().addHostNotifications(kAll);
                p->flushHostNotifications();
            }
        });
        for (int i = 0; i < 300; ++i) {
            p->machineLink().addHostNotifications(kAll);
            p->OnIdle();
        }
        other.join();
        stop = true;
        marker.join();
        const auto params = gestureParams(bridge);
        EXPECT_FALSE(params.empty());
        EXPECT_EQ(std::count(params.begin(), params.end(), -1), 0) << "interleaved gestures";
    }
    {
        struct BlockingHost : RecordingBridge {
            std::atomic<bool> entered{false}, release{false};
            void beginEdit(int idx) override {
                RecordingBridge::beginEdit(idx);
                entered = true;
                while (!release.load()) std::this_thread::yield();
            }
        } host;
        fw::InstanceInfo info;
        info.format = fw::Format::Vst3;
        info.bridge = &host;
        auto* p = new Pelmor(info);
        p->machineLink().addHostNotifications(kTrackBitDrive);
        std::thread idle([&] { p->OnIdle(); });
        while (!host.entered.load()) std::this_thread::yield();
        std::atomic<bool> destroyed{false};
        std::thread hostMain([&] {
            delete p;
            destroyed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(destroyed.load()) << "the destructor waits for the flush";
        host.release = true;
        idle.join();
        hostMain.join();
        EXPECT_TRUE(destroyed.load());
    }
}

}  // namespace
