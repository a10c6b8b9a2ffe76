/*
 * Formats the panel's numbers into fixed Label buffers with snprintf, so nothing allocates.
 * Non-finite inputs print as zero through finite. Whole numbers go through roundHalfUp, which
 * clamps to ±2e9 before the int cast.
 */
#include "pmui/PanelText.h"

#include <cmath>

namespace pmui {

namespace {

// Rounds half up the way the panel prints whole numbers: +0.5, then truncated toward zero.
int roundHalfUp(float v) {
    if (!std::isfinite(v)) return 0;
    const double r = static_cast<double>(v) + 0.5;
    // Clamped before the cast because converting a double outside int's range is undefined; 2.0e9
    // stays under the int limit. For example, 3.5 becomes 4.0, which truncates to 4.
    if (r >= 2.0e9) return 2000000000;
    if (r <= -2.0e9) return -2000000000;
    return static_cast<int>(r);
}

float finite(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

Label fixed2(float v) {
    Label l;
    std::snprintf(l.s, sizeof l.s, "%.2f", static_cast<double>(finite(v)));
    return l;
}

Label percent(float fraction) {
    Label l;
    std::snprintf(l.s, sizeof l.s, "%d %%", roundHalfUp(finite(fraction) * 100.0f));
    return l;
}

Label outText(float db) {
    db = finite(db);
    // The sign appears only beyond ±0.05, so a value printing as 0.0 has none: -0.04 gives "0.0
    // dB", while -0.06 gives "-0.1 dB".
    const char* sign = db < -0.05f ? "-" : db > 0.05f ? "+" : "";
    Label l;
    std::snprintf(l.s, sizeof l.s, "%s%.1f dB", sign, static_cast<double>(std::fabs(db)));
    return l;
}

Label giveUpText(float db) {
    db = finite(db);
    Label l;
    // The minus depends on the magnitude alone, not on db's own sign: +0.3 and -0.3 both print
    // "-0.30 dB", while 0.004 prints "0.00 dB".
    std::snprintf(l.s, sizeof l.s, "%s%.2f dB", std::fabs(db) > 0.005f ? "-" : "", static_cast<double>(std::fabs(db)));
    return l;
}

Label railBadgeText(float db) {
    db = finite(db);
    Label l;
    // Only db <= -0.005 takes a minus; a positive value prints unsigned.
    std::snprintf(l.s, sizeof l.s, "%s%.2f dB", db <= -0.005f ? "-" : "", static_cast<double>(std::fabs(db)));
    return l;
}

Label hpfText(float hz) {
    Label l;
    // Written as !(hz > 17) so that a NaN also prints "off".
    if (!(hz > 17.0f)) {
        std::snprintf(l.s, sizeof l.s, "off");
    } else {
        std::snprintf(l.s, sizeof l.s, "%d Hz", roundHalfUp(hz));
    }
    return l;
}

Label hzText(float hz) {
    Label l;
    std::snprintf(l.s, sizeof l.s, "%d Hz", roundHalfUp(hz));
    return l;
}

// Zero and negative counts take no "s" either.
const char* pluralS(int n) { return n >= 2 ? "s" : ""; }

}  // namespace pmui
