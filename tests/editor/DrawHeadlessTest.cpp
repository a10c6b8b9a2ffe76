// The headless NanoVG context: text keeps drawing when the glyph atlas has to grow, frames can
// be drawn one after another, and contexts come and go.

#include <gtest/gtest.h>

#include <cstdio>

#include "nanovg.h"
#include "pmui/Draw.h"
#include "pmui/HeadlessContext.h"

namespace pmui {
namespace {

// Many sizes of many glyphs overflow the first atlas texture; NanoVG then asks the back end for
// its size and creates a larger one (the text of that call arrives in two batches), which the
// headless back end must answer like a real one.
TEST(HeadlessContextTest, TextKeepsDrawingAcrossAtlasGrowth) {
    HeadlessCanvas canvas;
    ASSERT_NE(canvas.vg(), nullptr);
    NVGcontext* vg = canvas.vg();
    const char* sample = "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 ·—… äöüßéèñ";
    for (int frame = 0; frame < 4; ++frame) {
        canvas.beginFrame();
        for (int size = 8; size < 120; size += 3) {
            TypeSpec role{static_cast<float>(size), 0.0f, 0, static_cast<std::uint8_t>(size % 2), 0};
            const int before = headlessStats(vg).triangles;
            specText(vg, canvas.fonts(), role, 0, 300, textHi(), sample, NVG_ALIGN_LEFT, true);
            ASSERT_GT(headlessStats(vg).triangles, before) << "size " << size << " frame " << frame;
            EXPECT_GT(specWidth(vg, canvas.fonts(), role, sample), static_cast<float>(size));
        }
        canvas.endFrame();
    }
    EXPECT_EQ(headlessStats(vg).flushes, 4);
    EXPECT_GT(headlessStats(vg).textures, 1) << "the atlas never had to grow: the test lost its point";
}

TEST(HeadlessContextTest, ContextsComeAndGo) {
    for (int i = 0; i < 20; ++i) {
        NVGcontext* vg = createHeadlessContext();
        ASSERT_NE(vg, nullptr);
        const PanelFonts fonts = loadEmbeddedFonts(vg);
        EXPECT_GE(fonts.bold, 0);
        EXPECT_EQ(headlessStats(vg).fills, 0);
        deleteHeadlessContext(vg);
    }
    deleteHeadlessContext(nullptr);
    EXPECT_EQ(headlessStats(nullptr).fills, 0);
}

}  // namespace
}  // namespace pmui
