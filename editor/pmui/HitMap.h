#pragma once
// The clickable areas of the last frame: filled by the drawing code while it draws (cleared at
// the start of each frame) and searched by the pointer handlers. Later entries lie on top.

#include <cstdint>
#include <vector>

#include "pmui/Layout960.h"
#include "pmui/PanelState.h"

namespace pmui {

class HitMap {
public:
    struct Entry {
        Ctrl ctrl = Ctrl::None;
        std::int32_t index = -1;
        Layout960::Rect rect;
        bool knob = false;
        float lo = 0.0f;
        float hi = 0.0f;
    };

    HitMap() { entries_.reserve(256); }

    void clear() { entries_.clear(); }
    void add(Ctrl ctrl, const Layout960::Rect& rect, int index = -1) {
        entries_.push_back({ctrl, index, rect, false, 0.0f, 0.0f});
    }
    void addKnob(Ctrl ctrl, const Layout960::Rect& rect, float lo, float hi, int index = -1) {
        entries_.push_back({ctrl, index, rect, true, lo, hi});
    }

    // The entry containing the design-space point, searching from the last entry added; null
    // when none does.
    const Entry* hitTest(float px, float py) const {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            if (it->rect.contains(px, py)) return &*it;
        }
        return nullptr;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace pmui
