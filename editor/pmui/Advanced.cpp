/*
 * Draws the Advanced band over a panel area and records where its controls can be clicked.
 * drawAdvanced paints the background and then calls the helpers in a fixed order. First comes the
 * title row, with the quality selector and the close button on the row's centre line. Below it,
 * from a common top ky, come the six knobs, the shape curve and the locked trim. Last comes the
 * lower row of harmonic bars and response curves. Every helper reads only the PanelState, and only
 * the quality, close and knob helpers add entries to the HitMap.
 */
#include "pmui/Advanced.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pmui/Panel.h"
#include "pmui/PanelKit.h"
#include "pmui/PanelText.h"

namespace pmui {

using namespace kit;

namespace {

// Indexed by PanelState::character clamped to 0..5, so the order must follow the character
// numbering; kReel is the index of "reel".
const char* const kCharacterNames[] = {"bus", "valve", "silicon", "reel", "iron", "oxide"};
constexpr int kReel = 3;

// Turns NaN or an infinity from the state into a fallback, so one bad value cannot break a path or
// a bar.
float finiteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// Writes the title, then advances x by each run's returned width so the subtitle and the character
// line follow on one baseline. isCustom is tested before presetModified: character 1, edited, not
// custom gives "valve - edited".
void drawTitleRow(NVGcontext* vg, const PanelFonts& f, const PanelState& s, const Rect& area, float mid) {
    const char* title = "Advanced - what the machine is made of";
    text(vg, f, Type::bandTitle, area.x + 14, mid, textMid(), title);
    float x = area.x + 14 + width(vg, f, Type::bandTitle, title) + 10;
    x += run(vg, f, Type::bandSub, x, mid, textLo(), "set it once, then leave it \xC2\xB7 ");
    const char* name = kCharacterNames[std::clamp(s.character, 0, 5)];
    char line[64];
    if (s.isCustom) {
        std::snprintf(line, sizeof line, "custom (from %s)", name);
    } else if (s.presetModified) {
        std::snprintf(line, sizeof line, "%s - edited", name);
    } else {
        std::snprintf(line, sizeof line, "%s", name);
    }
    run(vg, f, Type::bandSubEm, x, mid, textMid(), line);
}

// Each segment is its label width plus 20. The box adds 2 px before, between and after the
// segments: 4 gaps of 2 is the +8. Its right edge sits 122 px from the area's right, clear of the
// close button; each segment's hit carries its quality index.
void drawQuality(NVGcontext* vg, const PanelFonts& f, const PanelState& s, const Rect& area, float mid, HitMap* hits) {
    const char* labels[] = {"x1", "x4", "x8"};
    float segW[3];
    float sum = 0;
    for (int i = 0; i < 3; ++i) {
        segW[i] = width(vg, f, Type::segment, labels[i]) + 20;
        sum += segW[i];
    }
    const float boxW = sum + 8;
    const float boxX = area.x + area.w - 122 - boxW;
    text(vg, f, Type::legend, boxX - 8, mid, textLo(), "Quality", NVG_ALIGN_RIGHT);
    box(vg, boxX, mid - 12, boxW, 24, 4, wellBg(), edge());
    float x = boxX + 2;
    for (int i = 0; i < 3; ++i) {
        if (s.quality == i) {
            fillRoundVGrad(vg, x, mid - 10, segW[i], 20, 2, mid - 10, mid + 10, amber(), copper());
            text(vg, f, Type::segment, x + segW[i] / 2, mid, onAccent(), labels[i], NVG_ALIGN_CENTER, true);
        } else {
            text(vg, f, Type::segment, x + segW[i] / 2, mid, textMid(), labels[i], NVG_ALIGN_CENTER);
        }
        hit(hits, Ctrl::Quality, {x, mid - 10, segW[i], 20}, i);
        x += segW[i] + 2;
    }
}

// The button is 96 px wide, 110 px in from the right, so 14 px of margin remain. It hits
// Ctrl::Advanced, the same control the main panel uses to open this band.
void drawCloseButton(NVGcontext* vg, const PanelFonts& f, const Rect& area, const Rect& row, float mid, HitMap* hits) {
    const Rect b{area.x + area.w - 110, row.y, 96, row.h};
    box(vg, b.x, b.y, b.w, b.h, 3, buttonBg(), edge());
    text(vg, f, Type::pill, area.x + area.w - 100, mid, copper(), "Close");
    const float cx = b.x + 80;  // the chevron sits where the main panel's Advanced button has it
    nvgBeginPath(vg);
    nvgMoveTo(vg, cx - 4, mid + 2);
    nvgLineTo(vg, cx, mid - 2);
    nvgLineTo(vg, cx + 4, mid + 2);
    nvgStrokeColor(vg, textMid());
    nvgStrokeWidth(vg, 1.6f);
    nvgStroke(vg);
    hit(hits, Ctrl::Advanced, b);
}

// The Labels live in locals because rows only keep their str() pointers, which must stay valid
// through drawKnob. Bump and narrow get the "tape only" note unless the character is reel.
void drawKnobs(NVGcontext* vg, const PanelFonts& f, const PanelState& s, const Rect& area, float ky, HitMap* hits) {
    const bool reel = s.character == kReel;
    const char* tapeNote = reel ? nullptr : "tape only";
    const Label bias = fixed2(s.bias), knee = fixed2(s.knee), tilt = fixed2(s.tilt), hpf = hpfText(s.hpf),
                bump = fixed2(s.bump), narrow = fixed2(s.narrow);
    struct Row {
        const char* label;
        const char* value;
        float dial;
        const char* note;
        float lo, hi;
    };
    // dial maps each value into 0..1 over the same lo..hi given to hitKnob: KNEE 7.5 gives (7.5 -
    // 1) / 13 = 0.5.
    const Row rows[kAdvKnobCount] = {
        {"BIAS", bias.str(), s.bias, nullptr, 0, 1},
        {"KNEE", knee.str(), (s.knee - 1) / 13, nullptr, 1, 14},
        {"TILT", tilt.str(), (s.tilt + 6) / 12, nullptr, -6, 6},
        {"HPF", hpf.str(), (s.hpf - 16) / 384, "machine input", 16, 400},
        {"BUMP", bump.str(), s.bump / 3, tapeNote, 0, 3},
        {"NARROW", narrow.str(), s.narrow / 6, tapeNote, 0, 6},
    };
    for (int i = 0; i < kAdvKnobCount; ++i) {
        KnobSpec k;
        // Columns are 72 px apart, so the last knob ends at 18 + 5 * 72 + 62 = 440, before the
        // divider at 456.
        k.x = area.x + 18 + 72.0f * static_cast<float>(i);
        k.y = ky;
        k.size = 62;
        k.label = rows[i].label;
        k.valueText = rows[i].value;
        k.note = rows[i].note;
        k.value = rows[i].dial;
        k.noteLow = true;
        drawKnob(vg, f, k);
        hitKnob(hits, Ctrl::AdvKnob, {k.x, ky, 62, 104}, rows[i].lo, rows[i].hi, i);
    }
}

// Inside the 200 x 150 well, the dashed line marks an output of 0 and the diagonal from
// bottom-left to top-right marks the line where output equals input.
void drawShape(NVGcontext* vg, const PanelFonts& f, const PanelState& s, float x, float y) {
    box(vg, x, y, 200, 150, 3, wellBg(), rule());
    const NVGcolor guide = rgb(42, 36, 52);
    hDashes(vg, x, x + 200, y + 75, 2, 6, 1, guide);
    line(vg, x, y + 150, x + 200, y, 1, guide);
    nvgBeginPath(vg);
    for (int i = 0; i < kShapePoints; ++i) {
        // Clamping to -1..1 keeps the curve inside the well: 1 lands on y, -1 on y + 150.
        const float v = std::clamp(finiteOr(s.shapeCurve[i], 0), -1.0f, 1.0f);
        const float px = x + 3.125f * static_cast<float>(i), py = y + 75 - 75 * v;
        if (i == 0) {
            nvgMoveTo(vg, px, py);
        } else {
            nvgLineTo(vg, px, py);
        }
    }
    nvgStrokeColor(vg, amber());
    nvgStrokeWidth(vg, 1.8f);
    nvgStroke(vg);
    text(vg, f, Type::curveLabel, x + 100, y + 162, textLo(), "The shape - in to out", NVG_ALIGN_CENTER);
}

// The locked calibration trim, drawn inside a dashed border to show that it cannot be touched.
void drawTrim(NVGcontext* vg, const PanelFonts& f, const PanelState& s, float tx, float ty, float tw) {
    fillRound(vg, tx, ty, tw, 62, 4, wellBg());
    const NVGcolor dash = rgb(61, 51, 73);
    hDashes(vg, tx, tx + tw, ty + 0.5f, 3, 6, 1, dash);
    hDashes(vg, tx, tx + tw, ty + 61.5f, 3, 6, 1, dash);
    nvgBeginPath(vg);
    // The vertical dashes are 1 x 3 rects every 6 px down both sides, gathered into one path and
    // filled once in the dash colour.
    for (float y = ty; y < ty + 62; y += 6) {
        nvgRect(vg, tx, y, 1, 3);
        nvgRect(vg, tx + tw - 2, y, 1, 3);
    }
    nvgFillColor(vg, dash);
    nvgFill(vg);
    text(vg, f, Type::lockedTitle, tx + 10, ty + 13, textLo(), "Trim - calibration");
    const Label trim = fixed2(s.calibrationTrim);
    text(vg, f, Type::lockedValue, tx + tw - 10, ty + 13, textMid(), trim.str(), NVG_ALIGN_RIGHT);
    specTextWrapped(vg, f, Type::lockedNote, tx + 10, ty + 22, tw - 20, textLo(),
                    "Follows the shape automatically and cannot be edited. It keeps a change of character from "
                    "being a change of volume.",
                    12);
    specTextWrapped(vg, f, Type::bandSub, tx, ty + 72, tw, textLo(),
                    "Bump and narrow are tape behaviours. They only come on with reel - a valve has no playback "
                    "head - and stay switchable even there.",
                    13);
}

// Each harmonic gets a seventh of hw as its column, with a bar of 6.2857% of hw capped at 46 px.
// Even indices H2, H4, H6 and H8 use the amber pair, odd ones the purple pair.
void drawHarmonics(NVGcontext* vg, const PanelFonts& f, const PanelState& s, float hx, float hw) {
    text(vg, f, Type::legend, hx, 298, textMid(), "Harmonic profile");
    float x = hx + width(vg, f, Type::legend, "Harmonic profile") + 10;
    x += run(vg, f, Type::bandSubEm, x, 298, amber(), "even");
    x += run(vg, f, Type::bandSub, x, 298, textLo(), " against ");
    x += run(vg, f, Type::bandSubEm, x, 298, rgb(154, 134, 196), "odd");
    run(vg, f, Type::bandSub, x, 298, textLo(), " - bias moves the parity");
    char matched[96];
    std::snprintf(matched, sizeof matched, "matched to: %s", s.characterDesc.c_str());
    text(vg, f, Type::nameSrc, hx + hw, 298, textLo(), matched, NVG_ALIGN_RIGHT);

    fillRound(vg, hx, 308, hw, 58, 3, wellBg());
    // The faint lines divide the 40 px above the baseline at 348 into thirds; the brighter line is
    // the baseline.
    fillRect(vg, hx, std::floor(321.33f), hw, 1, rgb(33, 28, 43));
    fillRect(vg, hx, std::floor(334.67f), hw, 1, rgb(33, 28, 43));
    fillRect(vg, hx, 348, hw, 1, rgb(58, 49, 69));

    const float slot = hw / 7;
    const float barW = std::min(hw * 0.062857f, 46.0f);
    for (int i = 0; i < kHarmonicCount; ++i) {
        const bool even = i % 2 == 0;  // H2, H4, H6, H8
        const float bx = hx + static_cast<float>(i) * slot + (slot - barW) / 2;
        // A non-finite value becomes -200, which takes the "-" branch below.
        const float v = finiteOr(s.harmonics[i], -200);
        char value[16];
        float vy = 342;
        // At -71 or lower no bar is drawn and the value shows as "-" at y 342.
        if (v <= -71) {
            std::snprintf(value, sizeof value, "-");
        } else {
            // 0 and above give the full 40 px, and each unit below 0 takes 5/9 px off. -36 gives
            // 20 px, topped at 328 with its label at 322. -70 would give about 1.1 px and is
            // raised to 2.
            const float h = std::max(40 + std::min(v, 0.0f) * 0.555556f, 2.0f);
            fillRect(vg, bx, 348 - h, barW, h, even ? rgb(168, 95, 47) : rgb(94, 80, 128));
            fillRect(vg, bx, 348 - h, barW, 2, even ? amber() : rgb(154, 134, 196));
            std::snprintf(value, sizeof value, "%d", static_cast<int>(std::max(v, -1000.0f)));
            // The value label sits 6 px above the bar's top but never above 317, inside the well.
            vy = std::max(348 - h - 6, 317.0f);
        }
        const float cx = bx + barW / 2;
        text(vg, f, Type::harmValue, cx, vy, even ? rgb(201, 145, 104) : rgb(141, 124, 176), value, NVG_ALIGN_CENTER);
        char label[8];
        std::snprintf(label, sizeof label, "H%d", i + 2);
        text(vg, f, Type::harmValue, cx, 360, rgb(107, 97, 121), label, NVG_ALIGN_CENTER);
    }
}

// Points are rw / 95 apart across the well. A gain of +/-8 moves the point (rh - 8) / 2 from the
// centre line, which is 25 px for rh 58. Larger gains are clamped 2 px inside the well.
void responseCurve(NVGcontext* vg, const float* gains, float rx, float ry, float rw, float rh, float width,
                   NVGcolor c) {
    nvgBeginPath(vg);
    for (int i = 0; i < kResponsePoints; ++i) {
        const float g = finiteOr(gains[i], 0);
        const float px = rx + static_cast<float>(i) * rw / 95;
        const float py = std::clamp(ry + rh / 2 - (rh - 8) * g / 16, ry + 2, ry + rh - 2);
        if (i == 0) {
            nvgMoveTo(vg, px, py);
        } else {
            nvgLineTo(vg, px, py);
        }
    }
    nvgStrokeColor(vg, c);
    nvgStrokeWidth(vg, width);
    nvgStroke(vg);
}

void drawResponse(NVGcontext* vg, const PanelFonts& f, const PanelState& s, float rx, float rw) {
    const float ry = 308, rh = 58;
    text(vg, f, Type::legend, rx, 298, textMid(), "Response");
    float x = rx + width(vg, f, Type::legend, "Response") + 10;
    x += run(vg, f, Type::bandSubEm, x, 298, rgb(109, 95, 143), "quiet");
    x += run(vg, f, Type::bandSub, x, 298, textLo(), " against ");
    run(vg, f, Type::bandSubEm, x, 298, amber(), "loud");
    text(vg, f, Type::nameSrc, rx + rw, 298, textLo(), "tilt \xC2\xB7 hpf \xC2\xB7 bump \xC2\xB7 narrow",
         NVG_ALIGN_RIGHT);

    fillRound(vg, rx, ry, rw, rh, 3, wellBg());
    // The x axis spans three decades from 20, matching the hpf marker's log10(hpf / 20) / 3. These
    // lines therefore mark 100, 1000 and 10000.
    const float decades[] = {std::log10(5.0f), 1 + std::log10(5.0f), 2 + std::log10(5.0f)};
    nvgBeginPath(vg);
    for (float k : decades) nvgRect(vg, std::floor(rx + rw * k / 3), ry + 2, 1, rh - 4);
    nvgFillColor(vg, rgb(33, 28, 43));
    nvgFill(vg);
    fillRect(vg, rx, std::floor(ry + rh / 2), rw, 1, rgb(58, 49, 69));

    // responseA is drawn thin and purple ("quiet"); responseB is drawn after it, thicker and amber
    // ("loud"), so it lies on top.
    responseCurve(vg, s.responseA, rx, ry, rw, rh, 1.2f, rgb(109, 95, 143));
    responseCurve(vg, s.responseB, rx, ry, rw, rh, 1.8f, amber());

    // The marker shows only above 17. With hpf 200, t = log10(10) / 3 = 1/3, capped at 1. Its
    // label flips to the line's left when it would cross 2 px from the well's right edge.
    if (s.hpf > 17) {
        const float t = std::min(std::log10(std::max(s.hpf, 20.0f) / 20) / 3, 1.0f);
        const float xh = std::floor(rx + rw * t);
        fillRect(vg, xh, ry + 2, 1, rh - 4, withAlpha(copper(), 0.75f));
        const Label hz = hzText(s.hpf);
        const NVGcolor c = withAlpha(copper(), 0.9f);
        if (xh + 4.5f + width(vg, f, Type::harmValue, hz.str()) > rx + rw - 2) {
            text(vg, f, Type::harmValue, xh - 3.5f, ry + 9, c, hz.str(), NVG_ALIGN_RIGHT);
        } else {
            text(vg, f, Type::harmValue, xh + 4.5f, ry + 9, c, hz.str());
        }
    }
}

}  // namespace

// Fills the area with a vertical gradient and a 1 px bottom edge. mid is the row's centre line,
// and the knobs, shape and trim share a top 8 px below the row.
void drawAdvanced(NVGcontext* vg, const PanelFonts& f, const PanelState& s, const Rect& area, const Rect& row,
                  HitMap* hits) {
    nvgBeginPath(vg);
    nvgRect(vg, area.x, area.y, area.w, area.h);
    nvgFillPaint(vg, nvgLinearGradient(vg, 0, area.y, 0, area.y + area.h, rgb(27, 23, 36), rgb(20, 17, 32)));
    nvgFill(vg);
    fillRect(vg, area.x, area.y + area.h - 1, area.w, 1, edge());

    const float mid = row.y + row.h / 2;
    const float ky = row.y + row.h + 8;
    drawTitleRow(vg, f, s, area, mid);
    drawQuality(vg, f, s, area, mid, hits);
    drawCloseButton(vg, f, area, row, mid, hits);
    drawKnobs(vg, f, s, area, ky, hits);

    // Dividers at 456 and 688 separate the knobs, the 200 px shape and the trim. The trim starts
    // at 704, its width capped at 290 and at 14 px from the area's right edge.
    fillRect(vg, area.x + 456, ky, 1, 150, rule());
    drawShape(vg, f, s, area.x + 472, ky);
    fillRect(vg, area.x + 688, ky, 1, 150, rule());
    const float tx = area.x + 704;
    drawTrim(vg, f, s, tx, ky, std::min((area.x + area.w - 14) - tx, 290.0f));

    // The lower row uses fixed y values (285, 298, 308), not values relative to area.y.
    fillRect(vg, area.x + 14, 285, area.w - 28, 1, rule());
    const float hx = area.x + 14;
    // The harmonics take 58% of the width left after 44 px of margins and gap: area.w 960 gives
    // floor(916 * 0.58) = 531, leaving 385 for the response.
    const float hw = std::floor((area.w - 44) * 0.58f);
    drawHarmonics(vg, f, s, hx, hw);
    drawResponse(vg, f, s, hx + hw + 16, (area.w - 44) - hw);
}

}  // namespace pmui
