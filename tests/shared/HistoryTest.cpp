// The registry side of machine-wide undo, A/B, the preset link, intents, the machine box,
// track shares and the switch word.

#include "ShmTestSupport.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace pelmor::test {
namespace {

// Fixture with two instances on one segment, opened in order, so a_ claims slot 0 and b_ slot 1;
// tests write through one instance and read through the other to show the state lives in the
// shared registry, not in either object.
class Registry : public SegmentTest {
protected:
    void SetUp() override {
        SegmentTest::SetUp();
        a_ = std::make_unique<PelmorSHM>(name_);
        b_ = std::make_unique<PelmorSHM>(name_);
        // Opening both inside SetUp means every test starts with slots 0 and 1 held; a failed open
        // stops the test before its body runs.
        ASSERT_TRUE(a_->open());
        ASSERT_TRUE(b_->open());
    }
    void TearDown() override {
        // Both instances are released before the base class teardown runs, so each gives up its
        // slot first.
        a_.reset();
        b_.reset();
        SegmentTest::TearDown();
    }

    // History entries are told apart by their machine's Sag.
    static GlobalSnapshot entry(int k) {
        GlobalSnapshot g;
        // Entry k carries Sag k/100, so entry(7) holds 0.07f; entryIndex multiplies back and
        // rounds, turning 0.07f*100, which need not be exactly 7.0f, into 7.
        g.machine.sag = static_cast<float>(k) / 100.0f;
        return g;
    }
    static int entryIndex(const GlobalSnapshot& g) { return static_cast<int>(std::lround(g.machine.sag * 100.0f)); }

    std::unique_ptr<PelmorSHM> a_, b_;
};

// ---- captureGlobal ---------------------------------------------------------------

TEST_F(Registry, CaptureNeedsAMachine) {
    GlobalSnapshot g;
    // captureGlobal fails until some instance has published the machine record, and fails on an
    // instance that never opened.
    EXPECT_FALSE(a_->captureGlobal(g));  // machine never published
    PelmorSHM closed(name_);
    EXPECT_FALSE(closed.captureGlobal(g));
}

TEST_F(Registry, CaptureTakesMachineAbAndLiveTracks) {
    MachineState m;
    m.character = 1;
    m.sag = 0.8f;
    a_->publishMachine(m);
    MachineState slotB;
    slotB.knee = 9.0f;
    // Only B (index 1) is written, so A keeps the default MachineState.
    a_->storeAbMachine(1, slotB);
    a_->publishAbActive(1);
    // Fields in order drive, anchor, mix, out; live and the two A/B records differ in every field,
    // so a mixed-up copy would show.
    TrackState live{1.5f, 1, 0.5f, -6.0f};
    TrackState ab0{0.5f, 0, 1.0f, 0.0f};
    TrackState ab1{2.0f, 1, 0.25f, 3.0f};
    // b_ publishes into its own slot 1, which becomes tracks[1] in the capture.
    ASSERT_TRUE(b_->publishShare(live, ab0, ab1));
    // A share left in a slot that is not live does not count.
    Slot& stale = a_->registry()->slots[7];
    TrackShare old;
    old.id = 1234;
    old.live.drive = 0.1f;
    stale.share.store(old);

    GlobalSnapshot g;
    // A non-zero reserved value shows capture clears the field rather than leaving the caller's
    // value.
    g.reserved = 9;
    ASSERT_TRUE(a_->captureGlobal(g));
    EXPECT_EQ(g.machine.character, 1);
    EXPECT_EQ(g.machine.sag, 0.8f);
    EXPECT_EQ(g.abMachine[0].knee, MachineState{}.knee);  // never written: default
    EXPECT_EQ(g.abMachine[1].knee, 9.0f);
    EXPECT_EQ(g.abActive, 1u);
    EXPECT_EQ(g.reserved, 0u);
    EXPECT_EQ(g.tracks[1].id, b_->id());
    EXPECT_EQ(g.tracks[1].live.drive, 1.5f);
    EXPECT_EQ(g.tracks[1].live.anchor, 1);
    EXPECT_EQ(g.tracks[1].ab[1].out, 3.0f);
    EXPECT_EQ(g.tracks[0].id, 0u);  // a published no share yet
    // Slot 7's stale share comes back as a default record: id 0 and drive 1.0, not 1234 and 0.1.
    EXPECT_EQ(g.tracks[7].id, 0u);
    EXPECT_EQ(g.tracks[7].live.drive, 1.0f);
}

// ---- Undo ring ---------------------------------------------------------------------

struct RingCase {
    const char* label;
    int pushes;
    std::uint32_t count, cursor, base;
};

class UndoRing : public Registry, public ::testing::WithParamInterface<RingCase> {};

TEST_P(UndoRing, KeepsTheNewest32) {
    const RingCase& c = GetParam();
    // Odd pushes go through a_, even ones through b_, so both instances append to the one shared
    // ring.
    for (int k = 1; k <= c.pushes; ++k) ASSERT_TRUE((k % 2 ? a_ : b_)->pushUndo(entry(k), false));
    PelmorRegistry& r = *a_->registry();
    EXPECT_EQ(r.undoCount, c.count);
    EXPECT_EQ(r.undoCursor, c.cursor);
    // undoBase is the ring position of the oldest kept entry: with 40 pushes, 8 entries were
    // dropped and the oldest sits at position 8.
    EXPECT_EQ(r.undoBase, c.base);
    GlobalSnapshot g;
    // The current entry is the last push, and b_ sees it though a_ made half the pushes.
    ASSERT_TRUE(b_->loadUndoCurrent(g));
    EXPECT_EQ(entryIndex(g), c.pushes);
    // Undo walks back to the oldest entry kept, then stops.
    int steps = 0;
    // Each successful step lowers the cursor by one and returns the entry there; undoMove returns
    // false once the cursor is at the oldest kept entry.
    while (a_->undoMove(-1, g)) {
        ++steps;
        EXPECT_EQ(entryIndex(g), c.pushes - steps);
    }
    // The cursor starts at count - 1, so exactly that many steps reach the oldest entry; with 40
    // pushes that is 31 steps ending at entry 9.
    EXPECT_EQ(steps, static_cast<int>(c.count) - 1);
    EXPECT_FALSE(a_->canUndo());
}

// wrapsTwice: 70 pushes drop 38 entries, and 38 modulo 32 leaves undoBase 6; thirtyThree drops
// one, so base 1.
INSTANTIATE_TEST_SUITE_P(Pushes, UndoRing,
                         ::testing::Values(RingCase{"one", 1, 1, 0, 0}, RingCase{"five", 5, 5, 4, 0},
                                           RingCase{"full", 32, 32, 31, 0}, RingCase{"thirtyThree", 33, 32, 31, 1},
                                           RingCase{"forty", 40, 32, 31, 8}, RingCase{"wrapsTwice", 70, 32, 31, 6}),
                         CaseLabel());

TEST_F(Registry, UndoTwiceThenEditDropsRedo) {
    for (int k = 1; k <= 5; ++k) ASSERT_TRUE(a_->pushUndo(entry(k), false));
    GlobalSnapshot g;
    // Five pushes leave the cursor at 4; two undos bring it to 2, which holds entry 3.
    ASSERT_TRUE(b_->undoMove(-1, g));
    ASSERT_TRUE(b_->undoMove(-1, g));
    EXPECT_EQ(entryIndex(g), 3);
    EXPECT_TRUE(a_->canRedo());
    // A new push while redo is possible first discards entries 4 and 5 above the cursor, then
    // appends: three kept plus one gives count 4, cursor 3.
    ASSERT_TRUE(a_->pushUndo(entry(9), false));
    EXPECT_EQ(a_->undoCount(), 4u);  // the old cursor 2, plus one
    EXPECT_EQ(a_->undoCursor(), 3u);
    EXPECT_FALSE(a_->canRedo());
    EXPECT_FALSE(a_->undoMove(+1, g));
    // Undo from entry 9 lands on entry 3, since entries 4 and 5 are gone.
    ASSERT_TRUE(a_->undoMove(-1, g));
    EXPECT_EQ(entryIndex(g), 3);
}

TEST_F(Registry, UndoMoveSignalsEveryInstance) {
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(a_->pushUndo(entry(k), false));
    // undoApplyGen is one shared counter, so each instance reads the same value; each successful
    // move, from either instance, adds one.
    const std::uint64_t gen = b_->undoApplyGen();
    GlobalSnapshot g;
    ASSERT_TRUE(a_->undoMove(-1, g));
    EXPECT_EQ(b_->undoApplyGen(), gen + 1);
    GlobalSnapshot seenByB;
    ASSERT_TRUE(b_->loadUndoCurrent(seenByB));
    // The cursor is shared: after a_ stepped back, b_'s current entry is 2, not 3.
    EXPECT_EQ(entryIndex(seenByB), 2);
    ASSERT_TRUE(b_->undoMove(+1, g));
    EXPECT_EQ(entryIndex(g), 3);
    EXPECT_EQ(a_->undoApplyGen(), gen + 2);
    // Past either end: nothing moves, nothing is signalled.
    EXPECT_FALSE(b_->undoMove(+1, g));
    EXPECT_EQ(a_->undoApplyGen(), gen + 2);
}

TEST_F(Registry, EmptyHistoryHasNothingToStep) {
    GlobalSnapshot g;
    // With no entries, moves, the current load and both queries all fail.
    EXPECT_FALSE(a_->undoMove(-1, g));
    EXPECT_FALSE(a_->undoMove(+1, g));
    EXPECT_FALSE(a_->loadUndoCurrent(g));
    EXPECT_FALSE(a_->canUndo());
    EXPECT_FALSE(a_->canRedo());
}

TEST_F(Registry, SeedingHappensOnce) {
    // seedUndo writes only into an empty history; b_'s later seed returns false and leaves entry 1
    // as the one entry.
    EXPECT_TRUE(a_->seedUndo(entry(1)));
    EXPECT_FALSE(b_->seedUndo(entry(2)));
    EXPECT_EQ(a_->undoCount(), 1u);
    GlobalSnapshot g;
    ASSERT_TRUE(b_->loadUndoCurrent(g));
    EXPECT_EQ(entryIndex(g), 1);
}

TEST_F(Registry, ReplaceCurrentOverwritesInPlace) {
    EXPECT_TRUE(a_->pushUndo(entry(1), true));  // empty: appended
    ASSERT_TRUE(a_->pushUndo(entry(2), false));
    // With entries present, replace=true overwrites the entry at the cursor instead of appending,
    // so entry 2 becomes entry 3 and the count stays 2.
    ASSERT_TRUE(a_->pushUndo(entry(3), true));
    EXPECT_EQ(a_->undoCount(), 2u);
    GlobalSnapshot g;
    ASSERT_TRUE(a_->loadUndoCurrent(g));
    EXPECT_EQ(entryIndex(g), 3);
}

// Raw undoCount, undoCursor and undoBase values written straight into the registry, each out of
// range in one case, all three in allMax.
struct BadIndicesCase {
    const char* label;
    std::uint32_t count, cursor, base;
};

class UndoGarbage : public Registry, public ::testing::WithParamInterface<BadIndicesCase> {};

// History indices holding garbage are never used to index the ring; the next locked
// operation puts them back in range and history works again.
TEST_P(UndoGarbage, IndicesAreBoundedAndRepaired) {
    PelmorRegistry& r = *a_->registry();
    // Written without the registry mutex, as a process dying mid-update would leave them.
    r.undoCount = GetParam().count;
    r.undoCursor = GetParam().cursor;
    r.undoBase = GetParam().base;
    GlobalSnapshot g;
    b_->loadUndoCurrent(g);  // may fail, must not crash
    // The getters report bounded values even before anything repairs the stored fields.
    EXPECT_LE(a_->undoCount(), 32u);
    EXPECT_LE(a_->undoCursor(), 31u);
    // A locked push brings the indices back into range and appends; afterwards cursor < count <=
    // 32 and base < 32.
    ASSERT_TRUE(a_->pushUndo(entry(4), false));
    EXPECT_LE(r.undoCount, 32u);
    EXPECT_LT(r.undoCursor, r.undoCount);
    EXPECT_LT(r.undoBase, 32u);
    ASSERT_TRUE(b_->loadUndoCurrent(g));
    // Whatever the garbage was, the entry just pushed is the current one.
    EXPECT_EQ(entryIndex(g), 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, UndoGarbage,
                         ::testing::Values(BadIndicesCase{"countTooLarge", 77, 3, 2},
                                           BadIndicesCase{"cursorPastCount", 5, 90, 0},
                                           BadIndicesCase{"baseOutOfRing", 4, 1, 4000000000u},
                                           BadIndicesCase{"allMax", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}),
                         CaseLabel());

// ---- Machine, A/B, shares ----------------------------------------------------------

TEST_F(Registry, MachineBoxAndCounter) {
    MachineState m;
    // Before any publish, loadMachine fails and the generation counter reads 0.
    EXPECT_FALSE(b_->loadMachine(m));
    EXPECT_EQ(b_->machineGen(), 0u);
    m.character = 4;
    m.sag = 0.92f;
    // publishMachine returns the new generation, 1 after the first publish.
    EXPECT_EQ(a_->publishMachine(m), 1u);
    EXPECT_EQ(b_->machineGen(), 1u);
    MachineState seen;
    ASSERT_TRUE(b_->loadMachine(seen));
    EXPECT_EQ(seen.character, 4);
    EXPECT_EQ(seen.sag, 0.92f);
    PelmorSHM closed(name_);
    // An instance that never opened returns 0 and leaves the shared counter at 1.
    EXPECT_EQ(closed.publishMachine(m), 0u);
    EXPECT_EQ(b_->machineGen(), 1u);
}

TEST_F(Registry, NoNaNIsWrittenIntoTheSegment) {
    MachineState m;
    m.sag = std::numeric_limits<float>::quiet_NaN();
    m.character = 40;
    // publishMachine sanitizes before writing: the NaN Sag becomes the default and character 40 is
    // clamped to 5.
    a_->publishMachine(m);
    EXPECT_EQ(a_->registry()->machine.value.sag, MachineState{}.sag);
    EXPECT_EQ(a_->registry()->machine.value.character, 5);
    TrackState t{std::numeric_limits<float>::infinity(), 3, 0.5f, 0.0f};
    ASSERT_TRUE(b_->publishShare(t, t, t));
    // publishShare sanitizes too: the infinite drive becomes the default 1.0, and the record is
    // stamped with the publisher's id.
    EXPECT_EQ(b_->registry()->slots[1].share.value.live.drive, 1.0f);
    EXPECT_EQ(b_->registry()->slots[1].share.value.id, b_->id());
}

TEST_F(Registry, GarbageMachineLoadsInRange) {
    MachineState m;
    m.knee = 1e30f;
    m.quality = -9;
    a_->registry()->machine.store(m);  // written by a foreign build
    MachineState seen;
    // loadMachine sanitizes on the way out: knee 1e30 clamps to 14.0 and quality -9 to 0, though
    // the stored bytes were never checked.
    ASSERT_TRUE(b_->loadMachine(seen));
    EXPECT_EQ(seen.knee, 14.0f);
    EXPECT_EQ(seen.quality, 0);
}

TEST_F(Registry, AbPrimitives) {
    EXPECT_EQ(b_->abActive(), 0u);
    MachineState m;
    // Before any store, loading A fails; index 2 is neither A nor B and is refused.
    EXPECT_FALSE(b_->loadAbMachine(0, m));
    EXPECT_FALSE(a_->storeAbMachine(2, m));
    m.bias = 0.7f;
    ASSERT_TRUE(a_->storeAbMachine(0, m));
    // publishAbActive returns the new abGen, which b_ then reads as 1.
    EXPECT_EQ(a_->publishAbActive(1), 1u);
    EXPECT_EQ(b_->abGen(), 1u);
    EXPECT_EQ(b_->abActive(), 1u);
    MachineState seen;
    ASSERT_TRUE(b_->loadAbMachine(0, seen));
    EXPECT_EQ(seen.bias, 0.7f);

    GlobalSnapshot g;
    g.abMachine[1].bias = 0.2f;
    g.abActive = 0;
    // restoreAbFromSnapshot copies both A/B machines and the active index from a snapshot without
    // bumping abGen.
    ASSERT_TRUE(b_->restoreAbFromSnapshot(g));
    EXPECT_EQ(a_->abActive(), 0u);
    EXPECT_EQ(a_->abGen(), 1u);  // a restore is not a toggle
    ASSERT_TRUE(a_->loadAbMachine(1, seen));
    EXPECT_EQ(seen.bias, 0.2f);
    g.abActive = 5;  // neither A nor B: left as it is
    ASSERT_TRUE(b_->restoreAbFromSnapshot(g));
    EXPECT_EQ(a_->abActive(), 0u);
}

// ---- Preset link -------------------------------------------------------------------

struct LinkCase {
    const char* label;
    const char* name;  // null allowed
    std::string expected;
};

class Link : public Registry, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Link, PublishedNameReadEverywhere) {
    // out is filled first so a failed read can be seen to leave it unchanged.
    PresetLink out = makePresetLink("untouched");
    EXPECT_FALSE(b_->readPresetLink(out));  // linkGen 0: no link yet
    EXPECT_STREQ(out.name, "untouched");
    // publishPresetLink returns the new linkGen; a null name publishes an empty link rather than
    // failing.
    EXPECT_EQ(a_->publishPresetLink(GetParam().name), 1u);
    EXPECT_EQ(b_->linkGen(), 1u);
    ASSERT_TRUE(b_->readPresetLink(out));
    EXPECT_EQ(std::string(out.name), GetParam().expected);
}

// long70 comes back as its first 63 bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, Link,
    ::testing::Values(LinkCase{"tapeRoom", "Tape Room", "Tape Room"}, LinkCase{"none", nullptr, ""},
                      LinkCase{"long70", "0123456789012345678901234567890123456789012345678901234567890123456789",
                               "012345678901234567890123456789012345678901234567890123456789012"}),
    CaseLabel());

TEST_F(Registry, LinkWithoutTerminatorIsCut) {
    // A name with no terminator, written straight into the segment; setting linkGen to 3 makes the
    // read count it as published.
    PresetLink garbage;
    std::memset(garbage.name, 'x', sizeof garbage.name);
    a_->registry()->link.store(garbage);
    a_->registry()->linkGen = 3;
    PresetLink out;
    ASSERT_TRUE(b_->readPresetLink(out));
    // The reader cuts its copy at 63 bytes, so strlen stays within the field.
    EXPECT_EQ(std::strlen(out.name), 63u);
}

TEST_F(Registry, PresetsGenerationCounts) {
    EXPECT_EQ(b_->presetsGen(), 0u);
    // Each bump returns the new count; both instances read the one shared counter.
    EXPECT_EQ(a_->bumpPresetsGen(), 1u);
    EXPECT_EQ(a_->bumpPresetsGen(), 2u);
    EXPECT_EQ(b_->presetsGen(), 2u);
}

// ---- Intents -----------------------------------------------------------------------

TEST_F(Registry, IntentReachesTheTargetOnly) {
    TrackState t{0.5f, 1, 0.25f, -3.0f};
    // A track cannot post to itself, to an unclaimed slot, or outside slots 0 to 63.
    EXPECT_FALSE(a_->postIntent(a_->slot(), t));  // own track
    EXPECT_FALSE(a_->postIntent(5, t));           // free slot
    EXPECT_FALSE(a_->postIntent(64, t));
    EXPECT_FALSE(a_->postIntent(-1, t));
    EXPECT_EQ(b_->intentGen(), 0u);
    // The intent lands in b_'s slot: only b_'s intentGen moves, and intentTarget records b_'s id.
    ASSERT_TRUE(a_->postIntent(b_->slot(), t));
    EXPECT_EQ(b_->intentGen(), 1u);
    EXPECT_EQ(b_->intentTarget(), b_->id());
    TrackState got;
    ASSERT_TRUE(b_->loadIntent(got));
    EXPECT_EQ(got.drive, 0.5f);
    EXPECT_EQ(got.anchor, 1);
    EXPECT_EQ(got.mix, 0.25f);
    EXPECT_EQ(got.out, -3.0f);
    EXPECT_EQ(a_->intentGen(), 0u);
}

// An intent left for the previous owner of a slot names that owner, not the new one.
TEST_F(Registry, StaleIntentInAReusedSlotNamesTheOldOwner) {
    ASSERT_TRUE(a_->postIntent(b_->slot(), TrackState{}));
    const std::uint64_t oldOwner = b_->id();
    const std::int32_t s = b_->slot();
    // b_ gives up slot s; the next opener takes it, being the lowest free index.
    b_->close();
    PelmorSHM next(name_);
    ASSERT_TRUE(next.open());
    ASSERT_EQ(next.slot(), s);
    // The intent record and its counter stay in the slot across owners, so intentGen is already 1
    // for the new owner; comparing intentTarget with id() tells the stale intent apart.
    EXPECT_EQ(next.intentGen(), 1u);
    EXPECT_EQ(next.intentTarget(), oldOwner);
    EXPECT_NE(next.intentTarget(), next.id());
}

// ---- Switches ----------------------------------------------------------------------

TEST_F(Registry, SwitchWordInForce) {
    // setSwitches ORs bits into the shared word and clearSwitches removes them, so each instance
    // sees the other's changes.
    a_->setSwitches(kSwitchBypass | kSwitchMatch);
    EXPECT_EQ(b_->switches(), kSwitchBypass | kSwitchMatch);
    b_->clearSwitches(kSwitchBypass);
    EXPECT_EQ(a_->switches(), kSwitchMatch);
    // switches() masks the stored word to the three known bits, so garbage high bits read back as
    // just kSwitchDelta.
    a_->registry()->globalSwitches = 0xFFFFFFF0u | kSwitchDelta;  // garbage high bits
    EXPECT_EQ(a_->switches(), kSwitchDelta);

    PelmorSHM alone(name_);  // not open: its own word
    EXPECT_EQ(alone.switches(), 0u);
    // The local word is masked the same way: 0x100 is dropped.
    alone.setSwitches(kSwitchDelta | 0x100u);
    EXPECT_EQ(alone.switches(), kSwitchDelta);
    alone.clearSwitches(kSwitchDelta);
    EXPECT_EQ(alone.switches(), 0u);
    // The shared word still holds kSwitchDelta; the unopened instance's changes never reached it.
    EXPECT_EQ(a_->switches(), kSwitchDelta);
}

// ---- Names -------------------------------------------------------------------------

TEST_F(Registry, NamesAreCutAtCharacterBoundaries) {
    const std::string name45 = std::string(38, 'a') + "\xE2\x82\xAC" + "bcdz";  // 45 bytes
    // Names keep at most 39 bytes and never split a character: the three-byte character at bytes
    // 38 to 40 would cross the limit, so the name stops after the 38 'a's.
    b_->setCustomName(name45.c_str());
    b_->setTrackName("Vocals");
    char out[kSlotNameBytes];
    b_->customName(out);
    EXPECT_EQ(std::string(out), std::string(38, 'a'));
    b_->trackName(out);
    EXPECT_STREQ(out, "Vocals");
    // A null custom name clears it and leaves the track name as it was.
    b_->setCustomName(nullptr);
    b_->customName(out);
    EXPECT_STREQ(out, "");
    b_->trackName(out);
    EXPECT_STREQ(out, "Vocals");
}

// History written by one process, undone by another.
TEST_F(Registry, HistoryAcrossProcesses) {
    MachineState m;
    m.sag = 0.1f;
    a_->publishMachine(m);
    GlobalSnapshot first;
    ASSERT_TRUE(a_->captureGlobal(first));
    // The seeded first entry holds Sag 0.1; the child process then publishes 0.9 and pushes a
    // second entry through its own instance.
    ASSERT_TRUE(a_->seedUndo(first));
    Child other([&] {
        PelmorSHM c(name_);
        CHILD_CHECK(c.open());
        MachineState edited;
        edited.sag = 0.9f;
        c.publishMachine(edited);
        GlobalSnapshot g;
        CHILD_CHECK(c.captureGlobal(g));
        CHILD_CHECK(c.pushUndo(g, false));
        c.close();
        return 0;
    });
    ASSERT_EQ(other.wait(), 0);
    EXPECT_EQ(a_->undoCount(), 2u);
    GlobalSnapshot g;
    // b_, which took part in neither write, steps back to the seed and forward again to the
    // child's entry.
    ASSERT_TRUE(b_->undoMove(-1, g));
    EXPECT_EQ(g.machine.sag, 0.1f);
    ASSERT_TRUE(b_->undoMove(+1, g));
    EXPECT_EQ(g.machine.sag, 0.9f);
}

}  // namespace
}  // namespace pelmor::test
