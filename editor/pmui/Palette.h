#pragma once
// The panel's colours. Every colour is built through `rgb`/`rgba`/`rgbaf`, which apply the
// thread-local tint filter: while it is set (the track is bypassed) the whole panel turns a dim,
// nearly grey version of itself without any drawing code knowing about it.

#include "nanovg.h"

namespace pmui {

// The tint flag of the calling thread (initially 0). Non-zero: colours built from now on are
// desaturated to 15 % and darkened to 62 %.
inline int& tintMode() {
    thread_local int mode = 0;
    return mode;
}

// Sets the tint flag for a scope and restores the previous value when it ends.
class TintScope {
public:
    explicit TintScope(bool on) : saved_(tintMode()) { tintMode() = on ? 1 : 0; }
    ~TintScope() { tintMode() = saved_; }
    TintScope(const TintScope&) = delete;
    TintScope& operator=(const TintScope&) = delete;

private:
    int saved_;
};

// The filter itself on 0..1 channels (alpha untouched); what `rgb` applies while tinting.
NVGcolor tintFilter(NVGcolor c);

// Colours from 0..255 channels (alpha 255 for `rgb`), or 0..1 channels for `rgbaf`.
NVGcolor rgb(int r, int g, int b);
NVGcolor rgba(int r, int g, int b, int a);
NVGcolor rgbaf(float r, float g, float b, float a);

// An already built colour with another alpha (0..1); not filtered a second time.
inline NVGcolor withAlpha(NVGcolor c, float a) {
    c.a = a;
    return c;
}

// The named colours shared by the drawing code.
inline NVGcolor panelBg() { return rgb(19, 16, 23); }
inline NVGcolor bandBg() { return rgb(28, 24, 34); }
inline NVGcolor wellBg() { return rgb(14, 12, 19); }
inline NVGcolor buttonBg() { return rgb(36, 31, 46); }
inline NVGcolor edge() { return rgb(51, 43, 63); }
inline NVGcolor rule() { return rgb(38, 33, 47); }
inline NVGcolor textHi() { return rgb(236, 229, 221); }
inline NVGcolor textMid() { return rgb(143, 133, 152); }
inline NVGcolor textLo() { return rgb(93, 85, 104); }
inline NVGcolor onAccent() { return rgb(26, 20, 32); }
inline NVGcolor copper() { return rgb(200, 118, 60); }
inline NVGcolor amber() { return rgb(255, 168, 96); }
inline NVGcolor copperDark() { return rgb(122, 69, 32); }
inline NVGcolor red() { return rgb(224, 85, 63); }
inline NVGcolor cyan() { return rgb(79, 184, 200); }
inline NVGcolor violet() { return rgb(169, 133, 216); }
inline NVGcolor lavender() { return rgb(185, 164, 224); }

}  // namespace pmui
