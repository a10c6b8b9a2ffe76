#pragma once
// A single-line UTF-8 text field: the track name and the preset menu's name field. Offsets are
// byte offsets into `text` and always fall on character boundaries.

#include <cstdint>
#include <string>

struct NVGcontext;

namespace pmui {

struct PanelFonts;

struct NameEdit {
    bool active = false;
    std::string text;
    std::int32_t caret = 0;
    std::int32_t anchor = 0;  // the other end of the selection; equal to caret when nothing is selected
    bool caretOn = true;

    bool hasSelection() const { return caret != anchor; }
};

// What a field's edit commits to: the value and whether it differs from the current one.
struct NameCommit {
    std::string value;
    bool changed = false;
};

// Bytes a field accepts from typing: names are kept in 40-byte fields of the shared machine.
inline constexpr int kNameMaxBytes = 39;

// Inserts typed text at the caret (replacing the selection). Control bytes are dropped; text
// that would take the field past maxBytes is refused whole. True when the text changed.
bool neInsert(NameEdit& e, const char* utf8, int maxBytes);
bool neBackspace(NameEdit& e);
bool neDelete(NameEdit& e);
// One character left (direction < 0) or right; extend keeps the anchor where it is.
void neMove(NameEdit& e, int direction, bool extend);
void neSelectAll(NameEdit& e);
void neCaretToEnd(NameEdit& e, bool extend);
void neCaretToStart(NameEdit& e, bool extend);
// Activates the field with `text`, all of it selected.
void neBegin(NameEdit& e, const std::string& text);
// Back to the inactive, empty field.
void neReset(NameEdit& e);

// The field's text trimmed of spaces and tabs: a new non-empty value is a change; the current
// value or an empty field keep `current` (or `fallback` when that is empty too).
NameCommit neCommit(const NameEdit& e, const std::string& current, const std::string& fallback);

// The start of the character that byte offset `offset` falls in, within 0..size.
int utf8Floor(const std::string& s, int offset);

// The byte offset of s (0 or the end of a character) whose prefix is closest to x wide; ties go
// to the earlier offset. `width(prefix, bytes)` measures a prefix.
template <typename Measure>
int offsetAtX(const std::string& s, float x, Measure&& width);

// The same with the track-name text style in a NanoVG context.
int nameOffsetAtX(NVGcontext* vg, const PanelFonts& fonts, const std::string& s, float x);
// The track-name style's width of s's first `bytes` bytes; 0 without a context.
float trackNamePrefixWidth(NVGcontext* vg, const PanelFonts& fonts, const char* s, int bytes);

// Caret blink: 1.06 s cycle, visible for the first 0.53 s, advanced by 1/60 s per frame.
inline constexpr float kBlinkCycle = 1.06f;
inline constexpr float kBlinkOn = 0.53f;
inline constexpr float kBlinkStep = 1.0f / 60.0f;
// Advances phase while the field is active (else resets it) and sets the field's caretOn.
void advanceBlink(NameEdit& e, bool running, float& phase);

template <typename Measure>
int offsetAtX(const std::string& s, float x, Measure&& width) {
    const int n = static_cast<int>(s.size());
    int best = 0;
    float bestDistance = x < 0.0f ? -x : x;
    int i = 0;
    while (i < n) {
        ++i;
        while (i < n && (static_cast<unsigned char>(s[static_cast<std::size_t>(i)]) & 0xC0u) == 0x80u) ++i;
        const float d = width(s.data(), i) - x;
        const float distance = d < 0.0f ? -d : d;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

}  // namespace pmui
