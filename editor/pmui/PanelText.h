#pragma once
// The numbers and short texts the panel prints, formatted into fixed buffers so the render
// thread builds them without allocating. Kept apart from the drawing so their edge cases (signs
// around zero, rounding, "off") are plain to test.

#include <cstdio>

namespace pmui {

struct Label {
    char s[160] = {};
    const char* str() const { return s; }
};

Label fixed2(float v);          // "%.2f"
Label percent(float fraction);  // "%d %%" of fraction x 100 rounded
Label outText(float db);        // "+1.5 dB", "0.0 dB", "-0.1 dB": sign only beyond 0.05
Label giveUpText(float db);     // "-0.01 dB", "0.00 dB": sign when |g| > 0.005
Label railBadgeText(float db);  // as giveUpText, signed when db <= -0.005
Label hpfText(float hz);        // "off" at 17 Hz and below, else "%d Hz"
Label hzText(float hz);         // "%d Hz" rounded
// "all %d channel%s" and friends: the plural "s" at two or more.
const char* pluralS(int n);

}  // namespace pmui
