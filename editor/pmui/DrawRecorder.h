#pragma once
// A window onto what the drawing primitives draw, for tests: while a recorder is installed on
// the calling thread, every text drawn through the text functions and every shape drawn through
// the shape functions below is reported to it with its role, position and final colour (after
// the tint filter). No recorder is installed in the editor itself; the cost there is one test of
// a thread-local pointer per primitive.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nanovg.h"
#include "pmui/Layout960.h"
#include "pmui/Type.h"

namespace pmui {

struct DrawnText {
    std::string text;      // as drawn: upper-cased for caps roles, shortened by textEllipsis
    const TypeSpec* role;  // the role, or nullptr for textEllipsis
    int font;              // NanoVG font handle used
    float size;            // NanoVG font size used
    float spacing;         // letter spacing applied
    float x, y;            // position the caller gave (y is the text's vertical middle)
    float left;            // left edge of the drawn text after alignment
    float width;           // advance width without the trailing letter spacing
    int align;             // the caller's horizontal alignment flags
    NVGcolor color;        // final colour
    bool doubleStruck;     // drawn twice for a heavier look
};

enum class ShapeKind {
    Rect,         // filled rectangle
    RoundedRect,  // filled rounded rectangle
    Stroke,       // stroked rounded rectangle (radius 0: plain rectangle)
    Gradient,     // rectangle filled with a horizontal gradient from `color` to `color2`
    Pill,         // a whole pill (its parts are reported as well)
    SplitPill,    // a whole split pill (its parts are reported as well)
};

struct DrawnShape {
    ShapeKind kind = ShapeKind::Rect;
    Layout960::Rect rect;
    float radius = 0.0f;
    NVGcolor color{};   // fill or stroke colour; for pills the accent
    NVGcolor color2{};  // gradient end colour
    float strokeWidth = 0.0f;
    bool clipped = false;  // drawn inside `clip` (a scissor)
    Layout960::Rect clip;
    std::string label;   // pill label
    bool on = false;     // pill: on, split pill: this track on
    bool allOn = false;  // split pill: all tracks on
};

class DrawRecorder {
public:
    virtual ~DrawRecorder() = default;
    virtual void text(const DrawnText& t) = 0;
    virtual void shape(const DrawnShape& s) = 0;
};

// The calling thread's recorder; nullptr when nothing records. Inline: the primitives test it
// on every call.
inline DrawRecorder*& drawRecorder() {
    thread_local DrawRecorder* recorder = nullptr;
    return recorder;
}

// Reports a shape to the thread's recorder, if any. Drawing code with shapes of its own may
// report them too.
void recordShape(const DrawnShape& s);

// A recorder that keeps everything, for tests.
class DrawLog : public DrawRecorder {
public:
    void text(const DrawnText& t) override { texts.push_back(t); }
    void shape(const DrawnShape& s) override { shapes.push_back(s); }

    // The first text drawn exactly as `s`, or nullptr.
    const DrawnText* findText(std::string_view s) const;
    std::size_t countText(std::string_view s) const;
    void clear() {
        texts.clear();
        shapes.clear();
    }

    std::vector<DrawnText> texts;
    std::vector<DrawnShape> shapes;
};

// Installs a recorder on the calling thread for a scope, restoring the previous one after.
class RecordingScope {
public:
    explicit RecordingScope(DrawRecorder& r) : saved_(drawRecorder()) { drawRecorder() = &r; }
    ~RecordingScope() { drawRecorder() = saved_; }
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;

private:
    DrawRecorder* saved_;
};

}  // namespace pmui
