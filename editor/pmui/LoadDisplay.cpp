/*
 * Draws the editor's load views: the rail and load history charts with their badges, the per-lane
 * share display, meter rows and a VU column. drawRail reads the newest samples of the rail,
 * total-load and lane histories and draws at most one sample per design unit, right-aligned in its
 * well. It also registers the rail and load halves in the HitMap. drawParkLanes asks
 * parkLanesAsChips whether a chip per lane fits. If it does, drawParkChip draws each chip;
 * otherwise one compact bar strip is drawn. Every lane is registered as a ParkChip hit area by
 * index.
 */
#include "pmui/LoadDisplay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pmui/PanelKit.h"
#include "pmui/PanelText.h"

namespace pmui {

using namespace kit;

namespace {

// NaN and infinities become 0, because std::clamp would pass NaN through unchanged.
float clamp01(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// Maps a linear rail level onto 12 dB of depth. Level 1 sits at railTop, 0.5 (about -6 dB) sits
// roughly halfway, and 0.25 (about -12 dB) or lower sits at railBottom. Levels above 1 clamp to
// the top.
float railY(float v, const RailGeom& g) {
    // Flooring at 0.001 keeps log10 away from zero and negative input. A non-finite level counts
    // as full, which places it at the top.
    const float safe = std::isfinite(v) ? std::max(v, 0.001f) : 1.0f;
    const float depth = std::clamp(-20.0f * std::log10(safe) / 12.0f, 0.0f, 1.0f);
    return g.railTop + depth * (g.railBottom - g.railTop);
}

// The name the rail's captions use for the viewed track: the selected lane's, else this track's.
const std::string& viewedName(const PanelState& s) {
    // Any highlightLane outside the lane list falls back to this track's own name.
    if (s.highlightLane >= 0 && s.highlightLane < static_cast<int>(s.lanes.size())) {
        return s.lanes[static_cast<size_t>(s.highlightLane)].name;
    }
    return s.trackName;
}

bool laneSelected(const PanelState& s) { return s.highlightLane >= 0; }

// Fills the area under m rail samples, placed one design unit apart starting at x0. It makes two
// fill passes and then strokes the top edge. The caller draws this only when there are at least
// two samples.
void railArea(NVGcontext* vg, const PanelState& s, const RailGeom& g, int m, int start, float x0, bool hot) {
    auto path = [&] {
        nvgBeginPath(vg);
        nvgMoveTo(vg, x0, g.railBottom);
        for (int i = 0; i < m; ++i) nvgLineTo(vg, x0 + static_cast<float>(i), railY(s.railHistory[start + i], g));
        // Closes the shape down to the baseline under the last sample, at x0 + m - 1.
        nvgLineTo(vg, x0 + static_cast<float>(m - 1), g.railBottom);
        nvgClosePath(vg);
    };
    // The y coordinate where the upper gradient ends and the lower one begins.
    const float mid = 179;
    path();
    nvgFillPaint(vg, hot ? nvgLinearGradient(vg, 0, g.railTop, 0, mid, rgb(255, 138, 94), red())
                         : nvgLinearGradient(vg, 0, g.railTop, 0, mid, rgb(230, 164, 104), copper()));
    nvgFill(vg);
    // Save and Restore limit the extra scissor to the second pass. That pass repaints only the
    // part below mid, with a gradient that continues on from the first.
    nvgSave(vg);
    nvgIntersectScissor(vg, g.x, mid, g.w, g.railBottom - mid);
    path();
    nvgFillPaint(vg, hot ? nvgLinearGradient(vg, 0, mid, 0, g.railBottom, red(), rgb(122, 36, 24))
                         : nvgLinearGradient(vg, 0, mid, 0, g.railBottom, copper(), rgb(95, 52, 24)));
    nvgFill(vg);
    nvgRestore(vg);

    // The outline starts with a MoveTo at the first sample, so it traces only the rail curve and
    // not the baseline or the sides.
    nvgBeginPath(vg);
    for (int i = 0; i < m; ++i) {
        const float px = x0 + static_cast<float>(i), py = railY(s.railHistory[start + i], g);
        if (i == 0) {
            nvgMoveTo(vg, px, py);
        } else {
            nvgLineTo(vg, px, py);
        }
    }
    // Butt caps stop the line exactly at the first and last sample.
    nvgLineCap(vg, NVG_BUTT);
    nvgStrokeColor(vg, hot ? rgb(255, 192, 170) : rgb(255, 208, 168));
    nvgStrokeWidth(vg, 1.5f);
    nvgStroke(vg);
}

// Draws marks at -3, -6 and -9. Each row is floored and moved by 0.5 to centre the 1-unit dash on
// a pixel row; for example, railTop 30 and k = 6 give 67.5. Marks below the current rail level lie
// inside the filled area, so they use the dark colours.
void scaleMarks(NVGcontext* vg, const PanelFonts& f, const RailGeom& g, float yNow) {
    for (int k = 3; k <= 9; k += 3) {
        const float ty = std::floor(g.railTop + 74.0f * static_cast<float>(k) / 12.0f) + 0.5f;
        const bool dark = ty > yNow;
        // The dashes stop 24 units short of the right edge to leave room for the label drawn 21
        // units in.
        hDashes(vg, g.x, g.x + g.w - 24, ty, 2, 6, 1,
                dark ? rgbaf(0.118f, 0.055f, 0.024f, 0.34f) : rgbaf(0.549f, 0.486f, 0.651f, 0.34f));
        char label[8];
        std::snprintf(label, sizeof label, "-%d", k);
        text(vg, f, Type::railTick, g.x + g.w - 21, ty + 1,
             dark ? rgbaf(0.157f, 0.071f, 0.031f, 0.65f) : rgbaf(0.471f, 0.416f, 0.573f, 0.75f), label, NVG_ALIGN_LEFT,
             dark);
    }
}

// Draws a cyan dashed line at a fixed height, then a caption box sized to the measured message
// plus 10 units of padding.
void anchoredBanner(NVGcontext* vg, const PanelFonts& f, const PanelState& s, const RailGeom& g) {
    hDashes(vg, g.x, g.x + g.w - 104, 143.5f, 6, 10, 1.5f, cyan());
    char msg[128];
    // snprintf cuts a long track name so the message fits in 128 bytes.
    std::snprintf(msg, sizeof msg, "%s is anchored - it still loads, it does not sag", viewedName(s).c_str());
    const float tw = width(vg, f, Type::anchorTag, msg);
    nvgBeginPath(vg);
    nvgRoundedRect(vg, g.x + 6, 147, tw + 10, 14, 3);
    nvgFillColor(vg, rgbaf(0.031f, 0.071f, 0.086f, 0.88f));
    nvgFill(vg);
    nvgStrokeColor(vg, withAlpha(cyan(), 0.45f));
    nvgStrokeWidth(vg, 1);
    nvgStroke(vg);
    text(vg, f, Type::anchorTag, g.x + 11, 154, rgb(127, 214, 228), msg);
}

// Builds the same closed shape as the rail fill, but each value is clamped to 0..1 and scaled to
// the load height; for example, 0.5 reaches halfway between loadBottom and loadTop.
void areaChart(NVGcontext* vg, const float* values, const RailGeom& g, int m, int start, float x0, NVGcolor c) {
    const float h = g.loadBottom - g.loadTop;
    nvgBeginPath(vg);
    nvgMoveTo(vg, x0, g.loadBottom);
    for (int i = 0; i < m; ++i)
        nvgLineTo(vg, x0 + static_cast<float>(i), g.loadBottom - clamp01(values[start + i]) * h);
    nvgLineTo(vg, x0 + static_cast<float>(m - 1), g.loadBottom);
    nvgClosePath(vg);
    nvgFillColor(vg, c);
    nvgFill(vg);
}

void badge(NVGcontext* vg, const PanelFonts& f, const RailGeom& g, const char* label, const char* value, NVGcolor c,
           float top) {
    // The box is as wide as the wider of the label and the value, plus 12. It sits 8 units inside
    // the right edge, and its text is right-aligned 6 units inside the box.
    const float bw = std::max(width(vg, f, Type::vizReadLabel, label), width(vg, f, Type::vizRead, value)) + 12;
    fillRound(vg, g.x + g.w - 8 - bw, top, bw, 30, 3, rgbaf(0.055f, 0.047f, 0.075f, 0.82f));
    text(vg, f, Type::vizReadLabel, g.x + g.w - 14, top + 8, textLo(), label, NVG_ALIGN_RIGHT);
    text(vg, f, Type::vizRead, g.x + g.w - 14, top + 21, c, value, NVG_ALIGN_RIGHT);
}

}  // namespace

void drawRail(NVGcontext* vg, const PanelFonts& f, const PanelState& s, const RailGeom& g, HitMap* hits) {
    // Clamping keeps n between 0 and kHistoryLength whatever historyCount holds.
    const int n = std::clamp(s.historyCount, 0, kHistoryLength);
    // Draws at most one sample per design unit. For example, with g.w 400 and 600 samples, the
    // newest 400 are drawn: start is 200 and x0 equals g.x.
    const int m = std::min(n, static_cast<int>(g.w));
    const float x0 = g.x + g.w - static_cast<float>(m);
    const int start = n - m;
    // With no history the rail counts as full (1.0) and is never hot.
    const float last = n > 0 ? s.railHistory[n - 1] : 1.0f;
    const bool hot = n > 0 && last < kRailHotBelow;

    fillRound(vg, g.x, g.y, g.w, g.h, 4, wellBg());
    // The scissor clips the grid, the charts and the banner to the well. It is restored before the
    // captions and badges are drawn.
    nvgSave(vg);
    nvgIntersectScissor(vg, g.x, g.y, g.w, g.h);
    nvgBeginPath(vg);
    // Vertical grid lines every 60 units, starting 59 units in.
    for (float x = g.x + 59; x < g.x + g.w; x += 60)
        nvgRect(vg, std::floor(x), g.y, 1, g.h);  // a 1-unit line centred on floor(x) + 0.5
    nvgRect(vg, g.x, std::floor(g.split), g.w, 1);
    nvgFillColor(vg, rgb(28, 24, 38));
    nvgFill(vg);

    // A filled area needs at least two samples.
    if (n > 1) railArea(vg, s, g, m, start, x0, hot);
    scaleMarks(vg, f, g, railY(last, g));
    if (s.anchor) anchoredBanner(vg, f, s, g);

    if (n > 1) {
        areaChart(vg, s.loadHistory, g, m, start, x0, rgbaf(0.541f, 0.471f, 0.659f, 0.55f));
        // This track's load colour follows a priority: anchored is cyan, then a selected lane is
        // lavender, otherwise amber.
        const NVGcolor own = s.anchor          ? withAlpha(cyan(), 0.92f)
                             : laneSelected(s) ? withAlpha(lavender(), 0.92f)
                                               : withAlpha(amber(), 0.95f);
        areaChart(vg, s.laneHistory, g, m, start, x0, own);
    }
    nvgRestore(vg);

    text(vg, f, Type::vizLane, g.x + 10, g.y + 12, textLo(), "The rail - shared by every channel");
    text(vg, f, Type::vizLane, g.x + 10, g.split + 10, textLo(), "The load - who is pulling on the supply");

    const Label rail = railBadgeText(s.sagDb);
    // The rail badge turns red while the latest sample is below kRailHotBelow.
    badge(vg, f, g, "Rail", rail.str(), hot ? red() : amber(), g.y + 4);
    char shareLabel[96];
    if (laneSelected(s)) {
        std::snprintf(shareLabel, sizeof shareLabel, "%s share", viewedName(s).c_str());
    } else {
        std::snprintf(shareLabel, sizeof shareLabel, "Your share");
    }
    const Label share = percent(s.viewedShare);
    badge(vg, f, g, shareLabel, share.str(), s.anchor ? cyan() : laneSelected(s) ? lavender() : amber(), g.split + 2);

    // The rail and load halves, split at g.split, are separate hit areas, so each gets its own
    // hint.
    hit(hits, Ctrl::Rail, {g.x, g.y, g.w, g.split - g.y});
    hit(hits, Ctrl::Load, {g.x, g.split, g.w, g.y + g.h - g.split});
}

// Chips fit when each chip's share of w, after 6-unit gaps, is at least the width of "TRACK 12"
// plus 25. For example, w 600 with 4 lanes gives (600 - 18) / 4 = 145.5 per chip. No lanes counts
// as fitting.
bool parkLanesAsChips(NVGcontext* vg, const PanelFonts& f, int laneCount, float w) {
    if (laneCount <= 0) return true;
    const float tw = width(vg, f, Type::chipName, "TRACK 12") + 25;
    const float cw = (w - 6.0f * static_cast<float>(laneCount - 1)) / static_cast<float>(laneCount);
    return tw <= cw;
}

void drawParkLanes(NVGcontext* vg, const PanelFonts& f, const PanelState& s, float x, float y, float w, float h,
                   HitMap* hits) {
    const int n = static_cast<int>(s.lanes.size());
    if (n == 0) return;
    if (parkLanesAsChips(vg, f, n, w)) {
        const float cw = (w - 6.0f * static_cast<float>(n - 1)) / static_cast<float>(n);
        for (int i = 0; i < n; ++i) {
            const float cx = x + static_cast<float>(i) * (cw + 6);
            drawParkChip(vg, f, s.lanes[static_cast<size_t>(i)], i == s.highlightLane, cx, y, cw, h);
            hit(hits, Ctrl::ParkChip, {cx, y, cw, h}, i);
        }
        return;
    }

    box(vg, x, y, w, h, 3, bandBg(), rule());
    float maxShare = 0;
    int anchored = 0;
    for (const ParkLane& l : s.lanes) {
        if (std::isfinite(l.share)) maxShare = std::max(maxShare, l.share);
        if (l.anchored) ++anchored;
    }
    // When no lane has a positive finite share, maxShare becomes 1, so the division below is
    // defined and every bar is drawn at the 1-unit minimum.
    if (!(maxShare > 0)) maxShare = 1;
    // Each slot gets an equal part of the width inside 5 units of padding on each side. Bars are
    // one unit narrower than their slot, but never narrower than 1.
    const float slot = (w - 10) / static_cast<float>(n);
    const float barW = std::max(slot - 1, 1.0f);
    const float base = y + 36;  // bars stand on this line, underlines just below it
    for (int i = 0; i < n; ++i) {
        const ParkLane& l = s.lanes[static_cast<size_t>(i)];
        const float bx = x + 5 + static_cast<float>(i) * slot;
        const float share = std::isfinite(l.share) ? std::max(l.share, 0.0f) : 0.0f;
        // The largest share reaches 31 units. For example, shares 0.2 and 0.4 give bars of 15.5
        // and 31; every lane shows at least 1 unit.
        const float bh = std::max(31 * share / maxShare, 1.0f);
        const bool selected = i == s.highlightLane;
        NVGcolor c = l.anchored ? cyan()
                     : l.isSelf ? amber()
                     : selected ? lavender()
                                : withAlpha(rgb(138, 120, 168), 0.75f);
        // Hover overrides the anchored, self and selected colours chosen just above.
        if (i == s.hoverLane) c = withAlpha(textHi(), 0.92f);
        fillRect(vg, bx, base - bh, barW, bh, c);
        if (l.isSelf || selected) fillRect(vg, bx, base + 2, barW, 2, l.isSelf ? amber() : lavender());
        // The hit area spans the full slot and the strip's height, so the gap between bars and the
        // area above each bar also select the lane.
        hit(hits, Ctrl::ParkChip, {bx, y, slot, h}, i);
    }
    char summary[64];
    std::snprintf(summary, sizeof summary, "%d channels - %d anchored", n, anchored);
    text(vg, f, Type::chipValue, x + 5, y + 44, textLo(), summary);
    text(vg, f, Type::chipValue, x + w - 5, y + 44, amber(), "this track", NVG_ALIGN_RIGHT);
}

void drawParkChip(NVGcontext* vg, const PanelFonts& f, const ParkLane& lane, bool selected, float x, float y, float w,
                  float h) {
    const NVGcolor outline = selected ? (lane.anchored ? cyan()
                                         : lane.isSelf ? amber()
                                                       : lavender())
                                      : (lane.anchored ? rgb(47, 92, 102) : rule());
    box(vg, x, y, w, h, 3, selected ? rgb(43, 36, 56) : bandBg(), outline);
    // A copper stripe marks this track; its text starts 10 units in instead of 7 to clear the
    // stripe.
    if (lane.isSelf) fillRect(vg, x + 1, y + 1, 3, h - 2, copper());
    const float tx = x + (lane.isSelf ? 10.0f : 7.0f);
    const float inner = x + w - 7 - tx;
    // On chips too narrow for content, only the box and stripe are drawn.
    if (inner < 12) return;

    float nameX = tx;
    if (lane.anchored) {
        fillCircle(vg, tx + 3, y + 10, 3, cyan());
        nameX = tx + 11;
    }
    char name[96];
    // The name is copied into a fixed buffer (cut at 95 bytes), then ASCII lower-case letters are
    // upper-cased; all other bytes are left as they are.
    std::snprintf(name, sizeof name, "%s", lane.name.c_str());
    for (char* p = name; *p; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    // Uses the regular face when the bold face failed to load.
    const int face = f.bold >= 0 ? f.bold : f.regular;
    textEllipsis(vg, face, nameX, y + 10, (x + w - 7) - nameX, 12.6f, lane.isSelf ? textHi() : textMid(), name);

    fillRound(vg, tx, y + h - 20, inner, 5, 2, wellBg());
    const float share = std::isfinite(lane.share) ? lane.share : 0.0f;
    if (share > 0) {
        // Shares above 1 fill the whole bar, and the 2-unit minimum keeps tiny shares visible; for
        // example, inner 100 and share 0.005 gives a 2-unit bar.
        const float bw = std::max(std::min(share, 1.0f) * inner, 2.0f);
        nvgBeginPath(vg);
        nvgRoundedRect(vg, tx, y + h - 20, bw, 5, 2);
        nvgFillPaint(vg, lane.anchored ? nvgLinearGradient(vg, tx, 0, tx + bw, 0, rgb(47, 124, 138), cyan())
                                       : nvgLinearGradient(vg, tx, 0, tx + bw, 0, copperDark(), copper()));
        nvgFill(vg);
    }
    const Label pct = percent(share);
    text(vg, f, Type::chipValue, tx, y + h - 7, lane.isSelf ? textMid() : textLo(), pct.str());
    const char* tag = lane.anchored ? "anchor" : lane.isSelf ? "this track" : nullptr;
    // The tag is shown only if the percentage, a 6-unit gap and the tag all fit in the inner
    // width.
    if (tag && inner >= width(vg, f, Type::chipValue, pct.str()) + 6 + width(vg, f, Type::chipValue, tag)) {
        text(vg, f, Type::chipValue, x + w - 7, y + h - 7, lane.anchored ? cyan() : textMid(), tag, NVG_ALIGN_RIGHT);
    }
}

// Draws the name and value on one line, then an 8-unit track whose fill is inset by 1 unit. The
// fill is drawn only when wider than one unit. Its gradient spans the whole track, so the colour
// at the fill's end reflects how full it is.
void drawMeterRow(NVGcontext* vg, const PanelFonts& f, float x, float y, float w, const char* name, const char* value,
                  const char* note, float fraction, NVGcolor fillFrom, NVGcolor fillTo, NVGcolor valueColour) {
    text(vg, f, Type::meterName, x, y + 5, textMid(), name);
    text(vg, f, Type::meterValue, x + w, y + 5, valueColour, value, NVG_ALIGN_RIGHT);
    box(vg, x, y + 14, w, 8, 2, wellBg(), rule());
    const float fw = clamp01(fraction) * w;
    if (fw > 1) {
        nvgBeginPath(vg);
        nvgRoundedRect(vg, x + 1, y + 15, std::max(fw - 2, 1.0f), 6, 1.5f);
        nvgFillPaint(vg, nvgLinearGradient(vg, x, y + 14, x + w, y + 14, fillFrom, fillTo));
        nvgFill(vg);
    }
    text(vg, f, Type::meterNote, x, y + 31, textLo(), note);
}

void drawVu(NVGcontext* vg, const PanelFonts& f, float x, float y, float level, const char* label) {
    box(vg, x, y, 16, 104, 2, wellBg(), rule());
    // The level is capped at 1, and non-finite values count as 0. Zero and negative levels draw no
    // fill.
    const float l = std::isfinite(level) ? std::min(level, 1.0f) : 0.0f;
    if (l > 0) {
        // The fill rises from the well's inner bottom edge; for example, level 0.5 fills 51 of the
        // 102 inner units.
        const float h = l * 102;
        nvgBeginPath(vg);
        nvgRect(vg, x + 1, y + 103 - h, 14, h);
        nvgFillPaint(vg, nvgLinearGradient(vg, 0, y + 1, 0, y + 103, amber(), rgb(109, 143, 69)));
        nvgFill(vg);
    }
    // Flooring and adding 0.5 centre the 1-unit dashed mark on a pixel row.
    hDashes(vg, x + 1, x + 15, std::floor(y + 22.88f) + 0.5f, 2, 5, 1, rgb(61, 51, 73));
    text(vg, f, Type::vuLabel, x + 8, y + 113, textLo(), label, NVG_ALIGN_CENTER);
}

}  // namespace pmui
