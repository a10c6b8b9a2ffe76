// The editor's snapshot of the registry.

#include "ShmTestSupport.h"

#include <cmath>
#include <limits>
#include <thread>

namespace pelmor::test {
namespace {

class UiSnapshotTest : public SegmentTest {
protected:
    // A snapshot pre-filled with values the call must not invent.
    static PelmorSHM::UiSnapshot prefilled() {
        // Every field gets a distinctive value, so a test can tell which fields the call wrote and
        // which it left alone.
        PelmorSHM::UiSnapshot s;
        s.connected = true;
        s.rail = 0.33f;
        s.sumLoad = 4.0f;
        s.sumReference = 5.0f;
        s.liveCount = 17;
        s.mySlot = 42;
        for (auto& lane : s.lanes) {
            lane.live = true;
            lane.id = 99;
            lane.load = 9.0f;
            lane.drive = 1.75f;
            std::strcpy(lane.trackName, "keep");
            std::strcpy(lane.customName, "keep too");
        }
        return s;
    }
};

// The client is never opened. The test expects the snapshot to set `connected` to false and keep
// every other prefilled value.
TEST_F(UiSnapshotTest, ClosedClientOnlyClearsConnected) {
    PelmorSHM a(name_);
    PelmorSHM::UiSnapshot s = prefilled();
    a.uiSnapshot(s);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.rail, 0.33f);
    EXPECT_EQ(s.liveCount, 17);
    EXPECT_EQ(s.mySlot, 42);
    EXPECT_TRUE(s.lanes[0].live);
    EXPECT_STREQ(s.lanes[7].trackName, "keep");
}

TEST_F(UiSnapshotTest, CopiesRailAndLiveLanes) {
    // Opening three clients in order gives them slots 0, 1 and 2. The test reads `b` as lane 1 and
    // expects slot 2 to be free.
    PelmorSHM a(name_), b(name_), c(name_);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    ASSERT_TRUE(c.open());
    b.setTrackName("Drums");
    b.setCustomName("Kit");
    MachineDemand d = demandOf(0.5, 0.25, 0.5, true);
    d.drive = 1.25;
    d.mix = 0.5;
    d.out = 2.0;
    double rail = 0;
    // Both steps pass the same time, 1000, so `a` and `b` publish in one round. `rail` is only an
    // out-value here.
    ASSERT_TRUE(a.stepAt(demandOf(1.0, 1.0, 0.5), rail, 1000));  // leader
    ASSERT_TRUE(b.stepAt(d, rail, 1000));
    // Closing `c` leaves two live slots, `a` and `b`. `liveCount` is therefore 2, and lane 2 is
    // free.
    c.close();  // slot 2 free again

    PelmorSHM::UiSnapshot s = prefilled();
    b.uiSnapshot(s);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.mySlot, 1);
    EXPECT_EQ(s.liveCount, 2);  // own slot included
    // The registry-wide values are compared exactly against the registry, so the snapshot must
    // copy them unchanged when they are finite.
    EXPECT_EQ(s.rail, a.registry()->rail);
    EXPECT_EQ(s.sumLoad, a.registry()->sumLoad);
    EXPECT_EQ(s.sumReference, a.registry()->sumReference);

    const PelmorSHM::UiLane& lane = s.lanes[1];
    EXPECT_TRUE(lane.live);
    EXPECT_EQ(lane.id, b.id());
    EXPECT_EQ(lane.load, 0.5f);
    EXPECT_EQ(lane.reference, 0.25f);
    EXPECT_TRUE(lane.anchor);
    EXPECT_EQ(lane.drive, 1.25f);
    EXPECT_EQ(lane.mix, 0.5f);
    EXPECT_EQ(lane.out, 2.0f);
    EXPECT_STREQ(lane.trackName, "Drums");
    EXPECT_STREQ(lane.customName, "Kit");

    // A free slot: only `live` is written.
    EXPECT_FALSE(s.lanes[2].live);
    // `id` still holds the prefilled 99, which shows that a free lane gets only `live` written.
    EXPECT_EQ(s.lanes[2].id, 99u);
    EXPECT_STREQ(s.lanes[2].trackName, "keep");
}

// Claimed a moment ago, nothing published yet: live, no load, names as pre-filled.
TEST_F(UiSnapshotTest, JustClaimedSlotShowsNoLoad) {
    // `b` claims slot 1 but never steps. The lane must read as live with zero load and reference.
    // `drive` and the names keep their prefilled values.
    PelmorSHM a(name_), b(name_);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    PelmorSHM::UiSnapshot s = prefilled();
    a.uiSnapshot(s);
    const PelmorSHM::UiLane& lane = s.lanes[1];
    EXPECT_TRUE(lane.live);
    EXPECT_EQ(lane.id, b.id());
    EXPECT_EQ(lane.load, 0.0f);
    EXPECT_EQ(lane.reference, 0.0f);
    EXPECT_FALSE(lane.anchor);
    EXPECT_EQ(lane.drive, 1.75f);
    EXPECT_STREQ(lane.trackName, "keep");
    EXPECT_STREQ(lane.customName, "keep too");
}

struct LaneNameCase {
    const char* label;
    std::size_t length;    // bytes written into the slot's name field, without a NUL
    std::size_t expected;  // bytes the lane shows
};

class UiSnapshotNames : public UiSnapshotTest, public ::testing::WithParamInterface<LaneNameCase> {};

TEST_P(UiSnapshotNames, AreAlwaysTerminated) {
    PelmorSHM a(name_);
    ASSERT_TRUE(a.open());
    SlotLoad l;
    // The name is zeroed and then filled with `length` bytes of 'n'. With length 40 no NUL is
    // left, which the "fortyWithoutNul" case relies on.
    std::memset(l.trackName, 0, sizeof l.trackName);
    std::memset(l.trackName, 'n', GetParam().length);
    // `customName` has no terminator at all. The test expects a 39-byte string, so the snapshot
    // must cap and terminate it.
    std::memset(l.customName, 'c', sizeof l.customName);  // never terminated
    a.registry()->slots[0].load.store(l);
    PelmorSHM::UiSnapshot s = prefilled();
    a.uiSnapshot(s);
    EXPECT_EQ(std::strlen(s.lanes[0].trackName), GetParam().expected);
    EXPECT_EQ(s.lanes[0].trackName[39], '\0');
    EXPECT_EQ(std::strlen(s.lanes[0].customName), 39u);
}

// The three cases are 39, 40 and 0 bytes written. With 40 bytes, one byte is dropped so the name
// still ends in a NUL.
INSTANTIATE_TEST_SUITE_P(Lengths, UiSnapshotNames,
                         ::testing::Values(LaneNameCase{"exactly39", 39, 39}, LaneNameCase{"fortyWithoutNul", 40, 39},
                                           LaneNameCase{"empty", 0, 0}),
                         CaseLabel());

// Values the editor divides and draws with are finite and in range.
TEST_F(UiSnapshotTest, GarbageSlotValuesAreSanitised) {
    PelmorSHM a(name_);
    ASSERT_TRUE(a.open());
    PelmorRegistry& r = *a.registry();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Both registry sums are invalid. The test expects each to read as 0.
    r.sumLoad = nan;
    r.sumReference = -std::numeric_limits<float>::infinity();
    SlotLoad l;
    l.load = nan;
    l.reference = -1.0f;
    l.drive = std::numeric_limits<float>::infinity();
    l.mix = 50.0f;
    l.out = nan;
    // Every bit of `anchor` is set. The test expects any such nonzero value to show as `anchor`
    // true.
    l.anchor = 0xFFFFFFFFu;
    r.slots[0].load.store(l);
    // State 1 counts as live, so slots 0 and 9 give `liveCount` 2. State 12345 on slot 10 counts
    // as neither free nor live, so that lane is not shown as live.
    r.slots[9].state = 1;
    r.slots[9].id = 7;
    r.slots[9].load.store(l);
    r.slots[10].state = 12345;  // neither free nor live
    PelmorSHM::UiSnapshot s = prefilled();
    a.uiSnapshot(s);
    EXPECT_EQ(s.sumLoad, 0.0f);
    EXPECT_EQ(s.sumReference, 0.0f);
    EXPECT_EQ(s.liveCount, 2);
    EXPECT_FALSE(s.lanes[10].live);
    for (int i : {0, 9}) {
        const PelmorSHM::UiLane& lane = s.lanes[i];
        EXPECT_EQ(lane.load, 0.0f);
        EXPECT_EQ(lane.reference, 0.0f);
        // An infinite `drive` and a `mix` of 50 both come back as 1.0. A NaN `out` comes back as
        // 0.
        EXPECT_EQ(lane.drive, 1.0f);
        EXPECT_EQ(lane.mix, 1.0f);
        EXPECT_EQ(lane.out, 0.0f);
        EXPECT_TRUE(lane.anchor);
    }
}

// The idle thread renames while the audio thread publishes and the editor thread takes
// snapshots: every name seen is one that was set, never a mix of two.
TEST_F(UiSnapshotTest, NamesCrossThreadsWhole) {
    PelmorSHM a(name_), viewer(name_);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(viewer.open());
    // A 39-character name fills the field. If a read tore across a rename to "Bb", it would show a
    // string that equals neither name, and `bad` would count it.
    const std::string longName(39, 'A');
    const std::string shortName = "Bb";
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        double rail = 0;
        while (!stop.load()) a.step(demandOf(0.5, 1.0, 0.5), rail);
    });
    std::thread idle([&] {
        for (int i = 0; !stop.load(); ++i) {
            // The track name and the custom name alternate in opposite phase. A snapshot that
            // paired fields from two different writes would still pass, so only each name on its
            // own is checked for wholeness.
            a.setTrackName(i % 2 ? longName.c_str() : shortName.c_str());
            a.setCustomName(i % 2 ? shortName.c_str() : longName.c_str());
            a.writeHeartbeat();
            a.publishShare(TrackState{}, TrackState{}, TrackState{});
        }
    });
    long seen = 0, bad = 0;
    PelmorSHM::UiSnapshot snap;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        viewer.uiSnapshot(snap);
        const std::string track = snap.lanes[0].trackName, custom = snap.lanes[0].customName;
        // Snapshots taken before the first publish show an empty name, so they are not counted.
        if (track.empty()) continue;
        ++seen;
        bad += (track != longName && track != shortName) || (custom != longName && custom != shortName);
    }
    stop.store(true);
    audio.join();
    idle.join();
    EXPECT_GT(seen, 0);
    EXPECT_EQ(bad, 0);
}

// ---- Names every editor draws ------------------------------------------------------------------

struct DrawableNameCase {
    const char* label;
    std::string input;
    std::string shown;  // what every lane shows, set through the client or written by a peer
};

// GoogleTest uses this to print a failing case by its label instead of dumping the struct's raw
// bytes.
void PrintTo(const DrawableNameCase& c, std::ostream* os) { *os << c.label; }

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD, the replacement character

// Each case pairs raw name bytes with the drawable string the lane must show. Bad bytes become
// `kFffd`, and control characters become spaces.
const DrawableNameCase kDrawableNames[] = {
    {"validPassesUnchanged", "Bass \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x9B",
     "Bass \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x9B"},
    {"strayByte", "Bass\xFF", "Bass" + kFffd},
    {"strayContinuation", "\x80Keys", kFffd + "Keys"},
    {"truncatedAtTheEnd", "Keys\xE2\x82", "Keys" + kFffd + kFffd},
    {"truncatedBeforeAscii", "Ke\xC3ys", "Ke" + kFffd + "ys"},
    {"overlongSlash",
     "a\xC0\xAF"
     "b",
     "a" + kFffd + kFffd + "b"},
    {"surrogate", "x\xED\xA0\x80", "x" + kFffd + kFffd + kFffd},
    {"aboveUnicode", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"tabAndLineEnds", "Lead\tVox\r\n", "Lead Vox  "},
    {"deleteAndC1",
     "a\x7F"
     "b\xC2\x85"
     "c\x1B",
     "a b c "},
    // The replacement is longer than the byte it replaces: the cut still falls between characters.
    {"replacementCutWhole", std::string(37, 'n') + "\xFF", std::string(37, 'n')},
    {"replacementFitsAt36",
     std::string(36, 'n') + "\xFF"
                            "zz",
     std::string(36, 'n') + kFffd},
};

class DrawableNames : public UiSnapshotTest, public ::testing::WithParamInterface<DrawableNameCase> {};

// Names set through the client are published drawable: valid UTF-8, no control characters.
TEST_P(DrawableNames, AreWhatTheClientPublishes) {
    const DrawableNameCase& c = GetParam();
    PelmorSHM a(name_), viewer(name_);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(viewer.open());
    a.setTrackName(c.input.c_str());
    // The custom name gets a "*" prefix, so it is one byte longer than the track name. This
    // exercises the cut at a different byte offset.
    a.setCustomName(("*" + c.input).c_str());
    double rail = 0;
    ASSERT_TRUE(a.step(demandOf(0.5, 1.0, 0.5), rail));
    PelmorSHM::UiSnapshot s;
    viewer.uiSnapshot(s);
    EXPECT_EQ(std::string(s.lanes[a.slot()].trackName), c.shown);
    const std::string custom = s.lanes[a.slot()].customName;
    // The shown custom name must be a prefix of the expected full name, so any cut falls between
    // characters.
    EXPECT_EQ(custom, ("*" + c.shown).substr(0, custom.size()));
    // With the extra "*", only one character may be lost, and it is at most 3 bytes. For example,
    // in "replacementFitsAt36" the expected name is 40 bytes, and the shown one is 37; 37 + 3 = 40
    // is at least 39.
    EXPECT_GE(custom.size() + 3, std::min<std::size_t>(39, c.shown.size() + 1)) << "cut by at most one character";
    char own[kSlotNameBytes];
    a.trackName(own);
    // The client's own copy of the name must equal the drawable form it published, not the raw
    // input.
    EXPECT_EQ(std::string(own), c.shown) << "the client keeps what it publishes";
}

// A peer of another build (or garbage) wrote the names straight into its slot: every reader
// still gets them drawable.
TEST_P(DrawableNames, AreWhatEveryReaderSees) {
    const DrawableNameCase& c = GetParam();
    PelmorSHM a(name_), viewer(name_);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(viewer.open());
    SlotLoad l;
    // Writing straight into the slot bypasses `setTrackName`. The reader alone must make these
    // names drawable. The input is capped one byte short of the field.
    std::memcpy(l.trackName, c.input.data(), std::min(c.input.size(), kSlotNameBytes - 1));
    std::memcpy(l.customName, c.input.data(), std::min(c.input.size(), kSlotNameBytes - 1));
    // Both tests in this suite use `a`'s own slot, so the viewer's snapshot lane is `a.slot()`.
    a.registry()->slots[a.slot()].load.store(l);
    PelmorSHM::UiSnapshot s;
    viewer.uiSnapshot(s);
    EXPECT_EQ(std::string(s.lanes[a.slot()].trackName), c.shown);
    EXPECT_EQ(std::string(s.lanes[a.slot()].customName), c.shown);
}

// Each table row runs both tests: names set through the client, and names written raw into a slot.
INSTANTIATE_TEST_SUITE_P(Table, DrawableNames, ::testing::ValuesIn(kDrawableNames), CaseLabel());

}  // namespace
}  // namespace pelmor::test
