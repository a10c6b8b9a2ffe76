/*
 * Draws the whole panel from one PanelState in fixed layout coordinates 960 units wide. When a
 * HitMap is given, it also registers the rectangles that route clicks back to controls, each with
 * an index naming the part that was hit. drawPanel paints in order: the header, then the machine
 * and track bands under a TintScope, then the status line, and finally the preset menu on top.
 * headerActions runs twice per frame. The first run only measures, so the copper bar can fill the
 * space left; the second draws and registers hits. While the advanced view or the preset menu is
 * open, the hits of the covered parts are withheld or cleared.
 */
#include "pmui/Panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pmui/Advanced.h"
#include "pmui/LoadDisplay.h"
#include "pmui/PanelKit.h"
#include "pmui/PanelText.h"
#include "pmui/PresetMenu.h"

namespace pmui {

using namespace kit;

namespace {

// Used for the knob arc angles.
constexpr float kPi = 3.14159265358979f;

// The order gives the Character hit indexes 0..5. The last entry, "custom", registers -2 instead
// of 6.
const char* const kCharacterNames[] = {"bus", "valve", "silicon", "reel", "iron", "oxide", "custom"};
// Must equal the number of entries in kCharacterNames, since both loops index that array with it.
constexpr int kCharacterSegments = 7;

// Delta counts as on whether it is set for this track or for all tracks.
bool deltaOn(const PanelState& s) { return s.delta || s.allDelta; }

// Another instance's lane is shown in the track band.
bool viewingOther(const PanelState& s) { return s.editLane >= 0 && s.editLane < static_cast<int>(s.lanes.size()); }

// ---- Header --------------------------------------------------------------------------------------

// The copper bar between the byline and the action group: a small strip of machined metal
// with a joint every 59 units.
void drawCopperBar(NVGcontext* vg, float barLeft, float barRight) {
    const float w = barRight - barLeft;
    fillRound(vg, barLeft, 22, w, 8, 2, rgb(116, 64, 31));
    nvgSave(vg);
    // Limits the gradient bands and joints to the bar's rectangle. nvgSave/nvgRestore keep the
    // scissor from reaching later drawing.
    nvgIntersectScissor(vg, barLeft, 22, w, 8);
    struct Band {
        float y0, y1;
        NVGcolor from, to;
    };
    // Three stacked vertical gradients, each starting on the colour the previous one ended with,
    // so the 8-unit bar shades from light at the top to dark at the bottom.
    const Band bands[] = {{22.0f, 25.2f, rgb(192, 138, 94), rgb(162, 99, 47)},
                          {25.2f, 27.6f, rgb(162, 99, 47), rgb(116, 64, 31)},
                          {27.6f, 30.0f, rgb(116, 64, 31), rgb(78, 43, 20)}};
    for (const Band& b : bands) {
        nvgBeginPath(vg);
        nvgRect(vg, barLeft, b.y0, w, b.y1 - b.y0);
        nvgFillPaint(vg, nvgLinearGradient(vg, 0, b.y0, 0, b.y1, b.from, b.to));
        nvgFill(vg);
    }
    fillRect(vg, barLeft, 22, w, 1, rgbaf(1, 1, 1, 0.12f));
    nvgBeginPath(vg);
    // Joints sit at barLeft+58 and then every 59 units while inside the bar. A 200-unit bar gets
    // joints at 58, 117 and 176.
    for (float x = barLeft + 58; x < barRight; x += 59) nvgRect(vg, x, 22, 1, 8);
    nvgFillColor(vg, rgbaf(0, 0, 0, 0.22f));
    nvgFill(vg);
    nvgRestore(vg);
}

void drawHeader(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits, Rect& presetRect) {
    fillRect(vg, 0, 0, 960, 52, bandBg());
    fillRound(vg, 14, 10, 32, 32, 6, rgb(249, 115, 22));
    drawOrvoX(vg, 14, 10, 32);

    text(vg, f, Type::wordmark, 56, 26, textHi(), "PELMOR");
    const float wordW = width(vg, f, Type::wordmark, "PELMOR");
    text(vg, f, Type::byline, 56 + wordW + 8, 26, textLo(), "Orvotone");
    const float bylineW = width(vg, f, Type::byline, "Orvotone");

    const float xRight = 946;
    const float barLeft = 56 + wordW + 8 + bylineW + 14;
    // With draw false, headerActions only returns the group's width and registers nothing. The bar
    // ends 10 units short of the group.
    const float barRight = xRight - headerActions(vg, f, s, xRight, 26, false, nullptr, nullptr) - 10;
    // With 24 units of room or less, no bar is drawn at all.
    if (barRight - barLeft > 24) drawCopperBar(vg, barLeft, barRight);
    // The drawing pass registers the action hits and reports the preset box through presetRect,
    // which later places the preset menu.
    headerActions(vg, f, s, xRight, 26, true, hits, &presetRect);
}

// One of the two A/B segments: the active one lit like a selector segment.
void drawCompareSegment(NVGcontext* vg, const PanelFonts& f, float x, float y, float w, const char* letter,
                        bool active) {
    if (active) {
        fillRoundVGrad(vg, x, y, w, 22, 2, y, y + 22, amber(), copper());
        text(vg, f, Type::segment, x + w / 2, y + 11, onAccent(), letter, NVG_ALIGN_CENTER, true);
    } else {
        text(vg, f, Type::segment, x + w / 2, y + 11, textMid(), letter, NVG_ALIGN_CENTER);
    }
}

// A split pill with its two hit halves: index 0 the top (this track), 1 the bottom (all).
void splitPill(NVGcontext* vg, const PanelFonts& f, HitMap* hits, Ctrl ctrl, Rect r, float yMid, const char* label,
               bool thisOn, bool allOn, NVGcolor accent) {
    // The pill's top 14 units register index 0 (this track). The 12 units starting just below yMid
    // register index 1 (all tracks).
    drawSplitPill(vg, f, r, label, thisOn, allOn, accent);
    hit(hits, ctrl, {r.x, r.y, r.w, 14}, 0);
    hit(hits, ctrl, {r.x, yMid + 1, r.w, 12}, 1);
}

// ---- Machine band ---------------------------------------------------------------------------------

void drawMachineTitle(NVGcontext* vg, const PanelFonts& f, const PanelState& s) {
    text(vg, f, Type::bandTitle, 14, 71, amber(), "The machine");
    float x = width(vg, f, Type::bandTitle, "The machine") + 24;
    // run returns the advance of what it drew, so each piece starts where the last ended.
    x += run(vg, f, Type::bandSub, x, 71, textLo(), "global \xE2\x80\x94 ");
    char count[48];
    std::snprintf(count, sizeof count, "%d instance%s", s.instanceCount, pluralS(s.instanceCount));
    x += run(vg, f, Type::bandSubEm, x, 71, textMid(), count);
    // The tail follows the instance count, but a full machine overrides both texts.
    const char* tail = s.instanceCount >= 2 ? " on the rail \xC2\xB7 anything you change here moves them all"
                                            : " on the rail \xC2\xB7 load another and it shares this same machine";
    if (s.machineFull) tail = " on the rail \xC2\xB7 the machine is full: this track joins when a place frees";
    run(vg, f, Type::bandSub, x, 71, textLo(), tail);
}

void drawCharacterRow(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    text(vg, f, Type::legend, 14, 95, textMid(), "Character");
    const float legendW = width(vg, f, Type::legend, "Character");
    float segW[kCharacterSegments];
    float sum = 0;
    for (int i = 0; i < kCharacterSegments; ++i) {
        // Each segment is its label's width plus 26 units of padding. The sum sizes the well.
        segW[i] = width(vg, f, Type::segment, kCharacterNames[i]) + 26;
        sum += segW[i];
    }
    const float boxX = legendW + 26;
    // Segments start 2 units into the box and have 2-unit gaps between them, so seven segments
    // take sum + 12. Adding 16 leaves a 2-unit margin on the right as well.
    const float boxW = sum + 16;
    box(vg, boxX, 80, boxW, 30, 4, wellBg(), edge());
    float x = legendW + 28;
    for (int i = 0; i < kCharacterSegments; ++i) {
        const bool custom = i == kCharacterSegments - 1;
        // Custom is lit only by isCustom. A named character is lit only when not custom and its
        // index matches.
        const bool active = custom ? s.isCustom : (!s.isCustom && s.character == i);
        const float cx = x + segW[i] / 2;
        if (active) {
            fillRoundVGrad(vg, x, 82, segW[i], 26, 2, 82, 108, amber(), copper());
            text(vg, f, Type::segment, cx, 95, onAccent(), kCharacterNames[i], NVG_ALIGN_CENTER, true);
        } else {
            NVGcolor c = textMid();
            // An unlit custom segment is fainter (0.34 alpha instead of 0.72) when there is no
            // saved custom character to return to.
            if (custom) c = withAlpha(c, s.hasSavedCustom ? 0.72f : 0.34f);
            text(vg, f, Type::segment, cx, 95, c, kCharacterNames[i], NVG_ALIGN_CENTER);
        }
        hit(hits, Ctrl::Character, {x, 82, segW[i], 26}, custom ? -2 : i);
        x += segW[i] + 2;
    }
    text(vg, f, Type::charDesc, boxX + boxW + 12, 95, textLo(), s.characterNote.c_str());
}

void drawChevron(NVGcontext* vg, bool open) {
    nvgBeginPath(vg);
    // The apex sits at 93 when open (pointing up) and at 97 when closed (pointing down).
    nvgMoveTo(vg, 926, open ? 97 : 93);
    nvgLineTo(vg, 930, open ? 93 : 97);
    nvgLineTo(vg, 934, open ? 97 : 93);
    nvgStrokeColor(vg, textMid());
    nvgStrokeWidth(vg, 1.6f);
    nvgStroke(vg);
}

void drawAdvancedButton(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    box(vg, 850, 80, 96, 30, 3, buttonBg(), edge());
    text(vg, f, Type::pill, 860, 95, copper(), s.advancedOpen ? "Close" : "Advanced");
    drawChevron(vg, s.advancedOpen);
    hit(hits, Ctrl::Advanced, {850, 80, 96, 30});
}

void drawMachineKnobs(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    const Label sag = fixed2(s.sag);
    char channels[48];
    std::snprintf(channels, sizeof channels, "all %d channel%s", s.instanceCount, pluralS(s.instanceCount));
    KnobSpec k;
    k.x = 671;
    k.y = 128;
    k.size = 78;
    k.label = "SAG";
    k.valueText = sag.str();
    // The note switches to the warning at the same 0.7 where the knob's red zone begins.
    k.note = s.sag > 0.7f ? "extreme range" : channels;
    k.value = s.sag;
    k.zoneFrom = 0.7f;
    k.showZones = true;
    drawKnob(vg, f, k);
    hitKnob(hits, Ctrl::Sag, {671, 128, 78, 120}, 0, 1);

    char drift[48];
    // A non-finite drift is shown as 0.00 ms.
    std::snprintf(drift, sizeof drift, "%.2f ms", std::isfinite(s.drift) ? static_cast<double>(s.drift) : 0.0);
    k = KnobSpec{};
    k.x = 761;
    k.y = 128;
    k.size = 78;
    k.label = "DRIFT";
    k.valueText = drift;
    k.note = "depth in ms";
    // Passed raw; drawKnob clamps the arc position to 0..1.
    k.value = s.drift;
    k.noteLow = true;
    drawKnob(vg, f, k);
    hitKnob(hits, Ctrl::Drift, {761, 128, 78, 120}, 0, 1);

    const Label md = fixed2(s.machineDrive);
    k = KnobSpec{};
    k.x = 851;
    k.y = 128;
    k.size = 78;
    k.label = "DRIVE";
    k.valueText = md.str();
    k.note = "machine";
    // The 0..2 drive is halved to the knob's 0..1 fraction, while the hit keeps the 0..2 range. A
    // drive of 1.5 draws at 0.75.
    k.value = s.machineDrive / 2;
    k.noteLow = true;
    k.noteEm = true;
    drawKnob(vg, f, k);
    hitKnob(hits, Ctrl::MachineDrive, {851, 128, 78, 120}, 0, 2);
}

void drawMachineBand(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    fillRect(vg, 0, 52, 960, 330, bandBg());
    // A 2-unit stripe tops the band: violet when delta is on, copper otherwise.
    if (deltaOn(s)) {
        const GradientStop stops[] = {{0.0f, rgb(93, 58, 134)}, {0.5f, violet()}, {1.0f, rgb(93, 58, 134)}};
        fillStopBar(vg, 0, 52, 960, 2, stops, 3);
    } else {
        const GradientStop stops[] = {
            {0.0f, copperDark()}, {0.2f, copper()}, {0.5f, amber()}, {0.8f, copper()}, {1.0f, copperDark()}};
        fillStopBar(vg, 0, 52, 960, 2, stops, 5);
    }
    drawMachineTitle(vg, f, s);
    drawCharacterRow(vg, f, s, hits);
    drawAdvancedButton(vg, f, s, hits);
    // Uses RailGeom's default placement inside this band.
    drawRail(vg, f, s, RailGeom{}, hits);
    drawMachineKnobs(vg, f, s, hits);
    drawParkLanes(vg, f, s, 14, 306, 932, 50, hits);
}

// ---- Track band ---------------------------------------------------------------------------------

void drawTrackKnobs(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    const bool other = viewingOther(s);
    char onLane[96];
    // Filled only when another lane is viewed, which is the only case that reads it.
    if (other) std::snprintf(onLane, sizeof onLane, "on %s", s.lanes[static_cast<size_t>(s.editLane)].name.c_str());

    const Label drive = fixed2(s.drive);
    KnobSpec k;
    k.x = 14;
    k.y = 420;
    k.size = 96;
    k.label = "DRIVE";
    k.valueText = drive.str();
    k.note = other ? onLane : "per instance";
    // Same halving as the machine drive: 0..2 shown as a 0..1 fraction.
    k.value = s.drive / 2;
    k.noteEm = true;
    drawKnob(vg, f, k);
    hitKnob(hits, Ctrl::Drive, {14, 420, 96, 138}, 0, 2);

    const Label mix = percent(s.mix);
    k = KnobSpec{};
    k.x = 122;
    k.y = 420;
    k.size = 62;
    k.label = "MIX";
    k.valueText = mix.str();
    // A mix of 0.999 or more is labelled full.
    k.note = s.mix >= 0.999f ? "full" : "parallel";
    k.value = s.mix;
    k.noteLow = true;
    drawKnob(vg, f, k);
    hitKnob(hits, Ctrl::Mix, {122, 420, 62, 104}, 0, 1);

    const Label out = outText(s.out);
    k = KnobSpec{};
    k.x = 196;
    k.y = 420;
    k.size = 62;
    k.label = "OUT";
    k.valueText = out.str();
    k.note = "post-machine";
    // Maps the -12..12 range to 0..1: 0 draws at 0.5 and -6 at 0.25, matching the hit range below.
    k.value = (s.out + 12) / 24;
    k.noteLow = true;
    drawKnob(vg, f, k);
    hitKnob(hits, Ctrl::Out, {196, 420, 62, 104}, -12, 12);
}

void drawAnchorCard(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    const float x = 272, y = 458.5f, w = 158, h = 44;
    if (s.anchor) {
        fillRoundVGrad(vg, x, y, w, h, 4, y, y + h, rgb(21, 43, 49), rgb(17, 28, 34));
        strokeRound(vg, x, y, w, h, 4, cyan(), 1);
    } else {
        box(vg, x, y, w, h, 4, bandBg(), edge());
    }
    text(vg, f, Type::anchorTitle, 283, 470.5f, s.anchor ? cyan() : textMid(), "Anchor");
    text(vg, f, Type::anchorSub, 283, 488.5f, s.anchor ? rgb(111, 154, 164) : textLo(),
         s.anchor ? "Still loads - does not sag" : "Sags along with the others");
    nvgBeginPath(vg);
    nvgCircle(vg, 415, 470.5f, 4);
    nvgFillColor(vg, s.anchor ? cyan() : rgb(42, 36, 52));
    nvgFill(vg);
    nvgStrokeColor(vg, s.anchor ? cyan() : rgb(61, 51, 73));
    nvgStrokeWidth(vg, 1);
    nvgStroke(vg);
    hit(hits, Ctrl::Anchor, {x, y, w, h});
}

void drawMeters(NVGcontext* vg, const PanelFonts& f, const PanelState& s) {
    // Evaluates to min(422, 330) = 330.
    const float w = std::min(960.0f - 538.0f, 330.0f);
    const Label share = percent(s.viewedShare);
    drawMeterRow(vg, f, 464, 426, w, "What it draws", share.str(),
                 "its share of the load - published to every other channel", s.viewedShare, copperDark(), amber(),
                 textHi());

    // An anchored channel, or a non-finite sag, shows 0, so the meter is empty.
    const float g = s.anchor || !std::isfinite(s.sagDb) ? 0.0f : s.sagDb;
    const Label takes = giveUpText(g);
    if (s.anchor) {
        drawMeterRow(vg, f, 464, 478, w, "What it takes", takes.str(),
                     "anchored: the rail dips, this channel does not follow it down", std::fabs(g) / 12, cyan(), cyan(),
                     cyan());
    } else {
        drawMeterRow(vg, f, 464, 478, w, "What it takes", takes.str(), "how far it follows the shared rail down",
                     std::fabs(g) / 12, rgb(107, 47, 34), red(), textHi());
    }

    // Maps -60..0 onto 0..1, so -30 gives 0.5. Values outside are clamped, and NaN or infinities
    // give 0.
    auto vuLevel = [](float db) {
        const float v = (db + 60) / 60;
        return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    };
    drawVu(vg, f, 904, 424, vuLevel(s.inLevelDb), "IN");
    drawVu(vg, f, 930, 424, vuLevel(s.outLevelDb), "OUT");
}

// Width of the first `bytes` bytes of a text in a role.
float prefixWidth(NVGcontext* vg, const PanelFonts& f, const TypeSpec& spec, const std::string& t, int bytes) {
    if (bytes <= 0) return 0;
    char buf[256];
    // At most 255 bytes are measured, so a longer prefix is measured as its first 255 bytes.
    const size_t n = std::min({static_cast<size_t>(bytes), t.size(), sizeof buf - 1});
    std::memcpy(buf, t.data(), n);
    buf[n] = '\0';
    return specWidth(vg, f, spec, buf);
}

bool hasNonBlank(const std::string& t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return c != ' ' && c != '\t'; });
}

// The checks run in priority order: another lane, then an edit in progress, then a custom name,
// then the host's name.
const char* nameSourceNote(const PanelState& s, bool other, bool editing) {
    if (other) return "another instance";
    if (editing) {
        if (hasNonBlank(s.nameText)) return "enter to keep - esc to cancel";
        return s.hostName.empty() ? "empty - the host gives no name" : "empty - will take the DAW's name";
    }
    if (s.nameIsCustom) return "renamed";
    return s.hostName.empty() ? "the host gives no name" : "from the DAW";
}

void drawPencil(NVGcontext* vg, float tw) {
    const NVGcolor c = withAlpha(copper(), 0.75f);
    nvgBeginPath(vg);
    nvgMoveTo(vg, tw + 31.5f, 403.5f);
    nvgLineTo(vg, tw + 38, 396.5f);
    nvgLineTo(vg, tw + 40, 398.5f);
    nvgLineTo(vg, tw + 33.5f, 405);
    nvgClosePath(vg);
    nvgMoveTo(vg, tw + 30, 406.5f);
    nvgLineTo(vg, tw + 33, 405.5f);
    nvgLineTo(vg, tw + 31, 403.5f);
    nvgClosePath(vg);
    nvgFillColor(vg, c);
    nvgFill(vg);
}

void drawNameRow(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    const bool other = viewingOther(s);
    // Only the track's own name is editable; a viewed lane's name is display-only.
    const bool editing = !other && s.nameEditing;
    const char* title = other ? "Editing" : "This track";
    text(vg, f, Type::bandTitle, 14, 401, other ? rgb(167, 148, 200) : textMid(), title);
    const float tw = width(vg, f, Type::bandTitle, title);

    // Shows the viewed lane's name, the text being edited, or the track's name.
    const std::string& shown = other     ? s.lanes[static_cast<size_t>(s.editLane)].name
                               : editing ? s.nameText
                                         : s.trackName;
    float nameW = width(vg, f, Type::trackName, shown.c_str());
    // While editing, the field is at least 96 wide, so an empty name still has room to click and
    // type.
    if (editing) nameW = std::max(96.0f, nameW);

    // The field is 29 wider than the text: 23 units for the pencil area before textX plus 6 after
    // the text.
    const float fieldX = tw + 24, fieldW = nameW + 29;
    if (editing) {
        box(vg, fieldX, 391, fieldW, 20, 3, rgb(42, 34, 26), copper());
    } else {
        box(vg, fieldX, 391, fieldW, 20, 3, wellBg(), edge());
    }
    if (!other) drawPencil(vg, tw);

    const float textX = tw + 47;
    if (editing) {
        const int len = static_cast<int>(shown.size());
        // Caret and anchor are clamped to the shown text before measuring.
        const int caret = std::clamp(s.nameCaret, 0, len);
        const int anchor = std::clamp(s.nameAnchor, 0, len);
        if (caret != anchor) {
            // The highlight runs between the prefix widths of the lower and higher end.
            const float a = prefixWidth(vg, f, Type::trackName, shown, std::min(caret, anchor));
            const float b = prefixWidth(vg, f, Type::trackName, shown, std::max(caret, anchor));
            fillRect(vg, textX + a, 393, b - a, 16, withAlpha(rgb(184, 115, 51), 102.0f / 255.0f));
        }
        text(vg, f, Type::trackName, textX, 401, textHi(), shown.c_str());
        if (s.nameCaretOn) {
            // A 1-unit copper caret at the width of the text before it.
            fillRect(vg, textX + prefixWidth(vg, f, Type::trackName, shown, caret), 393, 1, 16, copper());
        }
    } else {
        text(vg, f, Type::trackName, textX, 401, textHi(), shown.c_str());
    }
    if (!other) {
        // Index 0 is the pencil area and index 1 the text area, which begins at textX = tw + 47.
        hit(hits, Ctrl::TrackName, {tw + 24, 391, 23, 20}, 0);
        hit(hits, Ctrl::TrackName, {textX, 391, nameW + 6, 20}, 1);
    }

    const char* note = nameSourceNote(s, other, editing);
    float x = fieldX + fieldW + 8;
    x += run(vg, f, Type::nameSrc, x, 401, textLo(), note) + 10;
    x += run(vg, f, Type::bandSub, x, 401, textLo(), "- ");
    x += run(vg, f, Type::bandSubEm, x, 401, other ? rgb(192, 179, 212) : textMid(), "drive, mix, out and anchor");
    run(vg, f, Type::bandSub, x, 401, textLo(), other ? " - this track is elsewhere" : " belong to it alone");

    if (other) {
        const char* back = "Back to this track";
        const float bw = width(vg, f, Type::backBtn, back) + 18;
        // The back button is right-aligned to x 946, with its width from the label plus 18.
        fillRound(vg, 946 - bw, 392, bw, 18, 3, withAlpha(copper(), 0.1f));
        strokeRound(vg, 946 - bw, 392, bw, 18, 3, withAlpha(copper(), 0.45f), 1);
        text(vg, f, Type::backBtn, 946 - bw / 2, 401, copper(), back, NVG_ALIGN_CENTER);
        hit(hits, Ctrl::BackToTrack, {946 - bw, 392, bw, 18});
    }
}

void drawTrackBand(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* hits) {
    // A viewed lane gets a gradient background and a lavender top stripe instead of the plain well
    // colour.
    if (viewingOther(s)) {
        nvgBeginPath(vg);
        nvgRect(vg, 0, 382, 960, 194);
        nvgFillPaint(vg, nvgLinearGradient(vg, 0, 382, 0, 576, rgb(23, 19, 31), rgb(16, 14, 24)));
        nvgFill(vg);
        nvgBeginPath(vg);
        nvgRect(vg, 0, 382, 960, 2);
        nvgFillPaint(vg, nvgLinearGradient(vg, 0, 0, 960, 0, rgb(74, 63, 102), rgb(138, 120, 168)));
        nvgFill(vg);
    } else {
        fillRect(vg, 0, 382, 960, 194, wellBg());
    }
    drawTrackKnobs(vg, f, s, hits);
    drawAnchorCard(vg, f, s, hits);
    // The vertical rule between the knob group and the meters.
    fillRect(vg, 448, 416, 1, 136, rule());
    drawMeters(vg, f, s);
    drawNameRow(vg, f, s, hits);
}

// ---- Status line ----------------------------------------------------------------------------------

void drawStatusLine(NVGcontext* vg, const PanelFonts& f, const PanelState& s, HitMap* gripHits) {
    const bool delta = deltaOn(s);
    fillRect(vg, 0, 576, 960, 24, delta ? rgb(58, 31, 82) : bandBg());
    fillRect(vg, 0, 576, 960, delta ? 2 : 1, delta ? violet() : rule());

    nvgSave(vg);
    // Clips hint text at 940 units, short of the resize grip.
    nvgIntersectScissor(vg, 0, 576, 940, 24);
    text(vg, f, Type::infoKey, 14, 588, delta ? rgb(229, 210, 255) : copper(), s.hintTitle.c_str());
    const float titleW = width(vg, f, Type::infoKey, s.hintTitle.c_str());
    text(vg, f, Type::infoText, 14 + titleW + 24, 588, delta ? rgb(205, 182, 232) : textMid(), s.hintText.c_str());
    nvgRestore(vg);

    // The grip turns amber while the pointer is over it.
    const NVGcolor grip = s.hoverCtrl == Ctrl::Resize ? amber() : textLo();
    nvgBeginPath(vg);
    nvgMoveTo(vg, 959, 589);
    nvgLineTo(vg, 949, 599);
    nvgMoveTo(vg, 959, 593);
    nvgLineTo(vg, 953, 599);
    nvgMoveTo(vg, 959, 597);
    nvgLineTo(vg, 957, 599);
    nvgStrokeColor(vg, grip);
    nvgStrokeWidth(vg, 1.2f);
    nvgStroke(vg);
    // The grip hit goes to gripHits, which drawPanel passes as null while the advanced view is
    // open.
    hit(gripHits, Ctrl::Resize, {934, 574, 26, 26});
}

}  // namespace

// ---- Public entry points ----------------------------------------------------------------------------

float headerActions(NVGcontext* vg, const PanelFonts& f, const PanelState& s, float xRight, float yMid, bool draw,
                    HitMap* hits, Rect* presetRectOut) {
    // Every action spans 26 units, centred on yMid.
    const float top = yMid - 13;
    const float allW = width(vg, f, Type::pillAll, "All");
    // Split pills also show "All", so each pill is sized to the wider of its label and "All".
    const float matchMax = std::max(width(vg, f, Type::pill, "Match"), allW);
    const float deltaMax = std::max(width(vg, f, Type::pill, "Delta"), allW);
    const float bypassW = std::max(width(vg, f, Type::pill, "Bypass"), allW) + 22;
    const float matchW = matchMax + 20;
    const float deltaW = deltaMax + 16;
    const float undoW = width(vg, f, Type::pill, "Undo") + 16;
    const float redoW = width(vg, f, Type::pill, "Redo") + 16;
    const float saveW = width(vg, f, Type::pill, "Save");
    const float wA = width(vg, f, Type::segment, "A");
    const float wB = width(vg, f, Type::segment, "B");
    const float compareW = wA + wB + 46;
    // Must match the layout below. The 204 covers the 176-unit preset box, the gaps and the save
    // pill's padding (save at +182, compare at +204 + saveW). The 28 is the 6-unit gap after redo
    // plus the 22 offset before the match pill.
    const float total = saveW + 204 + compareW + 6 + undoW + 6 + redoW + matchW + deltaW + 28 + bypassW;
    const float x0 = xRight - total;
    // Filled even in the measuring pass, so the caller always gets the box.
    if (presetRectOut) *presetRectOut = {x0, top, 176, 26};
    if (!draw) return total;

    // Preset box: previous, name (opens the menu), next.
    box(vg, x0, top, 176, 26, 3, wellBg(), edge());
    text(vg, f, Type::presetArrow, x0 + 11, yMid, textMid(), "<", NVG_ALIGN_CENTER);
    text(vg, f, Type::presetArrow, x0 + 165, yMid, textMid(), ">", NVG_ALIGN_CENTER);
    fillRect(vg, x0 + 22, yMid - 12, 1, 24, rule());
    fillRect(vg, x0 + 154, yMid - 12, 1, 24, rule());
    nvgSave(vg);
    nvgIntersectScissor(vg, x0 + 24, top, 128, 26);
    text(vg, f, Type::presetName, x0 + 28, yMid - 5, textHi(), s.presetName.c_str());
    if (s.presetValid && *s.presetUnsaved != '\0') {
        // A preset the file does not hold would be gone with the host: say so before all else.
        char unsaved[64];
        std::snprintf(unsaved, sizeof unsaved, "Not saved - %s", s.presetUnsaved);
        text(vg, f, Type::presetState, x0 + 28, yMid + 7, red(), unsaved);
    } else {
        const char* state = !s.presetValid ? "No preset" : s.presetModified ? "Edited" : "Machine preset";
        text(vg, f, Type::presetState, x0 + 28, yMid + 7, s.presetModified ? amber() : textLo(), state);
    }
    nvgRestore(vg);
    // Index 0 is the previous arrow, 1 the name, which opens the menu, and 2 the next arrow.
    hit(hits, Ctrl::Preset, {x0, top, 22, 26}, 0);
    hit(hits, Ctrl::Preset, {x0 + 22, top, 132, 26}, 1);
    hit(hits, Ctrl::Preset, {x0 + 154, top, 22, 26}, 2);

    const Rect save{x0 + 182, top, saveW + 16, 26};
    drawPill(vg, f, save, "Save", false, copper(), false);
    hit(hits, Ctrl::Save, save);

    // A/B compare.
    const float cx = x0 + 204 + saveW;
    box(vg, cx, top, compareW, 26, 3, wellBg(), edge());
    // Both segments take the same width, the average of the two letters plus 20.
    const float segW = (wA + wB) / 2 + 20;
    const Rect segA{cx + 2, yMid - 11, segW, 22};
    const Rect segB{cx + 2 + segW, yMid - 11, segW, 22};
    drawCompareSegment(vg, f, segA.x, segA.y, segW, "A", s.abSlot == 0);
    drawCompareSegment(vg, f, segB.x, segB.y, segW, "B", s.abSlot == 1);
    hit(hits, Ctrl::Compare, segA, 0);
    hit(hits, Ctrl::Compare, segB, 1);

    const Rect undo{cx + compareW + 6, top, undoW, 26};
    const Rect redo{undo.x + undoW + 6, top, redoW, 26};
    // Undo and Redo are drawn disabled when there is nothing to undo or redo, but their hits are
    // still registered.
    drawPill(vg, f, undo, "Undo", false, copper(), !s.canUndo);
    drawPill(vg, f, redo, "Redo", false, copper(), !s.canRedo);
    hit(hits, Ctrl::Undo, undo);
    hit(hits, Ctrl::Redo, redo);

    const float x = redo.x + redoW + 6;
    fillRect(vg, x + 1, yMid - 11, 1, 22, edge());
    const Rect match{x + 8, top, matchMax + 16, 26};
    const Rect delta{match.x + match.w + 4, top, deltaMax + 16, 26};
    splitPill(vg, f, hits, Ctrl::Match, match, yMid, "Match", s.match, s.allMatch, cyan());
    splitPill(vg, f, hits, Ctrl::Delta, delta, yMid, "Delta", s.delta, s.allDelta, violet());
    fillRect(vg, delta.x + delta.w + 7, yMid - 11, 1, 22, edge());
    // Placed 14 units past the delta pill, with the divider in the middle of that gap.
    const Rect bypass{x + 22 + matchW + deltaW, top, bypassW, 26};
    splitPill(vg, f, hits, Ctrl::Bypass, bypass, yMid, "Bypass", s.bypass, s.allBypass, red());
    return total;
}

void drawOrvoX(NVGcontext* vg, float x, float y, float size) {
    // Two crossed bars over a ring, in the dark ink of the panel: an "X" caught in an "O". Kept
    // to thick strokes so it still reads at 32 units.
    const float cx = x + size / 2, cy = y + size / 2;
    // Scales the 32-unit design; at size 32, u is 1.
    const float u = size / 32;
    const NVGcolor ink = rgb(26, 20, 32);
    nvgBeginPath(vg);
    nvgCircle(vg, cx, cy, 9.5f * u);
    nvgStrokeColor(vg, ink);
    nvgStrokeWidth(vg, 3 * u);
    nvgStroke(vg);
    // The line cap stays set in the context, so round caps are used for the cross only and butt
    // caps are restored after it.
    nvgLineCap(vg, NVG_ROUND);
    nvgBeginPath(vg);
    nvgMoveTo(vg, cx - 6 * u, cy - 6 * u);
    nvgLineTo(vg, cx + 6 * u, cy + 6 * u);
    nvgMoveTo(vg, cx + 6 * u, cy - 6 * u);
    nvgLineTo(vg, cx - 6 * u, cy + 6 * u);
    nvgStrokeWidth(vg, 3.2f * u);
    nvgStroke(vg);
    nvgLineCap(vg, NVG_BUTT);
    fillCircle(vg, cx, cy, 2 * u, rgb(249, 115, 22));
}

void drawKnob(NVGcontext* vg, const PanelFonts& f, const KnobSpec& k) {
    // Maps 0..1 onto a 270° sweep: 0 lies at -5π/4 (lower left), 0.5 at -π/2 (straight up, with y
    // pointing down) and 1 at π/4 (lower right).
    auto angle = [](float v) { return -5 * kPi / 4 + v * 3 * kPi / 2; };
    const float value = std::isfinite(k.value) ? std::clamp(k.value, 0.0f, 1.0f) : 0.0f;
    // The dial's centre sits 16 units plus the radius below the top, leaving room for the label.
    const float cx = k.x + k.size / 2, r = k.size / 2, cy = k.y + 16 + r;

    text(vg, f, Type::knobLabel, cx, k.y + 6.5f, textMid(), k.label, NVG_ALIGN_CENTER);

    nvgBeginPath(vg);
    nvgCircle(vg, cx, cy, r - 11);
    nvgFillColor(vg, rgb(34, 29, 43));
    nvgFill(vg);
    nvgStrokeColor(vg, rgb(58, 49, 69));
    nvgStrokeWidth(vg, 1);
    nvgStroke(vg);

    nvgLineCap(vg, NVG_ROUND);
    auto arc = [&](float from, float to, NVGcolor c) {
        nvgBeginPath(vg);
        nvgArc(vg, cx, cy, r - 5, angle(from), angle(to), NVG_CW);
        nvgStrokeColor(vg, c);
        nvgStrokeWidth(vg, 5);
        nvgStroke(vg);
    };
    arc(0, 1, rgb(43, 36, 54));
    // A negative zoneFrom turns the zone off.
    const bool zone = k.zoneFrom >= 0;
    if (zone) arc(k.zoneFrom, 1, rgb(74, 42, 36));
    // Below 0.001 no value arc is drawn. The arc turns red once the value passes into the zone.
    if (value > 0.001f) arc(0, value, zone && value > k.zoneFrom ? red() : copper());

    const float a = angle(value);
    // The pointer is a short stroke from r-20 to r-12 out along the value's angle.
    line(vg, cx + std::cos(a) * (r - 20), cy + std::sin(a) * (r - 20), cx + std::cos(a) * (r - 12),
         cy + std::sin(a) * (r - 12), 2.5f, amber());
    fillCircle(vg, cx, cy, 2, wellBg());
    nvgLineCap(vg, NVG_BUTT);

    const float below = k.y + 16 + k.size;
    text(vg, f, Type::knobValue, cx, below + 10, textHi(), k.valueText, NVG_ALIGN_CENTER);
    // The note sits 28 below the value when noteLow is set or zones are shown, else 17.
    float offset = k.noteLow ? 28.0f : 17.0f;
    if (k.showZones) {
        text(vg, f, Type::knobZone, cx - 39, below + 22, textLo(), "gentle");
        text(vg, f, Type::knobZone, cx + 39, below + 22, textLo(), "extreme", NVG_ALIGN_RIGHT);
        offset = 28;
    }
    if (k.note && k.note[0]) {
        text(vg, f, k.noteEm ? Type::knobNoteEm : Type::knobNote, cx, below + offset + 5.5f,
             k.noteEm ? textMid() : textLo(), k.note, NVG_ALIGN_CENTER);
    }
}

void drawPanel(NVGcontext* vg, const PanelFonts& fonts, const PanelState& s, float width, float height, HitMap* hits) {
    // Cleared first, so only this frame's regions stay live.
    if (hits) hits->clear();
    fillRect(vg, 0, 0, width, height, panelBg());

    Rect presetRect{};
    drawHeader(vg, fonts, s, hits, presetRect);

    // The bypassed track's bands are greyed; the header above and the status line below are not.
    HitMap* machineHits = s.advancedOpen ? nullptr : hits;
    {
        // The tint ends at the closing brace, so the status line and preset menu are built
        // untinted.
        const TintScope tint(s.bypass || s.allBypass);
        drawMachineBand(vg, fonts, s, machineHits);
        if (s.advancedOpen) drawAdvanced(vg, fonts, s, {0, 52, 960, 330}, {0, 80, 960, 30}, hits);
        drawTrackBand(vg, fonts, s, hits);
    }
    drawStatusLine(vg, fonts, s, machineHits);

    if (s.presetMenu.open) {
        // The menu is drawn last, on top. Clearing the hits first leaves only the menu's regions
        // live while it is open.
        if (hits) hits->clear();
        drawPresetMenu(vg, fonts, s, width, height, presetRect, hits);
    }
}

}  // namespace pmui
