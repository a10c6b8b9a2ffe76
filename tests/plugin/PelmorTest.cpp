/*
 * Checks the plugin class through the test kit's makePelmor factory: the parameter table, the text
 * and value conversions, the sanitising of machine and track state, factory presets and state
 * chunks, editor size rules, idle-time host notifications and track names, audio routing and
 * timing, and the lifecycle. Most tests build a fresh instance; those that watch host traffic pass
 * a RecordingBridge, whose recorded calls are read by their kind letter and the arguments a, b and
 * v. The kTable rows also supply the defaults for presetValues and the sanitising test, so the row
 * order is load-bearing beyond the parameterised test.
 */
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Params.h"
#include "Pelmor.h"
#include "PelmorConfig.h"
#include "PelmorTestKit.h"
#include "support/TestPlugin.h"

namespace {

using fwtest::RecordingBridge;
using pelmortest::makePelmor;

// ---- Parameter table --------------------------------------------------------------------------

struct Row {
    // Must equal the row's position in kTable, because presetValues and the sanitising test index
    // kTable by parameter number.
    int index;
    const char* name;
    fw::Param::Kind kind;
    // Compared with EXPECT_EQ, not a tolerance, so each literal must match the registered double
    // exactly.
    double def, min, max, step;
    const char* label;
    bool automatable;
    // Exact text expected from getDisplay() with no argument, i.e. the display of the default
    // value.
    const char* defaultText;
};

// Lets gtest name a failing row by index and name instead of dumping the struct's bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.index << " " << r.name; }

using K = fw::Param::Kind;
// Row i describes parameter i, and the 18 rows match the asserted nParams() of 18; reordering rows
// breaks presetValues, which pushes defaults in row order and then overwrites by parameter index.
const Row kTable[] = {
    {0, "Character", K::Enum, 3, 0, 5, 1, "", true, "reel"},
    {1, "Sag", K::Double, 0.55, 0, 1, 0.01, "", true, "0.55"},
    {2, "Drift", K::Double, 0.06, 0, 1, 0.01, "", true, "0.06"},
    {3, "Bias", K::Double, 0.05, 0, 1, 0.01, "", true, "0.05"},
    {4, "Knee", K::Double, 4.5, 1, 14, 0.01, "", true, "4.50"},
    {5, "Tilt", K::Double, 0, -6, 6, 0.01, "dB", true, "0.00 dB"},
    {6, "HPF", K::Double, 16, 16, 400, 1, "Hz", true, "16 Hz"},
    {7, "Bump", K::Double, 0, 0, 3, 0.01, "", true, "0.00"},
    {8, "Narrow", K::Double, 3, 0, 6, 0.01, "", true, "3.00"},
    {9, "Quality", K::Enum, 1, 0, 2, 1, "", true, "x4"},
    {10, "Drive", K::Double, 1, 0, 2, 0.01, "", true, "1.00"},
    {11, "Mix", K::Double, 1, 0, 1, 0.01, "", true, "1.00"},
    {12, "Out", K::Double, 0, -12, 12, 0.1, "dB", true, "0.0 dB"},
    {13, "Anchor", K::Bool, 0, 0, 1, 1, "", true, "off"},
    {14, "Bypass", K::Bool, 0, 0, 1, 1, "", true, "off"},
    {15, "Match", K::Bool, 1, 0, 1, 1, "", false, "on"},
    {16, "Delta", K::Bool, 0, 0, 1, 1, "", false, "off"},
    {17, "Machine Drive", K::Double, 1, 0, 2, 0.01, "", true, "1.00"},
};

class PelmorParamTable : public ::testing::TestWithParam<Row> {};

TEST_P(PelmorParamTable, FreshInstanceHasTheTableValues) {
    const Row& r = GetParam();
    auto p = makePelmor();
    // Asserted in every instance so that a changed parameter count stops the row before
    // getParam(r.index) is checked.
    ASSERT_EQ(p->nParams(), 18);
    const fw::Param* param = p->getParam(r.index);
    ASSERT_NE(param, nullptr);
    EXPECT_STREQ(param->getName(), r.name);
    EXPECT_EQ(param->getKind(), r.kind);
    // Both the registered default and the current value must equal def, so construction leaves
    // every parameter at its default.
    EXPECT_EQ(param->getDefault(), r.def);
    EXPECT_EQ(param->value(), r.def);
    EXPECT_EQ(param->getMin(), r.min);
    EXPECT_EQ(param->getMax(), r.max);
    EXPECT_EQ(param->getStep(), r.step);
    EXPECT_STREQ(param->getLabel(), r.label);
    EXPECT_EQ(param->getCanAutomate(), r.automatable);
    EXPECT_EQ(param->getDisplay(), r.defaultText);
}

// Each instance is named by its parameter index, so a failure reports which parameter it was.
INSTANTIATE_TEST_SUITE_P(All18, PelmorParamTable, ::testing::ValuesIn(kTable),
                         [](const auto& tp) { return std::to_string(tp.param.index); });

// getDisplay(i) renders an arbitrary value i rather than the current one; the defaults tie in,
// since Character 3 shows "reel" and Quality 1 shows "x4" in kTable.
TEST(PelmorParams, EnumerationLabelsInValueOrder) {
    auto p = makePelmor();
    const std::vector<std::string> characters = {"bus", "valve", "silicon", "reel", "iron", "oxide"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(p->getParam(kParamCharacter)->getDisplay(i), characters[static_cast<size_t>(i)]);
    const std::vector<std::string> quality = {"x1", "x4", "x8"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p->getParam(kParamQuality)->getDisplay(i), quality[static_cast<size_t>(i)]);
}

// stored is the value expected back from value() after set(input).
struct SetCase {
    int index;
    double input;
    double stored;
};

// Traced: HPF 100.4 stays 100.4 (a Double with step 1 is not rounded), Character 2.6 rounds to 3,
// Anchor 0.5 rounds up to 1, Match 0.49 down to 0, Out 13 and Tilt -6.5 clamp to 12 and -6, Knee
// 0.2 rises to its minimum 1, and NaN leaves Sag at its default 0.55.
TEST(PelmorParams, SettingRoundsSteppedKindsOnlyAndClamps) {
    const SetCase cases[] = {
        {kParamHpf, 100.4, 100.4}, {kParamOut, 13, 12},    {kParamCharacter, 2.6, 3}, {kParamCharacter, 7, 5},
        {kParamQuality, -1, 0},    {kParamAnchor, 0.5, 1}, {kParamMatch, 0.49, 0},    {kParamSag, 0.123, 0.123},
        {kParamKnee, 0.2, 1},      {kParamTilt, -6.5, -6}, {kParamSag, NAN, 0.55},
    };
    for (const SetCase& c : cases) {
        // A fresh instance per case, so an earlier case's set never shows through.
        auto p = makePelmor();
        p->getParam(c.index)->set(c.input);
        EXPECT_DOUBLE_EQ(p->getParam(c.index)->value(), c.stored) << p->getParam(c.index)->getName() << " " << c.input;
    }
}

// value is checked only when ok is true; a rejected text leaves nothing to compare.
struct TextCase {
    int index;
    const char* text;
    bool ok;
    double value;
};

// The cases show that enumeration names match regardless of case ("Reel" gives 3), a unit suffix
// is optional but must be the parameter's own ("120 dB" fails for HPF, "2 Hz" for Tilt), in-range
// conversion clamps ("20 dB" gives 12), and an empty text or "nan" is refused.
TEST(PelmorParams, TextConversionTable) {
    const TextCase cases[] = {
        {kParamCharacter, "iron", true, 4}, {kParamCharacter, "Reel", true, 3}, {kParamCharacter, "tape", false, 0},
        {kParamQuality, "x8", true, 2},     {kParamQuality, "x2", false, 0},    {kParamHpf, "120 Hz", true, 120},
        {kParamHpf, "120", true, 120},      {kParamHpf, "120 dB", false, 0},    {kParamOut, "-3.5 dB", true, -3.5},
        {kParamOut, "-3.5", true, -3.5},    {kParamOut, "20 dB", true, 12},     {kParamTilt, "2 Hz", false, 0},
        {kParamMatch, "off", true, 0},      {kParamMatch, "on", true, 1},       {kParamMatch, "maybe", false, 0},
        {kParamSag, "0.55", true, 0.55},    {kParamSag, "", false, 0},          {kParamMachineDrive, "nan", false, 0},
    };
    // One instance serves every case, since stringToValue is only called and its result written to
    // v here.
    auto p = makePelmor();
    for (const TextCase& c : cases) {
        // Sentinel for v; it is only read when the conversion reports success.
        double v = -999;
        EXPECT_EQ(p->getParam(c.index)->stringToValue(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    // Value texts of chosen values.
    EXPECT_EQ(p->getParam(kParamOut)->getDisplay(-3.5), "-3.5 dB");
    // Sag shows two decimals and no unit, matching its empty label in kTable.
    EXPECT_EQ(p->getParam(kParamSag)->getDisplay(0.55), "0.55");
    EXPECT_EQ(p->getParam(kParamHpf)->getDisplay(16), "16 Hz");
}

// The registry's sanitising agrees with the parameter table (the engine's clamps have the same
// check among the engine tests): defaults, values below and above the range, and not numbers.
TEST(PelmorParams, RegistrySanitisingFollowsTheTable) {
    // Pairs a parameter index with the MachineState float it lands in, so one loop probes every
    // continuous machine field.
    struct Field {
        int index;
        float pelmor::MachineState::*machine;
    };
    const Field fields[] = {
        {kParamSag, &pelmor::MachineState::sag},
        {kParamDrift, &pelmor::MachineState::drift},
        {kParamBias, &pelmor::MachineState::bias},
        {kParamKnee, &pelmor::MachineState::knee},
        {kParamTilt, &pelmor::MachineState::tiltDb},
        {kParamHpf, &pelmor::MachineState::hpfHz},
        {kParamBump, &pelmor::MachineState::bump},
        {kParamNarrow, &pelmor::MachineState::narrow},
        {kParamMachineDrive, &pelmor::MachineState::machineDrive},
    };
    const float nan = std::nanf("");
    for (const Field& f : fields) {
        const Row& r = kTable[f.index];
        // A default-constructed MachineState must already hold the table defaults, compared after
        // conversion to float.
        EXPECT_EQ(pelmor::MachineState{}.*f.machine, static_cast<float>(r.def)) << r.name;
        const struct {
            float in;
            double want;
        } probes[] = {{static_cast<float>(r.min - 1), r.min}, {static_cast<float>(r.max + 1), r.max}, {nan, r.def}};
        for (const auto& probe : probes) {
            pelmor::MachineState m;
            // Only the probed field is disturbed; the others keep their defaults, which sanitized
            // must leave unchanged.
            m.*f.machine = probe.in;
            EXPECT_EQ(pelmor::sanitized(m).*f.machine, static_cast<float>(probe.want)) << r.name << " " << probe.in;
        }
    }
    // The integer enumeration fields clamp too: character 9 becomes 5 (the last of six) and
    // quality -2 becomes 0.
    pelmor::MachineState e;
    e.character = 9;
    e.quality = -2;
    EXPECT_EQ(pelmor::sanitized(e).character, 5);
    EXPECT_EQ(pelmor::sanitized(e).quality, 0);
    // The four positional values land in drive, anchor, mix and out as the checks below read them:
    // 9 clamps to 2, 3 to 1, -1 to 0, and NaN falls back to 0.
    const pelmor::TrackState t = pelmor::sanitized(pelmor::TrackState{9.0f, 3, -1.0f, nan});
    EXPECT_EQ(t.drive, 2.0f);
    EXPECT_EQ(t.anchor, 1);
    EXPECT_EQ(t.mix, 0.0f);
    EXPECT_EQ(t.out, 0.0f);
    // A default TrackState carries the table defaults for Drive and Mix (both 1).
    const pelmor::TrackState d;
    EXPECT_EQ(d.drive, 1.0f);
    EXPECT_EQ(d.mix, 1.0f);
}

// ---- Presets and state ------------------------------------------------------------------------

struct PresetRow {
    const char* name;
    // Only these machine parameters vary between factory presets; presetValues fills every other
    // parameter from kTable.
    double machineDrive, character, bias, knee, tilt, bump, narrow, sag, drift, hpf;
};

// Row i must be the library's item i, including its name, because the preset test compares by
// position.
const PresetRow kPresets[] = {
    {"Init", 1, 3, 0.05, 4.5, 0, 0, 3, 0.55, 0.06, 16},       {"Mix Glue", 1, 3, 0.05, 4.5, 0, 0, 3, 0.42, 0.03, 35},
    {"Console Bus", 1, 0, 0.45, 4.5, -0.5, 0, 0, 0.6, 0, 30}, {"Valve Warmth", 1, 1, 0.12, 3, 0, 0, 0, 0.35, 0, 16},
    {"Tape Room", 1, 3, 0.05, 4.5, 0, 0, 3, 0.72, 0.14, 45},  {"Collapse", 1, 4, 0.12, 12, 0, 0, 0, 0.92, 0, 60},
};

// The 18 doubles of a preset row, every other parameter at its default.
std::vector<double> presetValues(const PresetRow& r) {
    // Starts from all 18 defaults in index order, so v[k] holds parameter k's default before the
    // preset overwrites.
    std::vector<double> v;
    for (const Row& t : kTable) v.push_back(t.def);
    v[kParamMachineDrive] = r.machineDrive;
    v[kParamCharacter] = r.character;
    v[kParamBias] = r.bias;
    v[kParamKnee] = r.knee;
    v[kParamTilt] = r.tilt;
    v[kParamBump] = r.bump;
    v[kParamNarrow] = r.narrow;
    v[kParamSag] = r.sag;
    v[kParamDrift] = r.drift;
    v[kParamHpf] = r.hpf;
    return v;
}

// A bare sequence of doubles with no header; the 144-byte check for 18 values shows each takes 8
// bytes.
fw::ByteChunk chunkOf(const std::vector<double>& values) {
    fw::ByteChunk c;
    for (double d : values) c.put(&d);
    return c;
}

TEST(PelmorPresets, FactoryPresetsAreTheTableMachinesInOrder) {
    // Each row restored as a headerless chunk (18 doubles, the rest at their defaults) gives
    // the machine the library holds under that name.
    auto p = makePelmor();
    for (int i = 0; i < 6; ++i) {
        const PresetRow& r = kPresets[i];
        // UnserializeState answers the bytes consumed or -1, so any non-negative result means the
        // chunk was taken.
        ASSERT_GE(p->UnserializeState(chunkOf(presetValues(r)), 0), 0) << r.name;
        // Reads the machine back out of the restored parameters, then compares it with library
        // item i by both name and content.
        const pelmor::MachineState restored = p->machineFromParams();
        // The lambda's return type deduces to Preset, so the item is returned by value out of
        // withPresets.
        const pelmor::Preset preset = p->presets().withPresets(
            [&](const pelmor::PresetLibrary& lib) { return lib.items.at(static_cast<size_t>(i)); });
        EXPECT_EQ(preset.name, r.name);
        EXPECT_FALSE(pelmor::differsFrom(restored, preset)) << r.name;
    }
}

TEST(PelmorState, CollapseChunkRestoresIronKnee12Sag092) {
    auto p = makePelmor();
    const fw::ByteChunk chunk = chunkOf(presetValues(kPresets[5]));
    // 18 doubles of 8 bytes each.
    ASSERT_EQ(chunk.size(), 144);
    EXPECT_EQ(p->UnserializeState(chunk, 0), 144);
    // Character 4 is "iron" in the enumeration order checked above.
    EXPECT_EQ(p->getParam(kParamCharacter)->getDisplay(), "iron");
    EXPECT_DOUBLE_EQ(p->getParam(kParamKnee)->value(), 12);
    EXPECT_DOUBLE_EQ(p->getParam(kParamSag)->value(), 0.92);
    EXPECT_DOUBLE_EQ(p->getParam(kParamHpf)->value(), 60);
    EXPECT_DOUBLE_EQ(p->getParam(kParamDrive)->value(), 1) << "track values stay at their defaults";
    EXPECT_DOUBLE_EQ(p->getParam(kParamMatch)->value(), 1);
}

// SerializeState's 316 bytes exceed the 144 of bare doubles, yet reading them back consumes all
// 316 and restores every parameter.
TEST(PelmorState, ValuesRoundTripAndShortChunksRestoreWhatIsThere) {
    auto a = makePelmor();
    a->getParam(kParamOut)->set(-3.5);
    a->getParam(kParamQuality)->set(2);
    a->getParam(kParamDelta)->set(1);
    fw::ByteChunk chunk;
    ASSERT_TRUE(a->SerializeState(chunk));
    EXPECT_EQ(chunk.size(), 316);
    auto b = makePelmor();
    EXPECT_EQ(b->UnserializeState(chunk, 0), 316);
    for (int i = 0; i < kNumParams; ++i) EXPECT_EQ(b->getParam(i)->value(), a->getParam(i)->value()) << i;

    auto c = makePelmor();
    // Three doubles fill parameters 0 to 2 (Character, Sag, Drift) and consume 24 bytes.
    const fw::ByteChunk three = chunkOf({5, 0.1, 0.2});
    EXPECT_EQ(c->UnserializeState(three, 0), 24);
    EXPECT_EQ(c->getParam(kParamCharacter)->value(), 5);
    EXPECT_EQ(c->getParam(kParamDrift)->value(), 0.2);
    EXPECT_EQ(c->getParam(kParamBias)->value(), 0.05) << "values beyond the chunk stay";
    // An empty chunk is refused with -1 and restores nothing.
    EXPECT_EQ(c->UnserializeState(fw::ByteChunk{}, 0), -1);
    // NaN for Character keeps the 5 set before, 1e9 clamps Sag to 1, and -1e9 clamps Drift to 0.
    const fw::ByteChunk junk = chunkOf({NAN, 1e9, -1e9});
    EXPECT_EQ(c->UnserializeState(junk, 0), 24);
    EXPECT_EQ(c->getParam(kParamCharacter)->value(), 5) << "NaN keeps the value";
    EXPECT_EQ(c->getParam(kParamSag)->value(), 1) << "clamped";
    EXPECT_EQ(c->getParam(kParamDrift)->value(), 0);
}

// ---- Editor size rules ------------------------------------------------------------------------

TEST(PelmorEditor, OpenUsesTheStoredSizeUnlessASideIsBelow100) {
    // w and h are the stored size; openW and openH the size the editor opens at.
    struct Case {
        int w, h, openW, openH;
    };
    for (const Case& c :
         {Case{99, 600, 960, 600}, Case{100, 100, 100, 100}, Case{800, 99, 960, 600}, Case{1200, 750, 1200, 750}}) {
        auto p = makePelmor();
        p->setStoredEditorSize(c.w, c.h);
        // No window 0x1234 exists (nor, in a test run without X, a display): the editor cannot
        // open, which the host is told; the size rule holds all the same.
        void* parent = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(p->OpenWindow(parent), nullptr);
        // Reported open even though no native window was returned.
        EXPECT_TRUE(p->editorOpen());
        EXPECT_EQ(p->getEditorWidth(), c.openW) << c.w << "x" << c.h;
        EXPECT_EQ(p->getEditorHeight(), c.openH) << c.w << "x" << c.h;
    }
}

// Traced bounds are 672 to 3072 wide and 420 to 1920 high; the answer is true only when nothing
// had to change, e.g. 600x2000 becomes 672x1920 and answers false.
TEST(PelmorEditor, ConstrainClampsAndReportsWhetherTheSizeWasAcceptable) {
    struct Case {
        int w, h;
        bool ok;
        int outW, outH;
    };
    auto p = makePelmor();
    for (const Case& c :
         {Case{700, 500, true, 700, 500}, Case{600, 2000, false, 672, 1920}, Case{672, 420, true, 672, 420},
          Case{3072, 1920, true, 3072, 1920}, Case{5000, 100, false, 3072, 420}, Case{-5, 0, false, 672, 420}}) {
        int w = c.w, h = c.h;
        EXPECT_EQ(p->ConstrainEditorResize(w, h), c.ok) << c.w << "x" << c.h;
        EXPECT_EQ(w, c.outW);
        EXPECT_EQ(h, c.outH);
    }
}

// With the default stored size of 960x600, asking for that same size returns false and sends the
// host nothing.
TEST(PelmorEditor, RequestingTheStoredSizeAsksNothing) {
    RecordingBridge bridge;
    auto p = makePelmor(&bridge);
    EXPECT_TRUE(p->hostTakesUIThreadResize());
    EXPECT_FALSE(p->requestEditorResize(960, 600)) << "already the stored size";
    EXPECT_TRUE(bridge.calls().empty());
    EXPECT_EQ(p->storedEditorWidth(), 960);
}

TEST(PelmorEditor, RequestResizeClampsStoresAndRequests) {
    RecordingBridge bridge;
    auto p = makePelmor(&bridge);
    // Made from a separate thread; the request clamps 5000x100 to 3072x420, stores it and records
    // one resize call.
    std::thread editorThread([&] { EXPECT_TRUE(p->requestEditorResize(5000, 100)); });
    editorThread.join();
    EXPECT_EQ(p->storedEditorWidth(), 3072);
    EXPECT_EQ(p->storedEditorHeight(), 420);
    const auto calls = bridge.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, 'r');
    EXPECT_EQ(calls[0].a, 3072);
    EXPECT_EQ(calls[0].b, 420);
    EXPECT_EQ(p->getEditorWidth(), 3072) << "the framework's size follows";
    // 3100x50 clamps to the 3072x420 already stored, so nothing new is asked of the host.
    EXPECT_FALSE(p->requestEditorResize(3100, 50)) << "clamps to the same size again";
    EXPECT_EQ(bridge.calls().size(), 1u);
}

// Opening while open replaces the editor at the stored size, and closing writes the stored size
// back over whatever size the framework held.
TEST(PelmorEditor, ReopeningReplacesAndClosingResetsTheFrameworkSize) {
    auto p = makePelmor();
    p->CloseWindow();  // none open: only the framework size is written
    EXPECT_FALSE(p->editorOpen());
    EXPECT_EQ(p->getEditorWidth(), 960);
    p->OpenWindow(nullptr);
    p->setStoredEditorSize(1000, 700);
    p->OpenWindow(nullptr);
    EXPECT_TRUE(p->editorOpen());
    EXPECT_EQ(p->getEditorWidth(), 1000);
    p->setEditorSize(1, 1);  // as if the host had changed it while open
    p->CloseWindow();
    EXPECT_FALSE(p->editorOpen());
    EXPECT_EQ(p->getEditorWidth(), 1000);
    EXPECT_EQ(p->getEditorHeight(), 700);
}

// ---- Idle: host notifications and names ---------------------------------------------------------

TEST(PelmorIdle, Vst3FlushesTrackChangesAsOneGesturePerParameterInOrder) {
    struct Case {
        uint32_t bits;
        std::vector<int> order;
    };
    // The expected order follows parameter index (Drive, Mix, Out, Anchor), not the order the bits
    // are combined in; zero bits mean no calls.
    const Case cases[] = {
        {kTrackBitAnchor | kTrackBitOut | kTrackBitMix | kTrackBitDrive,
         {kParamDrive, kParamMix, kParamOut, kParamAnchor}},
        {kTrackBitAnchor | kTrackBitDrive, {kParamDrive, kParamAnchor}},
        {kTrackBitOut, {kParamOut}},
        {0, {}},
    };
    for (const Case& c : cases) {
        RecordingBridge bridge;
        auto p = makePelmor(&bridge, fw::Format::Vst3);
        p->getParam(kParamDrive)->set(1.5);
        p->getParam(kParamMix)->set(0.25);
        p->getParam(kParamOut)->set(6);
        // Clears whatever the set calls above left pending, so only c.bits are flushed.
        p->machineLink().takeHostNotifications();
        p->machineLink().addHostNotifications(c.bits);
        p->OnIdle();
        EXPECT_EQ(p->machineLink().pendingHostNotifications(), 0u);
        const auto calls = bridge.calls();
        // Each flushed parameter is one gesture of three recorded calls: begin, value, end.
        ASSERT_EQ(calls.size(), 3 * c.order.size());
        for (size_t g = 0; g < c.order.size(); ++g) {
            const int idx = c.order[g];
            EXPECT_EQ(calls[3 * g].kind, 'b');
            EXPECT_EQ(calls[3 * g + 1].kind, 'p');
            EXPECT_EQ(calls[3 * g + 2].kind, 'e');
            for (size_t k = 0; k < 3; ++k) EXPECT_EQ(calls[3 * g + k].a, idx) << "gesture " << g;
            // The value sent is the parameter's normalized value at flush time.
            EXPECT_DOUBLE_EQ(calls[3 * g + 1].v, p->getParam(idx)->getNormalized());
        }
    }
}

// Under this format OnIdle only asks for the main thread ('m') and keeps the bits; onMainThread
// then sends begin, value and end, making four calls with the value call at index 2.
TEST(PelmorIdle, ClapRequestsTheMainThreadAndFlushesThere) {
    RecordingBridge bridge;
    auto p = makePelmor(&bridge, fw::Format::Clap);
    p->machineLink().takeHostNotifications();
    p->machineLink().addHostNotifications(kTrackBitMix);
    p->OnIdle();
    auto calls = bridge.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, 'm');
    EXPECT_EQ(p->machineLink().pendingHostNotifications(), kTrackBitMix) << "left for the main thread";
    p->onMainThread();
    calls = bridge.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].a, kParamMix);
    EXPECT_EQ(p->machineLink().pendingHostNotifications(), 0u);
}

TEST(PelmorIdle, SkipsWhileAnotherPassRunsAndStopsWhenShuttingDown) {
    RecordingBridge bridge;
    auto p = makePelmor(&bridge);
    p->machineLink().takeHostNotifications();
    p->machineLink().addHostNotifications(kTrackBitDrive);
    {
        // Holding the idle mutex here makes the next OnIdle find it busy.
        std::lock_guard<std::mutex> busy(p->idleMutex());
        // Run on another thread because locking a std::mutex the same thread already holds is
        // undefined; join returning shows the tick skipped rather than waited.
        std::thread idle([&] { p->OnIdle(); });
        idle.join();
    }
    EXPECT_TRUE(bridge.calls().empty()) << "a busy idle mutex skips the tick";
    // After stopIdleWork, OnIdle does nothing and the pending Drive bit stays.
    p->stopIdleWork();
    p->OnIdle();
    EXPECT_TRUE(bridge.calls().empty());
    EXPECT_EQ(p->machineLink().pendingHostNotifications(), kTrackBitDrive);
}

// The host name starts empty, takes "Bass", keeps it when the host reports an empty name, and a
// 100-character name is cut to 63 bytes.
TEST(PelmorIdle, Vst3HostTrackNameIsTakenAndNeverClearedByAnEmptyOne) {
    RecordingBridge bridge;
    auto p = makePelmor(&bridge, fw::Format::Vst3);
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().host, "");
    EXPECT_STREQ(p->machineLink().names().fallback, "Pelmor 1") << "the first slot of the test's registry";
    bridge.trackName = "Bass";
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().host, "Bass");
    bridge.trackName = "";
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().host, "Bass");
    bridge.trackName = std::string(100, 'x');
    p->OnIdle();
    EXPECT_EQ(std::strlen(p->machineLink().names().host), 63u) << "at most 63 bytes";
}

// trackInfoChanged takes the name only when flag value 1 is reported with track info present;
// flags 2 alone or no track info leave "Strings" pending.
TEST(PelmorIdle, ClapTrackInfoWithoutANameLeavesThePendingNameUnchanged) {
    RecordingBridge bridge;
    auto p = makePelmor(&bridge, fw::Format::Clap);
    EXPECT_TRUE(p->implementsTrackInfo());
    bridge.hasTrackInfo = true;
    bridge.trackInfoFlags = 1;
    bridge.trackInfoName = "Strings";
    p->trackInfoChanged();
    EXPECT_EQ(p->hostTrackName(), "Strings");
    bridge.trackInfoFlags = 2;  // colour only
    bridge.trackInfoName = "Ignored";
    p->trackInfoChanged();
    EXPECT_EQ(p->hostTrackName(), "Strings");
    bridge.hasTrackInfo = false;
    p->trackInfoChanged();
    EXPECT_EQ(p->hostTrackName(), "Strings");
    p->OnIdle();
    EXPECT_STREQ(p->machineLink().names().host, "Strings") << "OnIdle takes the pending name";
}

// ---- Audio ------------------------------------------------------------------------------------

struct RouteCase {
    // Label printed for the instance through PrintTo.
    const char* what;
    int nIn, nOut;
    // Expected source of out0 and out1: 0 = in0, 1 = in1, -1 = silence, -2 = not written.
    int src0, src1;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.what; }

class PelmorRouting : public ::testing::TestWithParam<RouteCase> {};

// Bypassed without level match, each output carries its routed input delayed by the latency,
// so the routing shows sample for sample.
TEST_P(PelmorRouting, BypassedOutputsCarryTheRoutedInputDelayed) {
    const RouteCase& c = GetParam();
    auto p = makePelmor();
    // Bypass on with Match off, so the output is the input delayed and nothing else.
    p->getParam(kParamBypass)->set(1);
    p->getParam(kParamMatch)->set(0);
    const int latency = p->getLatency();
    // The delay every output carries, in samples.
    ASSERT_EQ(latency, 61);
    constexpr int kFrames = 256;
    // Outputs start at -7 so a channel the plugin never writes (src -2) still reads -7.
    std::vector<double> in0(kFrames), in1(kFrames), out0(kFrames, -7), out1(kFrames, -7);
    for (int i = 0; i < kFrames; ++i) {
        in0[i] = std::sin(0.01 * i);
        in1[i] = 0.5 * std::cos(0.02 * i);
    }
    const double* ins[] = {in0.data(), in1.data()};
    double* outs[] = {out0.data(), out1.data()};
    fw::PluginCore::HostAudio<double> audio;
    audio.inputs = ins;
    audio.nInputs = c.nIn;
    audio.outputs = outs;
    audio.nOutputs = c.nOut;
    p->processAudio(audio, 0, kFrames);
    // For sample i the expected value is the routed input at i - 61, or 0 before that; e.g.
    // out0[100] must equal in0[39], and src -1 expects all zeros.
    auto expect = [&](const std::vector<double>& out, int src, const char* which) {
        for (int i = 0; i < kFrames; ++i) {
            const int j = i - latency;
            const double delayed = src == 0 ? (j >= 0 ? in0[j] : 0.0) : src == 1 ? (j >= 0 ? in1[j] : 0.0) : 0.0;
            const double want = src == -2 ? -7.0 : delayed;
            // Exact equality: bypass must pass samples through unchanged, apart from the delay.
            ASSERT_EQ(out[i], want) << which << " sample " << i;
        }
    };
    expect(out0, c.src0, "out0");
    expect(out1, c.src1, "out1");
}

// Mono input feeds both outputs, no input gives silence, a mono output leaves out1 unwritten, and
// no outputs write nothing.
INSTANTIATE_TEST_SUITE_P(Table, PelmorRouting,
                         ::testing::Values(RouteCase{"stereo", 2, 2, 0, 1},
                                           RouteCase{"mono in, stereo out", 1, 2, 0, 0},
                                           RouteCase{"no input, stereo out", 0, 2, -1, -1},
                                           RouteCase{"stereo in, mono out", 2, 1, 0, -2},
                                           RouteCase{"mono", 1, 1, 0, -2}, RouteCase{"no output", 2, 0, -2, -2}),
                         [](const auto& tp) { return "case" + std::to_string(tp.index); });

TEST(PelmorAudio, FloatingPointModeIsRestoredAfterEachBlock) {
    auto p = makePelmor();
    // The whole MXCSR, status flags included, must read the same after the block as before it.
    const unsigned before = _mm_getcsr();
    double a[8] = {}, b[8] = {};
    double* ins[] = {a, a};
    double* outs[] = {b, b};
    p->ProcessBlock(ins, outs, 8);
    EXPECT_EQ(_mm_getcsr(), before);
}

TEST(PelmorAudio, OwnClockCountsProcessedFramesAndTheSongPositionWinsWhilePlaying) {
    auto p = makePelmor();
    std::vector<double> buf(480);
    const double* ins[] = {buf.data(), buf.data()};
    double* outs[] = {buf.data(), buf.data()};
    // Positional: inputs, input count, outputs, output count.
    fw::PluginCore::HostAudio<double> audio{ins, 2, outs, 2};
    p->processAudio(audio, 0, 480);
    // The own clock advances by the 480 frames processed, while the drift time of that first block
    // is 0.
    EXPECT_DOUBLE_EQ(p->ownClock(), 480);
    EXPECT_DOUBLE_EQ(p->driftTime(), 0.0);
    p->setTransport(true, 96000, 120);
    p->processAudio(audio, 0, 480);
    // While playing, the drift time comes from the song position: 96000 / 48000 = 2.0.
    EXPECT_DOUBLE_EQ(p->driftTime(), 2.0) << "song position / 48 kHz";
    p->setTransport(false, 96000, 120);
    p->processAudio(audio, 0, 480);
    // Stopped again, drift time falls back to the own clock at the block's start, 480 + 480 = 960
    // frames, i.e. 0.02 s.
    EXPECT_DOUBLE_EQ(p->driftTime(), 960.0 / 48000.0);
}

TEST(PelmorLifecycle, ConstructionPreparesAndReportsTheConfiguration) {
    auto p = makePelmor();
    // Construction alone prepares the engine at 48 kHz, with no OnReset call.
    EXPECT_TRUE(p->prepared());
    EXPECT_EQ(p->sampleRate(), 48000);
    EXPECT_GE(p->dryCapacity(), 32768u);
    // 2147483647 is the largest int.
    EXPECT_EQ(p->getTailSize(), 2147483647);
    EXPECT_EQ(p->getLatency(), 61) << "the prepared engine's latency replaces the initial 0";
    EXPECT_EQ(p->getEditorWidth(), 960);
    EXPECT_EQ(p->getEditorHeight(), 600);
    EXPECT_FALSE(p->editorOpen());
    EXPECT_EQ(p->inMeterDb(), -60.0f);
    const fw::Config& c = p->getConfig();
    // The identifiers below are fixed values compared exactly, so any change to them fails this
    // test.
    EXPECT_EQ(c.nParams, 18);
    EXPECT_STREQ(c.pluginName, "Pelmor");
    EXPECT_STREQ(c.mfrName, "Orvotone");
    EXPECT_EQ(c.vendorVersion, 0x00010002);
    EXPECT_EQ(c.uniqueID, 0x4F76706Cu);
    EXPECT_EQ(c.mfrID, 0x4F72766Fu);
}

// OnReset prepares again for the host's rate and block size; the piece length follows the
// 512-frame block.
TEST(PelmorLifecycle, ResetPreparesForTheHostRateAndBlockSize) {
    auto p = makePelmor();
    p->setSampleRate(44100);
    p->setBlockSize(512);
    p->OnReset();
    EXPECT_EQ(p->sampleRate(), 44100);
    EXPECT_EQ(p->pieceFrames(), 512u);
}

TEST(PelmorLifecycle, DestructionWaitsForAnIdlePassInProgress) {
    fw::InstanceInfo info;
    info.format = fw::Format::Vst3;
    // Built directly rather than through makePelmor, so a raw pointer can be deleted on the host
    // thread.
    auto* p = new Pelmor(info);
    // Locked before the deleting thread starts, so the destructor must meet a held mutex.
    p->idleMutex().lock();
    std::atomic<bool> destroyed{false};
    std::thread host([&] {
        delete p;
        destroyed = true;
    });
    // Gives the host thread time to reach the destructor's wait; while the lock is held it cannot
    // finish, however long the sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(destroyed.load()) << "the destructor waits for the idle mutex";
    p->idleMutex().unlock();
    host.join();
    EXPECT_TRUE(destroyed.load());
}

}  // namespace
