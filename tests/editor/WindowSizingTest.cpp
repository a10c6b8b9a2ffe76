// The editor window's sizing arithmetic: design-to-pixel transform, following the parent and
// the resize-handle drag, all without a display.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PelmorUI.h"

namespace {

// A window size and the scale and offsets the transform must give for it.
struct TransformCase {
    float width, height;
    float scale, offsetX, offsetY;
};

// The scale is the smaller of width / 960 and height / 600, and the scaled 960 x 600 is centred in
// the rest. For 1920 x 600 the scale is min(2, 1) = 1 and offsetX = (1920 - 960) / 2 = 480. At -10
// x -10 the scale falls back to 1 and the offsets are (-10 - 960) / 2 = -485 and (-10 - 600) / 2 =
// -305.
TEST(ViewTransform, ScalesUniformlyAndCentres) {
    const std::vector<TransformCase> cases = {
        {960, 600, 1.0F, 0, 0},       // design size
        {1920, 600, 1.0F, 480, 0},    // wide: centred horizontally
        {960, 1200, 1.0F, 0, 300},    // tall: centred vertically
        {1920, 1200, 2.0F, 0, 0},     // twice the design
        {480, 300, 0.5F, 0, 0},       // the smallest window the system allows
        {1000, 600, 1.0F, 20, 0},     // width slightly above
        {672, 420, 0.7F, 0, 0},       // smallest handle size
        {0, 600, 1.0F, -480, 0},      // no width: scale falls back to 1
        {-10, -10, 1.0F, -485, -305}  // garbage: still finite
    };
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const pmui::ViewTransform t = pmui::viewTransform(c.width, c.height);
        EXPECT_NEAR(t.scale, c.scale, 1e-5);
        EXPECT_NEAR(t.offsetX, c.offsetX, 1e-3);
        EXPECT_NEAR(t.offsetY, c.offsetY, 1e-3);
    }
}

// A NaN width gives a scale of exactly 1, not NaN.
TEST(ViewTransform, NanSizeGivesUnitScale) {
    const pmui::ViewTransform t = pmui::viewTransform(NAN, 600);
    EXPECT_EQ(t.scale, 1.0F);
}

// Parent and own sizes, whether the own window must resize, and the draw and surface areas
// expected.
struct FollowCase {
    int parentW, parentH, ownW, ownH;
    bool resize;
    float drawW, drawH, surfaceW, surfaceH;
};

// A resize is asked for whenever the sizes differ. Each drawn side is the smaller of parent and
// own, and the surface keeps the own size until the window system configures it: 1200 x 400
// against 960 x 600 draws 960 x 400.
TEST(FollowParent, MatchesOrShrinksToTheOverlap) {
    const std::vector<FollowCase> cases = {
        {960, 600, 960, 600, false, 960, 600, 960, 600},  // same size: draw all of it
        {800, 500, 960, 600, true, 800, 500, 960, 600},   // parent shrank: draw the overlap
        {1200, 750, 960, 600, true, 960, 600, 960, 600},  // parent grew: old size until configure
        {1200, 400, 960, 600, true, 960, 400, 960, 600},  // mixed
    };
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parentW << "x" << c.parentH << " own " << c.ownW << "x" << c.ownH);
        const pmui::ParentFollow f = pmui::followParent(c.parentW, c.parentH, c.ownW, c.ownH);
        EXPECT_EQ(f.resizeOwn, c.resize);
        EXPECT_EQ(f.area.drawWidth, c.drawW);
        EXPECT_EQ(f.area.drawHeight, c.drawH);
        EXPECT_EQ(f.area.surfaceWidth, c.surfaceW);
        EXPECT_EQ(f.area.surfaceHeight, c.surfaceH);
    }
}

// The GL surface takes the parent's size up to the largest editor size, centred in the rest.
TEST(FollowParent, SurfaceStopsAtTheLargestEditorSizeCentred) {
    struct Case {
        int parentW, parentH;
        int x, y, w, h;
    };
    // Each side is capped at 3072 x 1920 and the surface is centred in what is left: for 10000 x
    // 10000, x = (10000 - 3072) / 2 = 3464 and y = (10000 - 1920) / 2 = 4040. Sides below 1 become
    // 1 at the origin.
    const Case cases[] = {
        {960, 600, 0, 0, 960, 600},
        {3072, 1920, 0, 0, 3072, 1920},
        {3073, 1921, 0, 0, 3072, 1920},
        {10000, 10000, 3464, 4040, 3072, 1920},
        {4000, 1000, 464, 0, 3072, 1000},
        {800, 5000, 0, 1540, 800, 1920},
        {1, 1, 0, 0, 1, 1},
        {0, -5, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parentW << "x" << c.parentH);
        const pmui::SurfaceRect r = pmui::surfaceIn(c.parentW, c.parentH);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.width, c.w);
        EXPECT_EQ(r.height, c.h);
    }
}

// A side of 1, a side of 1.5 or a NaN side makes the frame undrawable; all sides of 2 pass.
TEST(FollowParent, FramesNeedTwoPixelsEachWay) {
    EXPECT_FALSE(pmui::frameDrawable({1, 1, 1, 1}));
    EXPECT_FALSE(pmui::frameDrawable({960, 1.5F, 960, 600}));
    EXPECT_FALSE(pmui::frameDrawable({NAN, 600, 960, 600}));
    EXPECT_TRUE(pmui::frameDrawable({2, 2, 2, 2}));
}

// The result is the first size minus the second, floored at 0: a drawing 500 tall on a 600 surface
// is lifted by 100.
TEST(FollowParent, ViewportKeepsTheDrawingAtTheTop) {
    EXPECT_EQ(pmui::viewportY(600, 600), 0);
    EXPECT_EQ(pmui::viewportY(600, 500), 100);  // GL counts from the bottom
    EXPECT_EQ(pmui::viewportY(500, 600), 0);
}

// One drag from a press at x = 100: the starting scale, the pointer's move, and the sizes expected
// in pixels and in logical units.
struct DragCase {
    const char* what;
    float startScale;
    float moveBy;   // pointer pixels from the press
    double factor;  // window system's scale factor
    bool changed;
    int pixelW, pixelH, logicalW, logicalH;
};

// The dragged scale is the start plus the move over 960, clamped to 0.7 to 3.2: 96 px gives 1.1,
// so 1056 x 660. With factor 1.5 the logical sides are the pixel sides divided and truncated, 1056
// / 1.5 = 704. A width change of 5 px or less is ignored. A factor of 0 or below counts as 1.
TEST(ResizeDrag, AsksForTheSizeOfTheDraggedScale) {
    const std::vector<DragCase> cases = {
        {"96 px right from scale 1", 1.0F, 96, 1.0, true, 1056, 660, 1056, 660},
        {"5 px is inside the dead band", 1.0F, 5, 1.0, false, 0, 0, 0, 0},
        {"6 px leaves it (the width moves by 6)", 1.0F, 6, 1.0, true, 966, 603, 966, 603},
        {"400 px left stops at 0.7", 1.0F, -400, 1.0, true, 672, 420, 672, 420},
        {"far right stops at 3.2", 1.0F, 5000, 1.0, true, 3072, 1920, 3072, 1920},
        {"scale factor 2 asks for half the pixels", 1.0F, 960, 2.0, true, 1920, 1200, 960, 600},
        {"scale factor 1.5 truncates", 1.0F, 96, 1.5, true, 1056, 660, 704, 440},
        {"scale factor 0 counts as 1", 1.0F, 96, 0.0, true, 1056, 660, 1056, 660},
        {"negative scale factor counts as 1", 1.0F, 96, -3.0, true, 1056, 660, 1056, 660},
        {"huge scale factor keeps a logical side of 1", 1.0F, 96, 1e9, true, 1056, 660, 1, 1},
    };
    for (const DragCase& c : cases) {
        SCOPED_TRACE(c.what);
        pmui::ResizeDrag drag;
        pmui::beginResizeDrag(drag, 100.0F, c.startScale);
        const pmui::ResizeStep r = pmui::resizeDragMotion(drag, 100.0F + c.moveBy, c.factor);
        EXPECT_EQ(r.changed, c.changed);
        if (!c.changed) continue;
        EXPECT_EQ(r.pixelWidth, c.pixelW);
        EXPECT_EQ(r.pixelHeight, c.pixelH);
        EXPECT_EQ(r.logicalWidth, c.logicalW);
        EXPECT_EQ(r.logicalHeight, c.logicalH);
    }
}

// The band is measured from the last size asked for, not from the press. After 1056, both 1060 and
// 1052 are 4 px away and ignored; moving back to 0 returns to 960, 96 px away.
TEST(ResizeDrag, DeadBandCountsFromTheLastRequest) {
    pmui::ResizeDrag drag;
    pmui::beginResizeDrag(drag, 0.0F, 1.0F);
    EXPECT_EQ(drag.resizeLastWidth, 960);
    EXPECT_EQ(drag.resizeLastHeight, 600);
    ASSERT_TRUE(pmui::resizeDragMotion(drag, 96.0F, 1.0).changed);    // 1056 x 660
    EXPECT_FALSE(pmui::resizeDragMotion(drag, 100.0F, 1.0).changed);  // 1060: 4 px from the last request
    EXPECT_FALSE(pmui::resizeDragMotion(drag, 92.0F, 1.0).changed);   // back by 4
    const pmui::ResizeStep back = pmui::resizeDragMotion(drag, 0.0F, 1.0);
    EXPECT_TRUE(back.changed);
    EXPECT_EQ(back.pixelWidth, 960);
    EXPECT_EQ(back.pixelHeight, 600);
}

// A drag that was never begun ignores motion, and so does a begun drag given a NaN or infinite
// pointer.
TEST(ResizeDrag, OnlyWhileResizingAndOnlyForFinitePointers) {
    pmui::ResizeDrag idle;
    EXPECT_FALSE(pmui::resizeDragMotion(idle, 500.0F, 1.0).changed);
    pmui::ResizeDrag drag;
    pmui::beginResizeDrag(drag, 0.0F, 1.0F);
    EXPECT_FALSE(pmui::resizeDragMotion(drag, NAN, 1.0).changed);
    EXPECT_FALSE(pmui::resizeDragMotion(drag, INFINITY, 1.0).changed);
}

// Beginning a drag records the truncated size of the starting scale: 1.1 gives 1056 x 660. Scale 0
// is not clamped to 0.7 here and gives 1 x 1.
TEST(ResizeDrag, StartRemembersTheTruncatedSizeOfTheScale) {
    pmui::ResizeDrag drag;
    pmui::beginResizeDrag(drag, 33.0F, 1.1F);
    EXPECT_TRUE(drag.resizing);
    EXPECT_EQ(drag.resizeStartX, 33.0F);
    EXPECT_EQ(drag.resizeLastWidth, 1056);
    EXPECT_EQ(drag.resizeLastHeight, 660);
    pmui::ResizeDrag tiny;
    pmui::beginResizeDrag(tiny, 0.0F, 0.0F);
    EXPECT_EQ(tiny.resizeLastWidth, 1);
    EXPECT_EQ(tiny.resizeLastHeight, 1);
}

}  // namespace
