#pragma once
// A headless frame of the panel for tests: draws a panel state into a NanoVG context that renders
// nowhere, records every text and shape the primitives draw, and keeps the hit map it filled.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "pmui/Draw.h"
#include "pmui/DrawRecorder.h"
#include "pmui/HeadlessContext.h"
#include "pmui/HitMap.h"
#include "pmui/LoadDisplay.h"
#include "pmui/Palette.h"
#include "pmui/Panel.h"
#include "pmui/PanelState.h"

namespace paneltest {

using pmui::Ctrl;
using pmui::HitMap;
using pmui::PanelState;
using Rect = pmui::Layout960::Rect;

class PanelFrame {
public:
    PanelFrame() { EXPECT_NE(canvas_.vg(), nullptr); }

    // Draws one frame of `s` and keeps what it drew and registered.
    void draw(const PanelState& s) {
        log.clear();
        const pmui::RecordingScope rec(log);
        canvas_.beginFrame();
        pmui::drawPanel(canvas_.vg(), canvas_.fonts(), s, 960, 600, &hits);
        canvas_.endFrame();
    }

    // The hit entries of one control, in registration order.
    std::vector<HitMap::Entry> entries(Ctrl c) const {
        std::vector<HitMap::Entry> out;
        for (const HitMap::Entry& e : hits.entries())
            if (e.ctrl == c) out.push_back(e);
        return out;
    }
    const HitMap::Entry* entry(Ctrl c, int index) const {
        for (const HitMap::Entry& e : hits.entries())
            if (e.ctrl == c && e.index == index) return &e;
        return nullptr;
    }
    // Texts drawn exactly as `s` (caps roles are recorded upper-cased).
    std::vector<pmui::DrawnText> texts(std::string_view s) const {
        std::vector<pmui::DrawnText> out;
        for (const pmui::DrawnText& t : log.texts)
            if (t.text == s) out.push_back(t);
        return out;
    }
    bool drew(std::string_view s) const { return log.findText(s) != nullptr; }
    // The texts drawn at exactly (x, y) by the caller, in drawing order.
    std::vector<std::string> textsAt(float x, float y) const {
        std::vector<std::string> out;
        for (const pmui::DrawnText& t : log.texts)
            if (std::fabs(t.x - x) < 0.01f && std::fabs(t.y - y) < 0.01f) out.push_back(t.text);
        return out;
    }
    // Shapes of a kind whose rectangle is (x, y, w, h) within a hundredth of a unit.
    std::vector<pmui::DrawnShape> shapesAt(pmui::ShapeKind kind, Rect r) const {
        std::vector<pmui::DrawnShape> out;
        for (const pmui::DrawnShape& s : log.shapes) {
            if (s.kind == kind && std::fabs(s.rect.x - r.x) < 0.01f && std::fabs(s.rect.y - r.y) < 0.01f &&
                std::fabs(s.rect.w - r.w) < 0.01f && std::fabs(s.rect.h - r.h) < 0.01f)
                out.push_back(s);
        }
        return out;
    }

    pmui::HeadlessCanvas& canvas() { return canvas_; }

    HitMap hits;
    pmui::DrawLog log;

private:
    pmui::HeadlessCanvas canvas_;
};

inline bool sameColour(NVGcolor a, NVGcolor b) {
    return std::fabs(a.r - b.r) < 1e-3f && std::fabs(a.g - b.g) < 1e-3f && std::fabs(a.b - b.b) < 1e-3f &&
           std::fabs(a.a - b.a) < 1e-3f;
}

// A colour as the tint filter turns it while the track is bypassed.
template <typename Make>
NVGcolor tinted(Make make) {
    const pmui::TintScope tint(true);
    return make();
}

inline void expectRect(const Rect& got, const Rect& want) {
    EXPECT_NEAR(got.x, want.x, 0.01f);
    EXPECT_NEAR(got.y, want.y, 0.01f);
    EXPECT_NEAR(got.w, want.w, 0.01f);
    EXPECT_NEAR(got.h, want.h, 0.01f);
}

// This track alone on the machine, as the panel state builder reports it.
inline pmui::ParkLane selfLane(const std::string& name = "Pelmor") {
    pmui::ParkLane l;
    l.name = name;
    l.nameFromHost = true;
    l.share = 1;
    l.isSelf = true;
    return l;
}

// n lanes, the first one this track's; every third one anchored.
inline std::vector<pmui::ParkLane> lanes(int n) {
    std::vector<pmui::ParkLane> out;
    for (int i = 0; i < n; ++i) {
        pmui::ParkLane l;
        l.name = "Track " + std::to_string(i + 1);
        l.share = 1.0f / static_cast<float>(n);
        l.isSelf = i == 0;
        l.anchored = i % 3 == 2;
        out.push_back(l);
    }
    return out;
}

inline PanelState defaultState() {
    PanelState s;
    s.lanes.push_back(selfLane());
    return s;
}

}  // namespace paneltest
