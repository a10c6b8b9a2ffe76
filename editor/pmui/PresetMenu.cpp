/*
 * Draws the preset menu over the panel and registers its hit areas. drawPresetMenu sizes the box
 * with presetMenuHeight and cuts it to the window. It then moves one MenuLayout cursor down
 * through the optional save note, the factory group, the user group and the new-preset field.
 * drawRow marks the menu clipped and stops once a row would cross m.limit, and a red line at the
 * bottom then says so. Hover, rename and delete-confirm state is read from PanelState::PresetMenu,
 * never written.
 */
#include "pmui/PresetMenu.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "pmui/PanelKit.h"

namespace pmui {

using namespace kit;

namespace {

constexpr float kMenuW = 288;
constexpr float kRowH = 26;
constexpr float kNoteH = 18;       // the line on unsaved edits at the top
constexpr float kUnsavedR = 2.5f;  // the dot of a row not in the preset file

struct MenuLayout {
    float x = 0;
    float y = 0;  // top of the next thing to draw
    float top = 0;
    float h = 0;
    float limit = 0;  // rows must end above this
    bool clipped = false;
    int current = -1;  // the current preset's row
};

// The row of the current preset: the first entry carrying the current preset's name.
int currentIndex(const PanelState& s) {
    // An invalid preset highlights no row; with duplicate names, the first matching entry wins.
    if (!s.presetValid) return -1;
    for (size_t i = 0; i < s.presets.size(); ++i) {
        if (s.presets[i].name == s.presetName) return static_cast<int>(i);
    }
    return -1;
}

// The field being typed into: the edit text and, in its visible phase, the caret.
void drawField(NVGcontext* vg, const PanelFonts& f, const NameEdit& e, float x, float y, float w) {
    box(vg, x, y + 2, w, 22, 3, wellBg(), amber());
    nvgSave(vg);
    nvgIntersectScissor(vg, x + 2, y + 2, w - 4, 22);
    const float textX = x + 7;
    text(vg, f, Type::pmName, textX, y + 13, textHi(), e.text.c_str());
    if (e.caretOn) {
        char buf[256];
        // The caret is clamped to 0, to the text's byte length and to the buffer, so the copied
        // prefix never overruns buf. The prefix's measured width places the caret after that many
        // bytes.
        const size_t n = std::min({static_cast<size_t>(std::max(e.caret, 0)), e.text.size(), sizeof buf - 1});
        std::memcpy(buf, e.text.data(), n);
        buf[n] = '\0';
        fillRect(vg, textX + width(vg, f, Type::pmName, buf), y + 6, 1, 14, amber());
    }
    nvgRestore(vg);
}

// One row; false (and the menu marked clipped) when it does not fit above the limit.
bool drawRow(NVGcontext* vg, const PanelFonts& f, const PanelState& s, MenuLayout& m, int i, HitMap* hits) {
    if (m.y + kRowH > m.limit) {
        m.clipped = true;
        return false;
    }
    const PanelState::PresetMenu& pm = s.presetMenu;
    const PanelState::PresetEntry& entry = s.presets[static_cast<size_t>(i)];
    // Factory rows span the menu less 5 at each side (288 - 10 = 278). User rows stop at 142,
    // leaving room for Rename at 149 and Delete at 217.
    const float rowW = entry.factory ? 278.0f : 142.0f;
    const float y = m.y;
    if (pm.hoverRow == i) fillRound(vg, m.x + 5, y, rowW, kRowH, 3, buttonBg());
    if (pm.renameRow == i) {
        drawField(vg, f, pm.field, m.x + 5, y, rowW);
        hit(hits, Ctrl::MenuField, {m.x + 5, y + 2, rowW, 22}, i);
    } else {
        // A row the preset file does not hold ends in a red dot; its name stops short of it.
        const float dotRoom = entry.unsaved ? 4 * kUnsavedR + 2 : 0;
        nvgSave(vg);
        // The clip leaves out the dot: an unsaved user row clips its name to 142 - 8 - 12 = 122
        // wide.
        nvgIntersectScissor(vg, m.x + 8, y, rowW - 8 - dotRoom, kRowH);
        const bool current = i == m.current;
        text(vg, f, Type::pmName, m.x + 12, y + 13, current ? amber() : textMid(), entry.name.c_str());
        nvgRestore(vg);
        if (entry.unsaved) {
            fillRound(vg, m.x + 5 + rowW - 4 * kUnsavedR - 2, y + 13 - kUnsavedR, 2 * kUnsavedR, 2 * kUnsavedR,
                      kUnsavedR, red());
        }
        hit(hits, Ctrl::MenuRow, {m.x + 5, y, rowW, kRowH}, i);
        if (!entry.factory) {
            strokeRound(vg, m.x + 149, y + 3, 66, 20, 3, rule(), 1);
            // hoverAction packs the row and the action together: 2i is Rename and 2i + 1 is
            // Delete, so row 3's Delete lights at 7.
            text(vg, f, Type::pmAction, m.x + 182, y + 13, pm.hoverAction == 2 * i ? textHi() : textLo(), "Rename",
                 NVG_ALIGN_CENTER);
            hit(hits, Ctrl::MenuRename, {m.x + 149, y + 3, 66, 20}, i);
            // While confirmDeleteRow names this row, the button shows "Sure?" on red in the same
            // place. The MenuDelete area registered below is the same either way.
            if (pm.confirmDeleteRow == i) {
                fillRound(vg, m.x + 217, y + 3, 66, 20, 3, red());
                text(vg, f, Type::pmAction, m.x + 250, y + 13, rgb(32, 16, 12), "Sure?", NVG_ALIGN_CENTER, true);
            } else {
                strokeRound(vg, m.x + 217, y + 3, 66, 20, 3, rule(), 1);
                text(vg, f, Type::pmAction, m.x + 250, y + 13, pm.hoverAction == 2 * i + 1 ? red() : textLo(), "Delete",
                     NVG_ALIGN_CENTER);
            }
            hit(hits, Ctrl::MenuDelete, {m.x + 217, y + 3, 66, 20}, i);
        }
    }
    // Advances the shared cursor so the next row, header or field starts below this one.
    m.y += kRowH;
    return true;
}

}  // namespace

float presetMenuHeight(int factoryCount, int userCount, bool fieldActive, bool saveNote) {
    // 46 matches the layout's fixed parts: 5 top padding, two 18-high group headers and 5 bottom
    // margin. For example, 5 factory and 2 user presets with no field or note give 46 + 130 + 52 =
    // 228. With no user presets, the empty line's 30 replaces the rows.
    return 46 + kRowH * static_cast<float>(factoryCount) +
           (userCount > 0 ? kRowH * static_cast<float>(userCount) : 30) + (fieldActive ? 30.0f : 0.0f) +
           (saveNote ? kNoteH : 0.0f);
}

void drawPresetMenu(NVGcontext* vg, const PanelFonts& f, const PanelState& s, float width, float height,
                    const Rect& anchor, HitMap* hits) {
    const PanelState::PresetMenu& pm = s.presetMenu;
    const int count = static_cast<int>(s.presets.size());
    int nF = 0;
    while (nF < count && s.presets[static_cast<size_t>(nF)].factory) ++nF;
    const int nU = count - nF;
    const bool fieldActive = pm.saveAs;
    const bool saveNote = *s.presetSaveNote != '\0';

    MenuLayout m;
    m.x = anchor.x - 1;
    m.top = anchor.y + anchor.h + 5;
    m.h = presetMenuHeight(nF, nU, fieldActive, saveNote);
    // When the box would come within 8 of the window bottom, it is cut (never below zero height)
    // and marked clipped from the start, so the warning shows.
    if (m.h > height - m.top - 8) {
        m.h = std::max(height - m.top - 8, 0.0f);
        m.clipped = true;
    }
    // Rows must end 5 above the box's bottom edge.
    m.limit = m.top + m.h - 5;
    m.current = currentIndex(s);

    // Registered before any row, over the whole window, as the area outside the menu's own.
    hit(hits, Ctrl::MenuBackdrop, {0, 0, width, height});

    nvgBeginPath(vg);
    // Shadow: a rectangle 6 wider on each side, filled with a box gradient that fades from
    // translucent black to clear over 14 around the menu box.
    nvgRect(vg, anchor.x - 7, anchor.y + anchor.h + 3, 300, m.h + 12);
    nvgFillPaint(vg, nvgBoxGradient(vg, m.x, anchor.y + anchor.h + 11, kMenuW, m.h, 4, 14, rgba(0, 0, 0, 190),
                                    rgba(0, 0, 0, 0)));
    nvgFill(vg);
    box(vg, m.x, m.top, kMenuW, m.h, 4, bandBg(), edge());

    m.y = m.top + 5;
    // Drawn before both groups, so it takes the top of the box even when rows are clipped.
    if (saveNote) {
        // First, where it cannot be scrolled out of sight: presets shown here that the file lacks.
        nvgSave(vg);
        nvgIntersectScissor(vg, m.x + 8, m.y, kMenuW - 16, kNoteH);
        text(vg, f, Type::pmEmpty, m.x + 12, m.y + 9, red(), s.presetSaveNote);
        nvgRestore(vg);
        m.y += kNoteH;
    }
    text(vg, f, Type::pmGroup, m.x + 8, m.y + 9, textLo(), "Factory");
    m.y += 18;
    for (int i = 0; i < nF; ++i) {
        if (!drawRow(vg, f, s, m, i, hits)) break;
    }
    // The User header is drawn only if it fits. Otherwise no user row or field is drawn and none
    // of their hit areas exist.
    if (m.y + 18 <= m.limit) {
        text(vg, f, Type::pmGroup, m.x + 8, m.y + 9, textLo(), "User");
        m.y += 18;
        // The empty line shows only when there is neither a user preset nor a new-preset field to
        // take its place.
        if (nU == 0 && !fieldActive) {
            text(vg, f, Type::pmEmpty, m.x + 12, m.y + 10, textLo(), "Save the machine to keep it here.");
        } else {
            for (int i = nF; i < count; ++i) {
                if (!drawRow(vg, f, s, m, i, hits)) break;
            }
        }
        // The new-preset field is dropped silently when its 26 do not fit above the limit.
        if (fieldActive && m.y + 26 <= m.limit) {
            drawField(vg, f, pm.field, m.x + 5, m.y, 278);
            // Index -1 marks the new-preset field, as opposed to a row being renamed.
            hit(hits, Ctrl::MenuField, {m.x + 5, m.y + 2, 278, 22}, -1);
            m.y += 26;
        }
    }
    if (m.clipped) {
        text(vg, f, Type::pmEmpty, m.x + 12, m.top + m.h - 9, red(), "The window is too short to show them all.");
    }
}

}  // namespace pmui
