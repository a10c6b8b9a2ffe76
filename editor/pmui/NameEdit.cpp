/*
 * Edits a NameEdit field in byte offsets over UTF-8 text. Each edit first pulls caret and anchor
 * onto character boundaries with normalise. It then works on the selection range between the two
 * ends when there is one, or else on a single character found by stepping over continuation bytes.
 * neCommit turns the finished text into a value. nameOffsetAtX maps a pointer x to a byte offset
 * with the same track-name measure the panel draws with, so clicks land on the boundaries the
 * edits use. advanceBlink sets caretOn once per frame.
 */
#include "pmui/NameEdit.h"

#include <algorithm>

#include "pmui/Draw.h"

namespace pmui {

namespace {

// A byte of the form 10xxxxxx continues a character and never starts one.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

int size(const NameEdit& e) { return static_cast<int>(e.text.size()); }

// Caret and anchor brought back inside the text and onto character boundaries, so a field
// whose offsets were set from outside can never make an edit cut a character or run past the end.
void normalise(NameEdit& e) {
    e.caret = utf8Floor(e.text, e.caret);
    e.anchor = utf8Floor(e.text, e.anchor);
}

// Callers normalise first. Both ends collapse to the lower one: caret 5 and anchor 2 erase bytes
// 2..4 and leave caret = anchor = 2.
void eraseSelection(NameEdit& e) {
    const int lo = std::min(e.caret, e.anchor);
    const int hi = std::max(e.caret, e.anchor);
    e.text.erase(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
    e.caret = e.anchor = lo;
}

// Steps back one byte, then over continuation bytes. In "aé" (bytes 61 C3 A9), offset 3 goes to 2
// (A9), then to 1 (C3, a lead byte), so it returns 1. At 0 it stays 0.
int previousBoundary(const std::string& s, int offset) {
    int i = offset;
    if (i > 0) --i;
    while (i > 0 && isContinuation(s[static_cast<std::size_t>(i)])) --i;
    return i;
}

// Mirror of previousBoundary: from 1 in "aé", i becomes 2, which is a continuation byte, so it
// returns 3. At the end it stays n.
int nextBoundary(const std::string& s, int offset) {
    const int n = static_cast<int>(s.size());
    int i = offset;
    if (i < n) ++i;
    while (i < n && isContinuation(s[static_cast<std::size_t>(i)])) ++i;
    return i;
}

}  // namespace

int utf8Floor(const std::string& s, int offset) {
    const int n = static_cast<int>(s.size());
    // Offsets below 0 become 0 and offsets past the end become n. The loop's i < n test keeps n
    // itself, the offset after the last character, as a valid result.
    int i = std::clamp(offset, 0, n);
    while (i > 0 && i < n && isContinuation(s[static_cast<std::size_t>(i)])) --i;
    return i;
}

bool neInsert(NameEdit& e, const char* utf8, int maxBytes) {
    // Null or empty input leaves the field untouched and reports no change.
    if (utf8 == nullptr || *utf8 == '\0') return false;
    std::string add;
    for (const char* p = utf8; *p != '\0'; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        // Bytes below 32 and DEL are dropped. Bytes of 128 and up are kept, so multibyte
        // characters pass through whole.
        if (b >= 32 && b != 127) add.push_back(*p);
    }
    if (add.empty()) return false;
    normalise(e);
    const int n = static_cast<int>(add.size());
    if (e.hasSelection()) {
        const int lo = std::min(e.caret, e.anchor);
        const int hi = std::max(e.caret, e.anchor);
        // The length after replacement is the bytes before the selection, plus the bytes after it,
        // plus the new text. With max 39, a 39-byte text with 5 bytes selected and 3 typed gives
        // 34 + 3 = 37, so the insert is accepted.
        if (lo + (size(e) - hi) + n > maxBytes) return false;
        eraseSelection(e);
    } else if (size(e) + n > maxBytes) {
        return false;
    }
    e.text.insert(static_cast<std::size_t>(e.caret), add);
    e.caret += n;
    e.anchor = e.caret;
    return true;
}

bool neBackspace(NameEdit& e) {
    normalise(e);
    if (e.hasSelection()) {
        eraseSelection(e);
        return true;
    }
    // At the start there is nothing before the caret to erase.
    if (e.caret == 0) return false;
    const int start = previousBoundary(e.text, e.caret);
    e.text.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(e.caret - start));
    e.caret = e.anchor = start;
    return true;
}

bool neDelete(NameEdit& e) {
    normalise(e);
    if (e.hasSelection()) {
        eraseSelection(e);
        return true;
    }
    // At the end there is nothing after the caret to delete.
    if (e.caret >= size(e)) return false;
    const int end = nextBoundary(e.text, e.caret);
    e.text.erase(static_cast<std::size_t>(e.caret), static_cast<std::size_t>(end - e.caret));
    // The caret stays put while the following text shifts down to it.
    e.anchor = e.caret;
    return true;
}

void neMove(NameEdit& e, int direction, bool extend) {
    normalise(e);
    // Without extend, an existing selection collapses to its edge on the side of travel and the
    // caret does not step further.
    if (!extend && e.hasSelection()) {
        e.caret = e.anchor = direction < 0 ? std::min(e.caret, e.anchor) : std::max(e.caret, e.anchor);
        return;
    }
    // At either end the boundary helpers return the same offset, so a move past the end does
    // nothing.
    e.caret = direction < 0 ? previousBoundary(e.text, e.caret) : nextBoundary(e.text, e.caret);
    if (!extend) e.anchor = e.caret;
}

void neSelectAll(NameEdit& e) {
    e.anchor = 0;
    e.caret = size(e);
}

void neCaretToEnd(NameEdit& e, bool extend) {
    e.caret = size(e);
    if (!extend) e.anchor = e.caret;
}

void neCaretToStart(NameEdit& e, bool extend) {
    e.caret = 0;
    if (!extend) e.anchor = 0;
}

void neBegin(NameEdit& e, const std::string& text) {
    e.active = true;
    e.text = text;
    // With all of the text selected, the first typed text replaces the whole old name.
    neSelectAll(e);
    e.caretOn = true;
}

void neReset(NameEdit& e) {
    e.active = false;
    e.text.clear();
    e.caret = e.anchor = 0;
    e.caretOn = true;
}

NameCommit neCommit(const NameEdit& e, const std::string& current, const std::string& fallback) {
    const std::size_t first = e.text.find_first_not_of(" \t");
    const std::string trimmed =
        first == std::string::npos ? std::string() : e.text.substr(first, e.text.find_last_not_of(" \t") - first + 1);
    if (trimmed.empty()) return {current.empty() ? fallback : current, false};
    if (trimmed == current) return {current, false};
    return {trimmed, true};
}

float trackNamePrefixWidth(NVGcontext* vg, const PanelFonts& fonts, const char* s, int bytes) {
    if (vg == nullptr || s == nullptr || bytes <= 0) return 0.0f;
    const std::string prefix(s, static_cast<std::size_t>(bytes));
    return specWidth(vg, fonts, Type::trackName, prefix.c_str());
}

int nameOffsetAtX(NVGcontext* vg, const PanelFonts& fonts, const std::string& s, float x) {
    return offsetAtX(s, x, [&](const char* p, int bytes) { return trackNamePrefixWidth(vg, fonts, p, bytes); });
}

void advanceBlink(NameEdit& e, bool running, float& phase) {
    if (!running) {
        phase = 0.0f;
        return;
    }
    phase += kBlinkStep;
    // With 1/60 steps, a cycle lasts about 64 frames. The caret is visible for about the first 32
    // of them, and always while text is selected. When the field is not running, only the phase is
    // reset and caretOn is left as it is.
    if (phase >= kBlinkCycle) phase = 0.0f;
    e.caretOn = phase < kBlinkOn || e.hasSelection();
}

}  // namespace pmui
