// The panel as the GL back end really paints it: a handful of pixels that show faults no text
// check can (the hot rail's colour at its threshold, the grey of the bypassed bands while the
// header and status line keep their colours, the armed Delete, the delta stripe, the advanced
// section covering the machine band). Probes, not whole-image comparisons.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pmui/Palette.h"
#include "pmui/PanelState.h"

// After the panel's headers: Xlib defines None, a name the panel uses.
#include "GlPanel.h"

namespace {

using displaytest::GlPanel;
using displaytest::Rgb;

class PanelPixels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { panel_ = new GlPanel; }
    static void TearDownTestSuite() {
        delete panel_;
        panel_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(panel_->ready()) << "no GL panel: " << panel_->failedStage() << " failed"; }

    static pmui::PanelState base() {
        pmui::PanelState s;
        pmui::ParkLane self;
        self.name = "Bass";
        self.share = 1;
        self.isSelf = true;
        s.lanes.push_back(self);
        return s;
    }

    static GlPanel* panel_;
};
GlPanel* PanelPixels::panel_ = nullptr;

bool near(Rgb got, Rgb want, int tolerance) {
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
}
Rgb rgbOf(NVGcolor c) {
    return {static_cast<int>(c.r * 255 + 0.5f), static_cast<int>(c.g * 255 + 0.5f), static_cast<int>(c.b * 255 + 0.5f)};
}
int chroma(Rgb c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }

::testing::AssertionResult isColour(Rgb got, Rgb want, int tolerance = 6) {
    if (near(got, want, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << got.r << "," << got.g << "," << got.b << " is not " << want.r
                                         << "," << want.g << "," << want.b;
}

TEST_F(PanelPixels, RailTurnsRedBelow055) {
    struct Case {
        float level;
        bool hot;
    };
    for (const Case c : {Case{0.549f, true}, Case{0.55f, false}}) {
        SCOPED_TRACE(c.level);
        pmui::PanelState s = base();
        s.historyCount = pmui::kHistoryLength;
        std::fill(std::begin(s.railHistory), std::end(s.railHistory), c.level);
        panel_->render(s);
        // Low in the filled area, where the hot fill runs red into dark red and the calm one copper
        // into brown: green stays far below red only when hot.
        const Rgb p = panel_->at(600, 208);
        EXPECT_GT(p.r, 100);
        if (c.hot) {
            EXPECT_LT(p.g * 100, p.r * 45) << p.r << "," << p.g << "," << p.b;
        } else {
            EXPECT_GT(p.g * 100, p.r * 50) << p.r << "," << p.g << "," << p.b;
        }
    }
}

TEST_F(PanelPixels, BypassGreysTheBandsOnly) {
    pmui::PanelState s = base();
    panel_->render(s);
    const Rgb reelLit = panel_->at(300, 85);     // above the label of the active segment (reel)
    const Rgb markLit = panel_->at(16, 12);      // the maker's mark, in the header
    const Rgb statusLit = panel_->at(480, 596);  // the status line's band
    EXPECT_GT(chroma(reelLit), 80);

    for (int which = 0; which < 2; ++which) {
        s.bypass = which == 0;
        s.allBypass = which == 1;
        panel_->render(s);
        EXPECT_LT(chroma(panel_->at(300, 85)), 25) << "the machine band is not greyed";
        EXPECT_LT(chroma(panel_->at(480, 53)), 25) << "the copper stripe is not greyed";
        EXPECT_TRUE(isColour(panel_->at(16, 12), markLit));
        EXPECT_TRUE(isColour(panel_->at(16, 12), {249, 115, 22}));
        EXPECT_TRUE(isColour(panel_->at(480, 596), statusLit));
    }
}

TEST_F(PanelPixels, DeltaStripeAndStatusLineAreViolet) {
    pmui::PanelState s = base();
    panel_->render(s);
    EXPECT_TRUE(isColour(panel_->at(480, 53), rgbOf(pmui::amber())));
    EXPECT_TRUE(isColour(panel_->at(480, 590), rgbOf(pmui::bandBg())));
    s.delta = true;
    panel_->render(s);
    EXPECT_TRUE(isColour(panel_->at(480, 53), rgbOf(pmui::violet())));
    EXPECT_TRUE(isColour(panel_->at(480, 590), {58, 31, 82}));
    EXPECT_TRUE(isColour(panel_->at(480, 577), rgbOf(pmui::violet())));
}

TEST_F(PanelPixels, ArmedDeleteIsRed) {
    pmui::PanelState s = base();
    s.presets = {{"Init", true}, {"Warm", false}};
    s.presetMenu.open = true;
    panel_->render(s);
    // The menu hangs from the preset box; the user row is the second, its Delete at menuX + 217.
    const int menuX = static_cast<int>(panel_->presetBox(s).x) - 1;
    const int rowY = 44 + 5 + 18 + 26 + 18;
    const Rgb idle = panel_->at(menuX + 220, rowY + 6);
    EXPECT_LT(chroma(idle), 30);
    s.presetMenu.confirmDeleteRow = 1;
    panel_->render(s);
    EXPECT_TRUE(isColour(panel_->at(menuX + 220, rowY + 6), rgbOf(pmui::red())));
}

TEST_F(PanelPixels, AdvancedSectionCoversTheMachineBand) {
    pmui::PanelState s = base();
    s.historyCount = pmui::kHistoryLength;
    std::fill(std::begin(s.loadHistory), std::end(s.loadHistory), 1.0f);
    std::fill(std::begin(s.railHistory), std::end(s.railHistory), 1.0f);
    panel_->render(s);
    const Rgb load = panel_->at(445, 270);  // inside the full load area
    EXPECT_GT(load.b, 60);
    s.advancedOpen = true;
    panel_->render(s);
    // The section's own background, a dark violet gradient, is all there is at that point.
    const Rgb covered = panel_->at(445, 270);
    EXPECT_LT(covered.b, 40);
    EXPECT_TRUE(isColour(covered, {22, 19, 33}, 6));
    // Where the park lanes were, the harmonic profile's well.
    EXPECT_TRUE(isColour(panel_->at(400, 340), rgbOf(pmui::wellBg()), 4));
}

}  // namespace
