#pragma once
// The panel's design space: everything the editor draws or hit-tests is placed in units of a
// 960 x 600 panel, which the render thread maps onto the window with one uniform scale.

namespace pmui {

struct Layout960 {
    static constexpr float kWidth = 960.0f;
    static constexpr float kHeight = 600.0f;

    struct Rect {
        float x = 0.0f;
        float y = 0.0f;
        float w = 0.0f;
        float h = 0.0f;

        // Half-open on the right and bottom edges, so neighbouring areas never both contain a point.
        bool contains(float px, float py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    };
};

}  // namespace pmui
