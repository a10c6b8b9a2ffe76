#pragma once
// Shared by the drawing primitives' tests: a headless canvas with the fonts and a recorder, and
// colour comparison.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nanovg.h"
#include "pmui/Draw.h"
#include "pmui/HeadlessContext.h"

namespace pmui::drawtest {

// A frame in progress on a headless context, with everything drawn recorded.
class DrawFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(canvas_.vg(), nullptr);
        ASSERT_GE(canvas_.fonts().regular, 0);
        canvas_.beginFrame();
    }
    void TearDown() override { canvas_.endFrame(); }

    NVGcontext* vg() const { return canvas_.vg(); }
    const PanelFonts& fonts() const { return canvas_.fonts(); }

    HeadlessCanvas canvas_;
    DrawLog log_;
    RecordingScope recording_{log_};
};

// Names parameterised cases after their `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& p) const {
        return p.param.name;
    }
};

// Colours compare on 0..255 channels with a tolerance of a fraction of a step.
inline ::testing::AssertionResult sameColor(NVGcolor actual, float r, float g, float b, float a = 255.0f,
                                            float tolerance = 0.51f) {
    const float got[4] = {actual.r * 255.0f, actual.g * 255.0f, actual.b * 255.0f, actual.a * 255.0f};
    const float want[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i)
        if (!(std::fabs(got[i] - want[i]) <= tolerance))
            return ::testing::AssertionFailure()
                   << "colour (" << got[0] << ", " << got[1] << ", " << got[2] << ", " << got[3] << ") is not (" << r
                   << ", " << g << ", " << b << ", " << a << ")";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult sameColor(NVGcolor actual, NVGcolor want) {
    return sameColor(actual, want.r * 255.0f, want.g * 255.0f, want.b * 255.0f, want.a * 255.0f);
}

}  // namespace pmui::drawtest
