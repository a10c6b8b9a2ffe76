// The instance state chunk: the exact bytes a fresh instance writes, the round trip, every
// older layout and short chunk with its return position, out-of-range fields, the name and
// preset link rules, and a deterministic fuzz of the reader.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "PelmorTestKit.h"

namespace {

using namespace pelmortest;

std::vector<uint8_t> bytes(const fw::ByteChunk& c) { return {c.getData(), c.getData() + c.size()}; }

// A chunk holding exactly these bytes (one allocation of exactly that size, so that a read past
// the end is caught by the address sanitizer).
fw::ByteChunk exact(const std::vector<uint8_t>& bytes) {
    fw::ByteChunk c;
    c.putBytes(bytes.data(), static_cast<int>(bytes.size()));
    return c;
}

fw::ByteChunk prefix(const fw::ByteChunk& c, int n) {
    std::vector<uint8_t> b = bytes(c);
    b.resize(static_cast<size_t>(n));
    return exact(b);
}

std::string textAt(const fw::ByteChunk& c, int offset) {
    return std::string(reinterpret_cast<const char*>(c.getData()) + offset,
                       strnlen(reinterpret_cast<const char*>(c.getData()) + offset, 64));
}

std::vector<double> paramValues(Pelmor& p) {
    std::vector<double> v;
    for (int i = 0; i < kNumParams; ++i) v.push_back(p.getParam(i)->value());
    return v;
}

// ---- Writing ----------------------------------------------------------------------------------

TEST(PelmorState, FreshInstanceWritesTheExact316Bytes) {
    auto p = makePelmor();
    fw::ByteChunk chunk;
    ASSERT_TRUE(p->SerializeState(chunk));
    ChunkWriter want;
    want.u32(0x50454C4Du).u32(3).text("").i32(960).i32(600).text("");
    want.f32(1.0f).i32(0).i32(1).f32(1.0f).i32(0).i32(0).i32(0);
    want.values(defaultValues());
    ASSERT_EQ(chunk.size(), 316);
    EXPECT_EQ(bytes(chunk), bytes(want.chunk));
    EXPECT_EQ(std::vector<uint8_t>(chunk.getData(), chunk.getData() + 4),
              (std::vector<uint8_t>{0x4D, 0x4C, 0x45, 0x50}));
    fw::ByteChunk again;
    ASSERT_TRUE(p->SerializeState(again));
    EXPECT_EQ(bytes(again), bytes(chunk)) << "appends, the same every time";
}

// Sizes outside 100..8000 are written as the design size.
TEST(PelmorState, WrittenEditorSizeIsThePlausibleOneOrTheDesignSize) {
    struct Case {
        int w, h, wantW, wantH;
    };
    for (const Case& c :
         {Case{1200, 800, 1200, 800}, Case{99, 100, 960, 100}, Case{8000, 8001, 8000, 600}, Case{-5, 0, 960, 600}}) {
        auto p = makePelmor();
        p->setStoredEditorSize(c.w, c.h);
        fw::ByteChunk chunk;
        ASSERT_TRUE(p->SerializeState(chunk));
        int32_t w = 0, h = 0;
        chunk.get(&w, 72);
        chunk.get(&h, 76);
        EXPECT_EQ(w, c.wantW) << c.w;
        EXPECT_EQ(h, c.wantH) << c.h;
    }
}

// Writing and reading back restores the values, the editor size, the custom name and the A/B
// slots' drive and anchor (their mix and out come back as 1 and 0); the restored instance
// writes the same bytes.
TEST(PelmorState, RoundTrip) {
    auto a = makePelmor();
    const std::vector<double> values = {1, 0.31, 0.42, 0.13, 7.25, 2.5, 120, 1.5, 4,
                                        2, 1.7,  0.35, -4.5, 1,    1,   0,   1,   0.6};
    for (int i = 0; i < kNumParams; ++i) a->getParam(i)->set(values[static_cast<size_t>(i)]);
    a->setStoredEditorSize(1234, 777);
    a->machineLink().requestRename("Lead \xc3\xa9", true);
    a->OnIdle();
    const pelmor::TrackState kept[2] = {{1.25f, 1, 0.3f, 5.0f}, {0.5f, 0, 0.7f, -2.0f}};
    const bool valid[2] = {true, true};
    a->machineLink().setAbSlots(kept, valid);
    a->machineLink().setAbActive(1);
    fw::ByteChunk chunk;
    ASSERT_TRUE(a->SerializeState(chunk));

    RecordingBridge bridge;
    auto b = makePelmor(&bridge);
    EXPECT_EQ(b->UnserializeState(chunk, 0), 316);
    EXPECT_EQ(paramValues(*b), values);
    EXPECT_EQ(b->storedEditorWidth(), 1234);
    EXPECT_EQ(b->storedEditorHeight(), 777);
    EXPECT_EQ(b->getEditorWidth(), 1234) << "the framework's editor size too";
    EXPECT_STREQ(b->machineLink().names().custom, "Lead \xc3\xa9");
    EXPECT_TRUE(b->machineLink().names().hasCustom);
    EXPECT_TRUE(b->machineLink().names().requestPending);
    EXPECT_TRUE(b->machineLink().names().requestCustom);
    EXPECT_EQ(pelmortest::abSlot(*b, 0).drive, 1.25f);
    EXPECT_EQ(pelmortest::abSlot(*b, 0).anchor, 1);
    // Mix and out of the slots are not stored: they take the restored track's.
    EXPECT_EQ(pelmortest::abSlot(*b, 0).mix, 0.35f);
    EXPECT_EQ(pelmortest::abSlot(*b, 0).out, -4.5f);
    EXPECT_EQ(pelmortest::abSlot(*b, 1).drive, 0.5f);
    EXPECT_EQ(pelmortest::abSlot(*b, 1).mix, 0.35f);
    EXPECT_EQ(pelmortest::abSlot(*b, 1).out, -4.5f);
    EXPECT_TRUE(pelmortest::abSlotValid(*b, 0) && pelmortest::abSlotValid(*b, 1));
    EXPECT_EQ(b->machineLink().abActive(), 1);
    EXPECT_TRUE(gestureCalls(bridge).empty()) << "the host restores: it is not told";
    fw::ByteChunk again;
    ASSERT_TRUE(b->SerializeState(again));
    auto expected = bytes(chunk);
    // Mix and out of the slots are not stored, so they are the same bytes.
    EXPECT_EQ(bytes(again), expected);
}

// ---- Reading every layout ---------------------------------------------------------------------

struct LayoutCase {
    const char* what;
    fw::ByteChunk chunk;
    int startPos;
    int result;
    int valuesRead;      // parameters taken from the chunk, from index 0
    bool sizeRead;       // editor size 1111 x 666 taken
    const char* name;    // custom name afterwards ("" none)
    const char* preset;  // restoredPresetName afterwards
    bool abRead;         // A/B block taken (A drive 1.5)
};

std::vector<double> marked() {
    // Values that differ from the defaults, each inside its range.
    return {0, 0.11, 0.22, 0.33, 5.5, -1.5, 99, 0.5, 1.5, 2, 1.9, 0.45, -6, 1, 1, 0, 1, 0.25};
}

fw::ByteChunk layout(uint32_t version) {
    ChunkWriter w;
    w.u32(0x50454C4Du).u32(version);
    if (version >= 1) w.text("Old Name").i32(1111).i32(666);
    if (version >= 2) w.text("Collapse");
    if (version >= 3) w.f32(1.5f).i32(1).i32(1).f32(0.5f).i32(0).i32(1).i32(1);
    w.values(marked());
    return w.chunk;
}

TEST(PelmorState, ReadsEveryLayoutAndReturnsThePositionAfterTheLastValue) {
    ChunkWriter headerless;
    headerless.values(marked());
    ChunkWriter three;
    three.values({5, 0.1, 0.2});
    ChunkWriter prefixed;
    prefixed.text("").u32(0).u32(0).u32(0).u32(0);  // 80 bytes of something else first
    for (uint8_t b : bytes(layout(3))) prefixed.chunk.putBytes(&b, 1);
    const LayoutCase cases[] = {
        {"headerless, 18 values", headerless.chunk, 0, 144, 18, false, "", "", false},
        {"headerless, 3 values", three.chunk, 0, 24, 3, false, "", "", false},
        {"headerless, 3 bytes", exact({1, 2, 3}), 0, -1, 0, false, "", "", false},
        {"empty", fw::ByteChunk{}, 0, -1, 0, false, "", "", false},
        {"magic only", prefix(layout(3), 4), 0, -1, 0, false, "", "", false},
        {"magic and half a version", prefix(layout(3), 6), 0, -1, 0, false, "", "", false},
        {"version 0", layout(0), 0, 152, 18, false, "", "", false},
        {"version 1", layout(1), 0, 224, 18, true, "Old Name", "", false},
        {"version 2", layout(2), 0, 288, 18, true, "Old Name", "Collapse", false},
        {"version 3", layout(3), 0, 316, 18, true, "Old Name", "Collapse", true},
        {"version 9 reads as 3", layout(9), 0, 316, 18, true, "Old Name", "Collapse", true},
        {"version 1 cut inside the name", prefix(layout(1), 50), 0, -1, 0, false, "", "", false},
        {"version 3 of 100 bytes", prefix(layout(3), 100), 0, 96, 2, true, "Old Name", "", false},
        {"version 3 without its last value", prefix(layout(3), 308), 0, 308, 17, true, "Old Name", "Collapse", true},
        {"version 3 at position 80", prefixed.chunk, 80, 396, 18, true, "Old Name", "Collapse", true},
        {"a negative start", layout(3), -1, -1, 0, false, "", "", false},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = makePelmor();
        const std::vector<double> before = paramValues(*p);
        const fw::ByteChunk chunk = exact(bytes(c.chunk));
        EXPECT_EQ(p->UnserializeState(chunk, c.startPos), c.result);
        const std::vector<double> after = paramValues(*p);
        std::vector<double> want = before;
        if (c.result == 96) {
            // The two values come from the bytes at 80: the start of the preset name field.
            double v[2];
            std::memcpy(v, chunk.getData() + 80, sizeof v);
            want[0] = p->getParam(0)->constrain(v[0]);
            want[1] = p->getParam(1)->constrain(v[1]);
        } else if (std::string(c.what) == "headerless, 3 values") {
            want[0] = 5, want[1] = 0.1, want[2] = 0.2;
        } else {
            for (int i = 0; i < c.valuesRead; ++i) want[static_cast<size_t>(i)] = marked()[static_cast<size_t>(i)];
        }
        EXPECT_EQ(after, want);
        EXPECT_EQ(p->storedEditorWidth(), c.sizeRead ? 1111 : 960);
        EXPECT_EQ(p->storedEditorHeight(), c.sizeRead ? 666 : 600);
        EXPECT_EQ(std::string(p->machineLink().names().hasCustom ? p->machineLink().names().custom : ""), c.name);
        EXPECT_EQ(p->presets().linkedNameForState(), c.preset);
        EXPECT_EQ(pelmortest::abSlot(*p, 0).drive, c.abRead ? 1.5f : 1.0f);
        EXPECT_EQ(pelmortest::abSlotValid(*p, 1), c.abRead);
        EXPECT_EQ(p->machineLink().abActive(), c.abRead ? 1 : 0);
    }
}

// Fields outside their ranges: the size is ignored as a pair, an unknown active slot is A, the
// slots' drive is brought into range; the fields after them are still read from their places.
TEST(PelmorState, OutOfRangeFieldsAreIgnoredOrBroughtIntoRange) {
    struct Case {
        const char* what;
        int32_t width, height;
        float aDrive;
        int32_t active;
        int wantWidth, wantHeight;
        float wantDrive;
        int wantActive;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"width 50", 50, 700, 1.5f, 1, 960, 600, 1.5f, 1},
        {"height 99", 1000, 99, 1.5f, 1, 960, 600, 1.5f, 1},
        {"width 8001", 8001, 700, 1.5f, 1, 960, 600, 1.5f, 1},
        {"both at the limits", 100, 8000, 1.5f, 0, 100, 8000, 1.5f, 0},
        {"active slot 2", 1000, 700, 1.5f, 2, 1000, 700, 1.5f, 0},
        {"active slot -1", 1000, 700, 1.5f, -1, 1000, 700, 1.5f, 0},
        {"drive 7", 1000, 700, 7.0f, 1, 1000, 700, 2.0f, 1},
        {"drive NaN", 1000, 700, nan, 1, 1000, 700, 1.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateV3 s;
        s.width = c.width;
        s.height = c.height;
        s.preset = "Tape Room";
        s.aDrive = c.aDrive;
        s.active = c.active;
        s.values[1] = 0.77;
        auto p = makePelmor();
        EXPECT_EQ(p->UnserializeState(s.chunk(), 0), 316);
        EXPECT_EQ(p->storedEditorWidth(), c.wantWidth);
        EXPECT_EQ(p->storedEditorHeight(), c.wantHeight);
        EXPECT_EQ(p->getEditorWidth(), c.wantWidth);
        EXPECT_EQ(pelmortest::abSlot(*p, 0).drive, c.wantDrive);
        EXPECT_EQ(p->machineLink().abActive(), c.wantActive);
        EXPECT_EQ(p->presets().linkedNameForState(), "Tape Room");
        EXPECT_EQ(p->getParam(kParamSag)->value(), 0.77);
    }
}

// Values are stepped where the parameter is stepped and clamped to the range; a NaN never
// reaches a parameter (it keeps the value it had).
TEST(PelmorState, ValuesAreSteppedClampedAndNaNKeepsTheOldValue) {
    struct Case {
        int param;
        double stored;
        double want;  // NaN: the value before
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {kParamCharacter, 2.6, 3}, {kParamCharacter, 2.5, 3}, {kParamCharacter, 7, 5},  {kParamCharacter, nan, nan},
        {kParamSag, 5, 1},         {kParamSag, -inf, 0},      {kParamSag, nan, nan},    {kParamHpf, inf, 400},
        {kParamHpf, 100.4, 100.4}, {kParamQuality, -3, 0},    {kParamQuality, 1.49, 1}, {kParamAnchor, 0.4, 0},
        {kParamAnchor, 0.5, 1},    {kParamOut, 13, 12},       {kParamDrive, -nan, nan}, {kParamMachineDrive, 1e300, 2},
    };
    for (const Case& c : cases) {
        auto p = makePelmor();
        p->getParam(c.param)->set(p->getParam(c.param)->getMin());
        const double before = p->getParam(c.param)->value();
        StateV3 s;
        s.values[static_cast<size_t>(c.param)] = c.stored;
        EXPECT_EQ(p->UnserializeState(s.chunk(), 0), 316);
        const double got = p->getParam(c.param)->value();
        EXPECT_EQ(got, std::isnan(c.want) ? before : c.want) << p->getParam(c.param)->getName() << " " << c.stored;
        EXPECT_TRUE(std::isfinite(got));
    }
}

// ---- Names and the preset link ----------------------------------------------------------------

// An empty name clears a custom name in force (and the next idle pass removes it from the
// shared machine); into an instance without one it posts nothing. A name fills all 63 bytes
// at most, whatever the field holds.
TEST(PelmorState, NameField) {
    auto p = makePelmor();
    auto viewer = makePelmor();
    p->machineLink().requestRename("Mine", true);
    p->OnIdle();
    Block blk(96);
    blk.run(*p);
    auto snap = std::make_unique<pelmor::PelmorSHM::UiSnapshot>();
    viewer->registryClient().uiSnapshot(*snap);
    ASSERT_STREQ(snap->lanes[p->registryClient().slot()].customName, "Mine");
    StateV3 empty;
    EXPECT_EQ(p->UnserializeState(empty.chunk(), 0), 316);
    EXPECT_FALSE(p->machineLink().names().hasCustom);
    EXPECT_TRUE(p->machineLink().names().requestPending);
    EXPECT_FALSE(p->machineLink().names().requestCustom);
    p->OnIdle();
    blk.run(*p);
    viewer->registryClient().uiSnapshot(*snap);
    EXPECT_STREQ(snap->lanes[p->registryClient().slot()].customName, "") << "removed from the shared machine";

    auto q = makePelmor();
    EXPECT_EQ(q->UnserializeState(empty.chunk(), 0), 316);
    EXPECT_FALSE(q->machineLink().names().requestPending) << "nothing to remove";

    StateV3 full;
    full.name = std::string(64, 'z');  // no terminating zero in the field
    EXPECT_EQ(q->UnserializeState(full.chunk(), 0), 316);
    EXPECT_EQ(std::string(q->machineLink().names().custom), std::string(63, 'z'));
    EXPECT_EQ(std::string(q->machineLink().names().requestName), std::string(63, 'z'));
    StateV3 inner;
    inner.name = std::string("ab\0cd", 5);
    EXPECT_EQ(q->UnserializeState(inner.chunk(), 0), 316);
    EXPECT_STREQ(q->machineLink().names().custom, "ab");
}

// The linked preset name is written only while the machine still equals the linked preset.
// A name restored but not linked yet (no idle pass since) is written as it came.
TEST(PelmorState, LinkedPresetNameOnlyWhileNotModified) {
    auto p = makePelmor();
    p->OnIdle();
    auto written = [&] {
        fw::ByteChunk c;
        EXPECT_TRUE(p->SerializeState(c));
        return textAt(c, 80);
    };
    EXPECT_EQ(written(), "") << "no preset linked";
    p->presets().recallPreset(4);
    EXPECT_EQ(written(), "Tape Room");
    hostSets(*p, kParamSag, 0.5, fw::ParamSource::UI);
    p->OnIdle();
    EXPECT_EQ(written(), "") << "modified";
    hostSets(*p, kParamSag, 0.72f, fw::ParamSource::UI);
    p->OnIdle();
    EXPECT_EQ(written(), "Tape Room");
    p->presets().editPresets([](pelmor::PresetLibrary& lib) {
        lib.current = 99;
        lib.modified = false;
        return 0;
    });
    EXPECT_EQ(written(), "") << "a current index past the end";

    auto q = makePelmor();
    StateV3 s;
    s.preset = "Valve Warmth";
    ASSERT_EQ(q->UnserializeState(s.chunk(), 0), 316);
    fw::ByteChunk c;
    ASSERT_TRUE(q->SerializeState(c));
    EXPECT_EQ(textAt(c, 80), "Valve Warmth") << "saved again before the idle pass linked it";
}

// Step 9: every value reaches the engine and, once synchronised, the shared machine.
TEST(PelmorState, RestoredValuesReachTheEngineAndTheSharedMachine) {
    auto p = makePelmor();
    auto other = makePelmor();
    StateV3 s;
    s.values[kParamCharacter] = 4;
    EXPECT_EQ(p->UnserializeState(s.chunk(), 0), 316);
    EXPECT_EQ(p->registryClient().machineGen(), 0u) << "not synchronised yet: nothing published";
    Block blk(64);
    blk.run(*p);
    EXPECT_EQ(p->engine().params().character, 4);
    idleAll({p.get(), other.get()});
    const uint64_t gen = p->registryClient().machineGen();
    s.values[kParamCharacter] = 1;
    EXPECT_EQ(p->UnserializeState(s.chunk(), 0), 316);
    EXPECT_GT(p->registryClient().machineGen(), gen);
    other->OnIdle();
    EXPECT_EQ(other->getParam(kParamCharacter)->value(), 1);
    EXPECT_NE(p->machineLink().pendingEdit(), -1) << "a restore after synchronisation is an undoable edit";
}

// ---- A reopened project and the machine left in the segment -------------------------------------

// Closed hosts left "iron" in the segment; a project saved with "bus" is restored into a new
// instance before its first idle pass. Nobody else playing on the machine: the project's machine
// becomes the machine. Another instance playing on it (one of this process that has adopted the
// machine, or a slot with a live heartbeat): the shared machine is adopted, as any joining
// instance does. Slots that only look live (a stopped heartbeat, one from the future) and
// instances still being set up (joined, not yet adopted) do not count.
TEST(PelmorRestoredMachine, WinsOnlyOverAMachineNobodyPlays) {
    constexpr double kBus = 0, kIron = 4, kValve = 1;
    enum class Other { None, Settled, Unsettled, StoppedBeat, FutureBeat };
    struct Case {
        const char* what;
        Other other;
        bool restoredWins;
    };
    const Case cases[] = {
        {"nobody else", Other::None, true},
        {"an instance that has adopted the machine", Other::Settled, false},
        {"an instance joined but not yet adopted", Other::Unsettled, true},
        {"a slot whose heartbeat stopped 11 s ago", Other::StoppedBeat, true},
        {"a slot whose heartbeat is in the future", Other::FutureBeat, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRegistry registry;
        {
            auto leftover = makePelmor();
            leftover->OnIdle();
            hostSets(*leftover, kParamCharacter, kIron);
            hostSets(*leftover, kParamSag, 0.8);
        }  // closed: the segment keeps iron and no live slot

        std::unique_ptr<Pelmor> other;
        if (c.other != Other::None) {
            other = makePelmor();
            if (c.other != Other::Unsettled) other->OnIdle();
            if (c.other == Other::StoppedBeat || c.other == Other::FutureBeat) {
                pelmor::PelmorRegistry* reg = other->registryClient().registry();
                ASSERT_NE(reg, nullptr);
                pelmor::Slot& slot = reg->slots[other->registryClient().slot()];
                const auto now = static_cast<int64_t>(std::time(nullptr));
                pelmor::atomicStore(slot.heartbeat, c.other == Other::StoppedBeat ? now - 11 : now + 3600);
            }
        }

        auto p = makePelmor();
        StateV3 saved;
        saved.values[kParamCharacter] = kBus;
        saved.values[kParamSag] = 0.3;
        ASSERT_EQ(p->UnserializeState(saved.chunk(), 0), 316);
        p->OnIdle();
        pelmor::MachineState shared;
        ASSERT_TRUE(p->registryClient().loadMachine(shared));
        if (c.restoredWins) {
            EXPECT_EQ(value(*p, kParamCharacter), kBus);
            EXPECT_EQ(value(*p, kParamSag), 0.3) << "exactly as restored";
            EXPECT_EQ(shared.character, 0);
        } else {
            EXPECT_EQ(value(*p, kParamCharacter), kIron);
            EXPECT_EQ(shared.character, 4);
        }
        // Every instance ends on one machine.
        if (other) {
            idleAll({other.get(), p.get()});
            EXPECT_EQ(value(*other, kParamCharacter), value(*p, kParamCharacter));
        }

        // A project state restored once the machine is adopted is an edit of the shared machine,
        // whoever else plays on it.
        saved.values[kParamCharacter] = kValve;
        ASSERT_EQ(p->UnserializeState(saved.chunk(), 0), 316);
        idleAll({p.get()});
        ASSERT_TRUE(p->registryClient().loadMachine(shared));
        EXPECT_EQ(shared.character, 1);
        p.reset();
        other.reset();
    }
}

// ---- Fuzz -------------------------------------------------------------------------------------

// Random and mutated chunks: the reader never crashes or reads past the end (run under the
// address sanitizer by hand), leaves every parameter finite and in range, every text
// terminated, the sizes plausible, and the instance able to write its state again.
TEST(PelmorStateFuzz, RandomAndMutatedChunks) {
    std::mt19937 rng(20240611);
    auto p = makePelmor();
    auto other = makePelmor();
    std::vector<std::vector<uint8_t>> seeds;
    for (uint32_t v : {0u, 1u, 2u, 3u, 4u}) seeds.push_back(bytes(layout(v)));
    seeds.push_back(bytes(StateV3{}.chunk()));
    const int iterations = 6000;
    for (int it = 0; it < iterations; ++it) {
        std::vector<uint8_t> bytes;
        const int kind = it % 3;
        if (kind == 0) {
            bytes.resize(std::uniform_int_distribution<size_t>(0, 400)(rng));
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            if (bytes.size() >= 8 && (rng() & 1)) {
                const uint32_t magic = 0x50454C4Du;
                const uint32_t version = rng() % 6;
                std::memcpy(bytes.data(), &magic, 4);
                std::memcpy(bytes.data() + 4, &version, 4);
            }
        } else {
            bytes = seeds[rng() % seeds.size()];
            const int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits && !bytes.empty(); ++e) {
                switch (rng() % 4) {
                    case 0:
                        bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
                        break;
                    case 1:
                        bytes.resize(rng() % (bytes.size() + 1));
                        break;
                    case 2: {  // a special double somewhere
                        const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                                   std::numeric_limits<double>::infinity(), -1e308, 1e-310, -0.0};
                        const double d = specials[rng() % 5];
                        if (bytes.size() >= 8) std::memcpy(bytes.data() + rng() % (bytes.size() - 7), &d, 8);
                        break;
                    }
                    default:
                        bytes.push_back(static_cast<uint8_t>(rng()));
                        break;
                }
            }
        }
        const fw::ByteChunk chunk = exact(bytes);
        const int start = (it % 17 == 0) ? static_cast<int>(rng() % 12) - 2 : 0;
        const int result = p->UnserializeState(chunk, start);
        ASSERT_TRUE(result == -1 || (result > start && result <= chunk.size())) << it << " " << result;
        for (int i = 0; i < kNumParams; ++i) {
            const fw::Param* prm = p->getParam(i);
            ASSERT_TRUE(std::isfinite(prm->value()) && prm->value() >= prm->getMin() && prm->value() <= prm->getMax())
                << it << " param " << i << " = " << prm->value();
        }
        ASSERT_LT(strnlen(p->machineLink().names().custom, MachineLink::kNameSize),
                  static_cast<size_t>(MachineLink::kNameSize));
        ASSERT_LT(strnlen(p->machineLink().names().requestName, MachineLink::kNameSize),
                  static_cast<size_t>(MachineLink::kNameSize));
        ASSERT_LE(p->presets().linkedNameForState().size(), 63u);
        const int w = p->storedEditorWidth(), h = p->storedEditorHeight();
        ASSERT_TRUE((w == 960 && h == 600) || (w >= 100 && w <= 8000 && h >= 100 && h <= 8000));
        for (int slot = 0; slot < 2; ++slot) {
            const pelmor::TrackState t = pelmortest::abSlot(*p, slot);
            ASSERT_TRUE(t.drive >= 0.0f && t.drive <= 2.0f) << it;
            ASSERT_TRUE(t.anchor == 0 || t.anchor == 1);
        }
        ASSERT_TRUE(p->machineLink().abActive() == 0 || p->machineLink().abActive() == 1);
        if (it % 250 == 0) {
            idleAll({p.get(), other.get()});
            fw::ByteChunk out;
            ASSERT_TRUE(p->SerializeState(out));
            ASSERT_EQ(out.size(), 316);
        }
    }
}

}  // namespace
