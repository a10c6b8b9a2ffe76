// The button shapes and the gradient stop bar, checked through the draw recorder.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "DrawTestSupport.h"
#include "pmui/Draw.h"

namespace pmui {
namespace {

using drawtest::DrawFixture;
using drawtest::sameColor;

// Copies out the recorded shapes of one kind in the order they were drawn, so tests can index them
// (for example fills[0] is the first rounded rect drawn) without caring what other kinds came
// between.
std::vector<DrawnShape> shapesOf(const DrawLog& log, ShapeKind kind) {
    std::vector<DrawnShape> out;
    for (const DrawnShape& s : log.shapes)
        if (s.kind == kind) out.push_back(s);
    return out;
}

// Each field is checked separately with EXPECT_FLOAT_EQ, so a failure names the exact coordinate,
// and half-unit values such as 299.5 compare exactly.
void expectRect(const Layout960::Rect& r, float x, float y, float w, float h) {
    EXPECT_FLOAT_EQ(r.x, x);
    EXPECT_FLOAT_EQ(r.y, y);
    EXPECT_FLOAT_EQ(r.w, w);
    EXPECT_FLOAT_EQ(r.h, h);
}

// --- pill ----------------------------------------------------------------------------------------

struct PillCase {
    const char* name;
    bool on;
    bool dim;
    // Each enum picks which palette colour the test expects, so one table row describes a whole
    // state without building colours at static-initialisation time.
    enum { ButtonBg, AccentFaint } fill;
    enum { Edge, Accent } outline;
    enum { TextMid, TextLo, AccentText } label;
};
void PrintTo(const PillCase& c, std::ostream* os) { *os << c.name; }

class PillTest : public DrawFixture, public ::testing::WithParamInterface<PillCase> {};

// The expected label position follows from the rect: x = 700 + 60 / 2 = 730 and y = 14 + 26 / 2 =
// 27, so the label is centred in both directions.
TEST_P(PillTest, FillOutlineAndLabel) {
    const PillCase& c = GetParam();
    const NVGcolor accent = copper();
    const Layout960::Rect rect{700, 14, 60, 26};
    drawPill(vg(), fonts(), rect, "Save", c.on, accent, c.dim);

    const auto pills = shapesOf(log_, ShapeKind::Pill);
    ASSERT_EQ(pills.size(), 1u);
    EXPECT_EQ(pills[0].label, "Save");
    EXPECT_EQ(pills[0].on, c.on);

    const auto fills = shapesOf(log_, ShapeKind::RoundedRect);
    ASSERT_EQ(fills.size(), 1u);
    expectRect(fills[0].rect, 700, 14, 60, 26);
    // Exactly one fill and one stroke are expected, both over the full rect, so any extra
    // background or highlight shape fails the size asserts.
    EXPECT_FLOAT_EQ(fills[0].radius, 3.0f);
    EXPECT_TRUE(sameColor(fills[0].color, c.fill == PillCase::ButtonBg ? buttonBg() : withAlpha(accent, 0.2f)));

    const auto strokes = shapesOf(log_, ShapeKind::Stroke);
    ASSERT_EQ(strokes.size(), 1u);
    expectRect(strokes[0].rect, 700, 14, 60, 26);
    EXPECT_FLOAT_EQ(strokes[0].strokeWidth, 1.0f);
    EXPECT_TRUE(sameColor(strokes[0].color, c.outline == PillCase::Edge ? edge() : accent));

    ASSERT_EQ(log_.texts.size(), 1u);
    const DrawnText& t = log_.texts[0];
    // The label is drawn upper-cased ("Save" becomes "SAVE") with the pill type role and a double
    // strike, whatever the state.
    EXPECT_EQ(t.text, "SAVE");
    EXPECT_EQ(t.role, &Type::pill);
    EXPECT_TRUE(t.doubleStruck);
    EXPECT_FLOAT_EQ(t.x, 730.0f);
    EXPECT_FLOAT_EQ(t.y, 27.0f);
    // The measured box must be centred on x, which checks the alignment actually used rather than
    // only the anchor passed in.
    EXPECT_NEAR(t.left + t.width / 2, 730.0f, 1e-3f);
    const NVGcolor label = c.label == PillCase::TextMid ? textMid() : c.label == PillCase::TextLo ? textLo() : accent;
    EXPECT_TRUE(sameColor(t.color, label));
}

INSTANTIATE_TEST_SUITE_P(
    States, PillTest,
    ::testing::Values(PillCase{"Off", false, false, PillCase::ButtonBg, PillCase::Edge, PillCase::TextMid},
                      PillCase{"On", true, false, PillCase::AccentFaint, PillCase::Accent, PillCase::AccentText},
                      PillCase{"OffDim", false, true, PillCase::ButtonBg, PillCase::Edge, PillCase::TextLo},
                      PillCase{"OnDimGreysOnlyTheLabel", true, true, PillCase::AccentFaint, PillCase::Accent,
                               PillCase::TextLo}),
    drawtest::CaseName());

// --- split pill ----------------------------------------------------------------------------------

struct SplitCase {
    const char* name;
    bool thisOn;
    bool allOn;
    float topAlpha;     // accent alpha of the top half's fill; 0: no fill
    bool bottomFilled;  // accent at 0.2 on the bottom half
    bool accentOutline;
    float labelAlpha;  // accent alpha of the label; 0: textMid
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitPillTest : public DrawFixture, public ::testing::WithParamInterface<SplitCase> {};

// With rect height 28 each half is 14 tall: the top half is clipped at y 13 and the bottom at 13 +
// 14 = 27.
TEST_P(SplitPillTest, HalvesOutlineDividerAndLabels) {
    const SplitCase& c = GetParam();
    const NVGcolor accent = red();
    const Layout960::Rect rect{800, 13, 64, 28};
    drawSplitPill(vg(), fonts(), rect, "Bypass", c.thisOn, c.allOn, accent);

    const auto fills = shapesOf(log_, ShapeKind::RoundedRect);
    ASSERT_FALSE(fills.empty());
    // The first rounded rect must be the unclipped body in buttonBg; only clipped rounded rects
    // count as halves.
    EXPECT_FALSE(fills[0].clipped);
    expectRect(fills[0].rect, 800, 13, 64, 28);
    EXPECT_TRUE(sameColor(fills[0].color, buttonBg()));

    std::vector<DrawnShape> halves;
    for (const DrawnShape& s : fills)
        if (s.clipped) halves.push_back(s);
    // The half count follows the state: Neither gives 0, ThisTrack 1 (top), AllTracks and Both 2.
    const std::size_t expectedHalves = (c.topAlpha > 0 ? 1u : 0u) + (c.bottomFilled ? 1u : 0u);
    ASSERT_EQ(halves.size(), expectedHalves);
    if (c.topAlpha > 0) {
        // halves[0] is the top half only when a top fill exists; when only the bottom is filled,
        // halves.back() and halves[0] are the same shape, which is why each index sits behind its
        // own flag.
        expectRect(halves[0].clip, 800, 13, 64, 14);
        EXPECT_TRUE(sameColor(halves[0].color, withAlpha(accent, c.topAlpha)));
    }
    if (c.bottomFilled) {
        expectRect(halves.back().clip, 800, 27, 64, 14);
        EXPECT_TRUE(sameColor(halves.back().color, withAlpha(accent, 0.2f)));
    }

    const auto strokes = shapesOf(log_, ShapeKind::Stroke);
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_TRUE(sameColor(strokes[0].color, c.accentOutline ? accent : edge()));

    const auto rects = shapesOf(log_, ShapeKind::Rect);
    ASSERT_EQ(rects.size(), 1u);
    // The divider is inset 3 on each side (800 + 3, 64 - 6 = 58) and lies on the seam at y 27, one
    // unit tall.
    expectRect(rects[0].rect, 803, 27, 58, 1);
    EXPECT_TRUE(sameColor(rects[0].color, edge()));

    ASSERT_EQ(log_.texts.size(), 2u);
    const DrawnText& label = log_.texts[0];
    EXPECT_EQ(label.text, "BYPASS");
    EXPECT_EQ(label.role, &Type::pill);
    // Both labels sit at the centre x 800 + 32 = 832; their y values 20 and 34 are 13 + 7 and 27 +
    // 7, the middles of the two halves.
    EXPECT_FLOAT_EQ(label.x, 832.0f);
    EXPECT_FLOAT_EQ(label.y, 20.0f);
    EXPECT_TRUE(sameColor(label.color, c.labelAlpha > 0 ? withAlpha(accent, c.labelAlpha) : textMid()));
    const DrawnText& all = log_.texts[1];
    EXPECT_EQ(all.text, "ALL");
    EXPECT_EQ(all.role, &Type::pillAll);
    EXPECT_FLOAT_EQ(all.x, 832.0f);
    EXPECT_FLOAT_EQ(all.y, 34.0f);
    EXPECT_NEAR(all.left + all.width / 2, 832.0f, 1e-3f);
    EXPECT_TRUE(sameColor(all.color, c.allOn ? accent : textMid()));
}

INSTANTIATE_TEST_SUITE_P(States, SplitPillTest,
                         ::testing::Values(SplitCase{"Neither", false, false, 0.0f, false, false, 0.0f},
                                           SplitCase{"ThisTrack", true, false, 0.2f, false, true, 1.0f},
                                           SplitCase{"AllTracks", false, true, 0.08f, true, true, 0.55f},
                                           SplitCase{"Both", true, true, 0.2f, true, true, 1.0f}),
                         drawtest::CaseName());

// --- stop bar ------------------------------------------------------------------------------------

TEST_F(DrawFixture, StopBarSegmentsOverlapByHalfAUnit) {
    // Three stops make two segments; over x 100 and width 400, stop 0.5 falls at 300.
    const GradientStop stops[] = {{0.0f, copperDark()}, {0.5f, amber()}, {1.0f, copperDark()}};
    fillStopBar(vg(), 100, 52, 400, 2, stops, 3);
    const auto segments = shapesOf(log_, ShapeKind::Gradient);
    ASSERT_EQ(segments.size(), 2u);
    expectRect(segments[0].rect, 100, 52, 200, 2);
    EXPECT_TRUE(sameColor(segments[0].color, copperDark()));
    EXPECT_TRUE(sameColor(segments[0].color2, amber()));
    // Every segment after the first starts half a unit early (300 - 0.5 = 299.5) and is widened to
    // match (200.5, still ending at 500), so neighbouring gradients overlap instead of leaving a
    // seam.
    expectRect(segments[1].rect, 299.5f, 52, 200.5f, 2);
    EXPECT_TRUE(sameColor(segments[1].color, amber()));
    EXPECT_TRUE(sameColor(segments[1].color2, copperDark()));
}

// Each case lists the gradient rects and the number of plain rect fills expected for a bar at 0,0
// sized 100 by 10.
TEST_F(DrawFixture, StopBarDegenerateStops) {
    const NVGcolor a = violet();
    const NVGcolor b = cyan();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<GradientStop> stops;
        int count;
        std::vector<Layout960::Rect> gradients;
        int plainFills;
    };
    // Only one lone stop yields a plain fill; a pair with equal, reversed or NaN positions
    // produces no segment, and a NaN stop removes both pairs it belongs to.
    const std::vector<Case> cases = {
        {"NoStops", {}, 0, {}, 0},
        {"NegativeCount", {{0, a}, {1, b}}, -3, {}, 0},
        {"OneStopFillsWithItsColour", {{0.3f, a}}, 1, {}, 1},
        {"SamePositionDrawsNothingForThePair", {{0.5f, a}, {0.5f, b}}, 2, {}, 0},
        {"BackwardsPairIsSkipped", {{0.8f, a}, {0.2f, b}}, 2, {}, 0},
        {"FirstDrawnSegmentDoesNotReachBack", {{0.5f, a}, {0.5f, b}, {1.0f, a}}, 3, {{50, 0, 50, 10}}, 0},
        {"NanPositionIsSkipped", {{0.0f, a}, {nan, b}, {1.0f, a}}, 3, {}, 0},
    };
    for (const Case& c : cases) {
        log_.clear();
        // An empty stop list is passed as a null pointer so the zero-count path is exercised with
        // no array at all.
        fillStopBar(vg(), 0, 0, 100, 10, c.stops.empty() ? nullptr : c.stops.data(), c.count);
        const auto gradients = shapesOf(log_, ShapeKind::Gradient);
        ASSERT_EQ(gradients.size(), c.gradients.size()) << c.name;
        for (std::size_t i = 0; i < gradients.size(); ++i) {
            // The trace carries the case name into each expectRect failure, which has no message
            // of its own.
            SCOPED_TRACE(c.name);
            expectRect(gradients[i].rect, c.gradients[i].x, c.gradients[i].y, c.gradients[i].w, c.gradients[i].h);
        }
        const auto plain = shapesOf(log_, ShapeKind::Rect);
        ASSERT_EQ(static_cast<int>(plain.size()), c.plainFills) << c.name;
        if (c.plainFills == 1) {
            expectRect(plain[0].rect, 0, 0, 100, 10);
            EXPECT_TRUE(sameColor(plain[0].color, a));
        }
    }
}

// The shapes really reach NanoVG (geometry is built and handed to the renderer).
TEST_F(DrawFixture, ShapesReachTheRenderer) {
    // Stats are read before drawing because the headless counters only grow as frames are flushed.
    const HeadlessStats before = headlessStats(vg());
    drawSplitPill(vg(), fonts(), {10, 10, 60, 28}, "Match", true, true, cyan());
    // Ending the frame hands the recorded geometry to the headless back end; before that the
    // counters do not include this pill.
    canvas_.endFrame();
    const HeadlessStats after = headlessStats(vg());
    // A new frame is begun so the context is back in the in-frame state the test started in.
    canvas_.beginFrame();
    EXPECT_EQ(after.fills - before.fills, 4);  // body, two halves, divider
    EXPECT_EQ(after.strokes - before.strokes, 1);
    EXPECT_EQ(after.triangles - before.triangles, 4);  // two labels, each struck twice
}

// While tinted, the pill's own colours come out tinted; the accent is the caller's.
TEST_F(DrawFixture, TintReachesThePillsOwnColours) {
    // Tint is set on this thread before drawing, so every colour the pill builds itself goes
    // through the filter.
    TintScope tint(true);
    drawPill(vg(), fonts(), {0, 0, 50, 26}, "Redo", false, copper(), false);
    const auto fills = shapesOf(log_, ShapeKind::RoundedRect);
    ASSERT_EQ(fills.size(), 1u);
    // The expected colours are untinted triples run through tintFilter, because palette getters
    // called inside the scope would already return tinted values.
    EXPECT_TRUE(sameColor(fills[0].color, tintFilter(nvgRGB(36, 31, 46))));
    ASSERT_EQ(log_.texts.size(), 1u);
    EXPECT_TRUE(sameColor(log_.texts[0].color, tintFilter(nvgRGB(143, 133, 152))));
}

}  // namespace
}  // namespace pmui
