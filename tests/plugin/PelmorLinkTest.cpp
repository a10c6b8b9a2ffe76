// The smaller machine-wide channels between Pelmor instances: the preset link, intents (one
// instance's editor setting another track), rename requests and the machine-wide switches.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PelmorTestKit.h"

namespace {

using namespace pelmortest;

// Reads the index of the preset this instance treats as current, under the library's own access
// wrapper; -1 means no current preset.
int current(Pelmor& p) {
    return p.presets().withPresets([](const pelmor::PresetLibrary& lib) { return lib.current; });
}

// Reads whether this instance sees its settings as differing from the current preset.
bool modified(Pelmor& p) {
    return p.presets().withPresets([](const pelmor::PresetLibrary& lib) { return lib.modified; });
}

std::string linkName(Pelmor& p) {
    pelmor::PresetLink link;
    return p.registryClient().readPresetLink(link) ? std::string(link.name) : "<none>";
}

// What another instance's editor shows of a slot (its published load).
pelmor::PelmorSHM::UiLane laneOf(Pelmor& viewer, int slot) {
    // The snapshot is heap-allocated; the test only needs the lane of one slot from it.
    auto snap = std::make_unique<pelmor::PelmorSHM::UiSnapshot>();
    viewer.registryClient().uiSnapshot(*snap);
    return snap->lanes[slot];
}

// ---- Preset link ------------------------------------------------------------------------------

TEST(PelmorLink, RecallIsCurrentEverywhereAndAnEditMarksEveryoneModifiedKeepingTheLink) {
    auto a = makePelmor();
    auto b = makePelmor();
    auto c = makePelmor();
    idleAll({a.get(), b.get(), c.get()});
    // Recalling in a alone must reach b and c through their own idle passes, with no call made on
    // them directly.
    a->presets().recallPreset(4);
    b->OnIdle();
    c->OnIdle();
    for (Pelmor* p : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(current(*p), 4);
        EXPECT_FALSE(modified(*p));
        // Every instance records the link generation it has caught up with, which must match the
        // one a published.
        EXPECT_EQ(p->presets().lastLinkGen(), a->registryClient().linkGen());
    }
    // Kept so the edit below can be shown to leave the link generation untouched.
    const uint64_t linkGen = a->registryClient().linkGen();
    hostSets(*b, kParamSag, 0.5, fw::ParamSource::UI);
    idleAll({b.get(), a.get(), c.get()});
    for (Pelmor* p : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(modified(*p)) << "each instance compares for itself";
        EXPECT_EQ(current(*p), 4) << "the link stays";
    }
    EXPECT_EQ(linkName(*a), "Tape Room");
    EXPECT_EQ(a->registryClient().linkGen(), linkGen) << "an edit does not move the link";
    // 0.72f is taken as the preset's own Sag value; setting it back should clear modified
    // everywhere.
    hostSets(*c, kParamSag, 0.72f, fw::ParamSource::UI);
    idleAll({c.get(), a.get(), b.get()});
    for (Pelmor* p : {a.get(), b.get(), c.get()}) EXPECT_FALSE(modified(*p)) << "back on the preset";
}

TEST(PelmorLink, DeletingTheCurrentPresetLeavesNoCurrentPresetAnywhere) {
    // Gives the saved preset a config directory of its own.
    ConfigHome home;
    auto a = makePelmor();
    auto b = makePelmor();
    auto c = makePelmor();
    idleAll({a.get(), b.get(), c.get()});
    a->presets().savePreset("Mine");
    idleAll({a.get(), b.get(), c.get()});
    // The newly saved preset becomes current at index 6 in all three instances, not only in the
    // one that saved it.
    for (Pelmor* p : {a.get(), b.get(), c.get()}) ASSERT_EQ(current(*p), 6);
    c->presets().deletePreset(6);
    idleAll({a.get(), b.get(), c.get()});
    for (Pelmor* p : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(current(*p), -1);
        EXPECT_TRUE(modified(*p));
    }
    EXPECT_EQ(linkName(*a), "");
}

// The first instance to synchronise brings its restored link into the registry; an instance
// joining later adopts the registry's machine and link in place of its own.
TEST(PelmorLink, FirstInstanceBringsItsRestoredLinkLaterOnesAdoptIt) {
    StateV3 valve;
    valve.preset = "Valve Warmth";
    valve.values = {1, 0.35, 0, 0.12, 3, 0, 16, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1};
    StateV3 collapse;
    collapse.preset = "Collapse";
    collapse.values = {4, 0.92, 0, 0.12, 12, 0, 60, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1};

    auto a = makePelmor();
    // The chunk built from a StateV3 must be read in full; 316 is the value every full read
    // returns here.
    ASSERT_EQ(a->UnserializeState(valve.chunk(), 0), 316);
    // Restoring alone publishes nothing; the link generation stays 0 until the first idle pass.
    EXPECT_EQ(a->registryClient().linkGen(), 0u);
    a->OnIdle();
    EXPECT_EQ(linkName(*a), "Valve Warmth");
    // The restored name is matched against the library by name, giving index 3 and no
    // modification.
    EXPECT_EQ(current(*a), 3);
    EXPECT_FALSE(modified(*a));

    auto b = makePelmor();
    ASSERT_EQ(b->UnserializeState(collapse.chunk(), 0), 316);
    b->OnIdle();
    // b restored a chunk whose first value is 4, but it takes a's value of 1 from the registry.
    EXPECT_EQ(b->getParam(kParamCharacter)->value(), 1) << "the registry's machine wins";
    EXPECT_EQ(current(*b), 3) << "and its link";
    EXPECT_FALSE(modified(*b));
    // b joining does not rewrite the link a brought in.
    EXPECT_EQ(linkName(*a), "Valve Warmth");
}

// ---- Intents ----------------------------------------------------------------------------------

// A remote Mix edit from A's editor reaches B's parameter and B's host as one gesture at B's
// next idle pass, and becomes an entry of the history 250 ms later.
TEST(PelmorIntents, RemoteEditReachesTheTargetsHostAndHistory) {
    RecordingBridge bridgeB;
    auto a = makeClocked();
    auto b = makeClocked(&bridgeB);
    idleAll({a.get(), b.get()});
    hostSets(*b, kParamDrive, 1.4, fw::ParamSource::UI);
    hostSets(*b, kParamAnchor, 1, fw::ParamSource::UI);
    // Fifteen passes are enough to commit both edits; the checks below show that 11 passes fall
    // short of the 250 ms delay and 14 reach it.
    for (int i = 0; i < 15; ++i) idleAll({a.get(), b.get()});  // committed
    Block blk(96);
    // One processed block publishes b's track values, so the lane that a reads below is filled.
    blk.run(*b);  // B's load carries its track values to the editors
    bridgeB.clear();
    // Counted through a, as the history is shared by all instances.
    const uint32_t entries = a->registryClient().undoCount();

    const int slot = b->registryClient().slot();
    const pelmor::PelmorSHM::UiLane lane = laneOf(*a, slot);
    ASSERT_TRUE(lane.live);
    // Starts from b's published values so that only Mix differs. The anchor flag is turned into 0
    // or 1.
    pelmor::TrackState edit{lane.drive, lane.anchor ? 1 : 0, lane.mix, lane.out};
    edit.mix = 0.3f;
    EXPECT_TRUE(a->postTrackIntent(slot, edit));

    b->OnIdle();
    // The parameter holds the float 0.3f widened to double, not the double 0.3.
    EXPECT_EQ(b->getParam(kParamMix)->value(), static_cast<double>(0.3f));
    EXPECT_EQ(b->getParam(kParamDrive)->value(), 1.4) << "the other fields as they were (1.4f from the lane is 1.4)";
    EXPECT_EQ(b->getParam(kParamAnchor)->value(), 1.0);
    // Only the changed field is told to b's host, as one begin/perform/end gesture.
    EXPECT_EQ(gestureParams(bridgeB), std::vector<int>{kParamMix});
    EXPECT_EQ(b->machineLink().pendingEdit(), MachineLink::kEditRemote);
    for (int i = 0; i < 11; ++i) idleAll({a.get(), b.get()});
    EXPECT_EQ(a->registryClient().undoCount(), entries) << "not before 250 ms";
    for (int i = 0; i < 3; ++i) idleAll({a.get(), b.get()});
    EXPECT_EQ(a->registryClient().undoCount(), entries + 1);
    // Later idle passes do not apply the same intent again.
    EXPECT_EQ(gestureParams(bridgeB), std::vector<int>{kParamMix}) << "applied once";

    // Intents posted faster than the target's pass: only the newest counts.
    bridgeB.clear();
    edit.mix = 0.6f;
    a->postTrackIntent(slot, edit);
    edit.mix = 0.7f;
    edit.out = -4.0f;
    // Both intents land before b's pass. Mix and Out each change against 0.3 and the previous Out,
    // so gestures are sent for those two only.
    a->postTrackIntent(slot, edit);
    b->OnIdle();
    EXPECT_EQ(b->getParam(kParamMix)->value(), static_cast<double>(0.7f));
    EXPECT_EQ(gestureParams(bridgeB), (std::vector<int>{kParamMix, kParamOut}));
}

TEST(PelmorIntents, PostingNeedsAnotherLiveTrack) {
    auto a = makePelmor();
    auto b = makePelmor();
    idleAll({a.get(), b.get()});
    const pelmor::TrackState ts{0.5f, 0, 0.5f, 0.0f};
    struct Case {
        const char* what;
        int slot;
        bool posted;
    };
    // Slot 40 is taken to be unused with two instances; kRegistrySlots is one past the last valid
    // index.
    const Case cases[] = {
        {"another live track", b->registryClient().slot(), true},
        {"its own track", a->registryClient().slot(), false},
        {"a free slot", 40, false},
        {"no slot", -1, false},
        {"past the last slot", pelmor::kRegistrySlots, false},
    };
    for (const Case& c : cases) EXPECT_EQ(a->postTrackIntent(c.slot, ts), c.posted) << c.what;
    // Deactivating leaves the registry, so no intent can be posted even to a live track.
    a->OnActivate(false);
    EXPECT_FALSE(a->postTrackIntent(b->registryClient().slot(), ts)) << "unshared";
}

// An intent left in a slot whose owner has gone is not applied by the next owner of the slot.
TEST(PelmorIntents, StaleIntentInAReusedSlotIsIgnored) {
    auto a = makePelmor();
    auto gone = makePelmor();
    idleAll({a.get(), gone.get()});
    const int slot = gone->registryClient().slot();
    EXPECT_TRUE(a->postTrackIntent(slot, pelmor::TrackState{1.8f, 1, 0.2f, 6.0f}));
    const uint64_t goneId = gone->registryClient().id();
    // The intent stays in the slot after its owner is destroyed.
    gone.reset();  // quits before its idle pass took the intent

    RecordingBridge bridge;
    auto next = makePelmor(&bridge);  // most likely at the same address
    ASSERT_EQ(next->registryClient().slot(), slot) << "the new instance reuses the slot";
    // Each owner gets a new id, so the intent addressed to the old id does not match the new
    // owner.
    EXPECT_NE(next->registryClient().id(), goneId) << "a new owner is never taken for the one that left";
    next->OnIdle();
    next->OnIdle();
    // Drive and Mix stay at their defaults of 1.0, so the stale values 1.8 and 0.2 were not
    // applied.
    EXPECT_EQ(next->getParam(kParamDrive)->value(), 1.0);
    EXPECT_EQ(next->getParam(kParamMix)->value(), 1.0);
    EXPECT_EQ(next->machineLink().pendingEdit(), -1);
    EXPECT_TRUE(gestureCalls(bridge).empty());
    // The stale intent's generation is marked as seen, so later passes do not look at it again.
    EXPECT_EQ(next->machineLink().lastIntentGen(), next->registryClient().intentGen()) << "recorded, not retried";

    EXPECT_TRUE(a->postTrackIntent(slot, pelmor::TrackState{0.4f, 0, 1.0f, 0.0f}));
    next->OnIdle();
    EXPECT_EQ(next->getParam(kParamDrive)->value(), static_cast<double>(0.4f)) << "its own intents do arrive";
}

// ---- Renames ----------------------------------------------------------------------------------

struct RenameCase {
    const char* what;
    std::string name;
    // The flag passed with the request; false drops any custom name whatever the text, as the last
    // case shows.
    bool custom;
    std::string local;      // customName afterwards
    bool inForce;           // hasCustomName
    std::string published;  // the slot's customName
};

// Names go out with the idle pass and the next control tick: cut at a character boundary
// within 39 bytes in the registry, kept to 63 bytes in the instance. Clearing the field
// publishes no custom name and leaves the host's track name in place.
TEST(PelmorRenames, CustomNamesArePublishedCutAtACharacterBoundary) {
    // "Ab" (2 bytes), then 14 three-byte characters (42), then "x" (1), gives 45. The 13th
    // character takes bytes 38 to 40, so a 39-byte cut ends at 38.
    const std::string euros = "Ab" + [] {
        std::string s;
        for (int i = 0; i < 14; ++i) s += "\xe2\x82\xac";  // three bytes each
        return s;
    }() + "x";  // 45 bytes
    ASSERT_EQ(euros.size(), 45u);
    const std::string seventy(70, 'n');
    const RenameCase cases[] = {
        {"a short name", "Lead Vox", true, "Lead Vox", true, "Lead Vox"},
        {"45 bytes of multi-byte characters", euros, true, euros, true, euros.substr(0, 38)},
        {"70 bytes", seventy, true, seventy.substr(0, 63), true, seventy.substr(0, 39)},
        {"cleared", "", false, "Earlier", false, ""},
        {"reverted with text", "Ignored", false, "Earlier", false, ""},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingBridge bridge;
        bridge.trackName = "Bass Gtr";
        auto p = makePelmor(&bridge);
        auto viewer = makePelmor();
        p->OnIdle();
        // Setting "Earlier" first shows that clearing keeps the old text locally but takes it out
        // of force.
        p->machineLink().requestRename("Earlier", true);
        p->OnIdle();
        p->machineLink().requestRename(c.name.c_str(), c.custom);
        // A request stays pending until the next idle pass takes it.
        EXPECT_TRUE(p->machineLink().names().requestPending);
        p->OnIdle();
        EXPECT_FALSE(p->machineLink().names().requestPending);
        EXPECT_EQ(std::string(p->machineLink().names().custom), c.local);
        EXPECT_EQ(p->machineLink().names().hasCustom, c.inForce);
        Block blk(96);
        // Publishing to the slot needs a processed block as well as the idle pass.
        blk.run(*p);
        const auto lane = laneOf(*viewer, p->registryClient().slot());
        EXPECT_EQ(std::string(lane.customName), c.published);
        EXPECT_EQ(std::string(lane.trackName), "Bass Gtr");
        fw::ByteChunk chunk;
        ASSERT_TRUE(p->SerializeState(chunk));
        // The local name is read as a C string from byte 8 of the chunk; it is empty when no
        // custom name is in force.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.getData()) + 8), c.inForce ? c.local : "")
            << "the chunk holds the whole local name";
    }
}

TEST(PelmorRenames, LaterRequestReplacesAnEarlierOneAndUnsharedInstancesRenameLocally) {
    auto p = makePelmor();
    auto viewer = makePelmor();
    p->machineLink().requestRename("First", true);
    // Only the latest of two requests made before one idle pass takes effect.
    p->machineLink().requestRename("Second", true);
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().custom, "Second");
    Block blk(96);
    blk.run(*p);
    EXPECT_STREQ(laneOf(*viewer, p->registryClient().slot()).customName, "Second");
    p->OnIdle();
    EXPECT_FALSE(p->machineLink().names().requestPending);

    p->OnActivate(false);
    p->machineLink().requestRename("Alone", true);
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().custom, "Alone");
    EXPECT_TRUE(p->machineLink().names().hasCustom);
    char published[pelmor::kSlotNameBytes];
    // The registry client keeps the name even while unshared, so it can be published after
    // rejoining.
    p->registryClient().customName(published);
    EXPECT_STREQ(published, "Alone") << "kept for publishing once joined again";
}

// ---- Machine-wide switches --------------------------------------------------------------------

TEST(PelmorSwitches, SetInOneInstanceSeenByAllAndClearedBitByBit) {
    auto a = makePelmor();
    auto b = makePelmor();
    // Switch bits from different instances are ORed into one shared word.
    a->machineLink().setMachineSwitch(pelmor::kSwitchBypass | pelmor::kSwitchDelta, true);
    b->machineLink().setMachineSwitch(pelmor::kSwitchMatch, true);
    // kSwitchMask is the union of the three switch bits set above.
    EXPECT_EQ(a->machineSwitches(), pelmor::kSwitchMask);
    // Clearing one bit from b leaves the bits that a set.
    b->machineLink().setMachineSwitch(pelmor::kSwitchDelta, false);
    EXPECT_EQ(a->machineSwitches(), pelmor::kSwitchBypass | pelmor::kSwitchMatch);
    // 0x80 lies outside the mask and is dropped.
    a->machineLink().setMachineSwitch(0x80, true);
    EXPECT_EQ(b->machineSwitches(), pelmor::kSwitchBypass | pelmor::kSwitchMatch) << "only the three bits";
    b->OnActivate(false);
    // Once unshared, b reads its own word, which starts at 0, not the machine's.
    EXPECT_EQ(b->machineSwitches(), 0u) << "unshared: its own word";
    b->machineLink().setMachineSwitch(pelmor::kSwitchDelta, true);
    EXPECT_EQ(b->machineSwitches(), pelmor::kSwitchDelta);
    EXPECT_EQ(a->machineSwitches(), pelmor::kSwitchBypass | pelmor::kSwitchMatch);
}

}  // namespace
