#include "pmui/Draw.h"

#include <cstring>
#include <string>

namespace pmui {

namespace {

constexpr float kPillRadius = 3.0f;
constexpr float kSplitTop = 14.0f;  // height of a split pill's upper (this track) half
constexpr float kSeamOverlap = 0.5f;
// A bound on wrapped lines, so a pathological text cannot keep the frame busy.
constexpr int kMaxWrappedLines = 256;
// Far more than the widest text the panel can show at its smallest size.
constexpr std::size_t kMaxShortenedBytes = 256;
constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The text as the role draws it: ASCII letters upper-cased for caps roles, other bytes (UTF-8
// sequences included) untouched. Texts of other roles are used in place, and the panel's labels
// are short enough to be converted on the stack.
class RoleText {
public:
    RoleText(const TypeSpec& spec, const char* text) : str_(text) {
        if (spec.caps == 0) return;
        const std::size_t n = std::strlen(text);
        char* out = local_;
        if (n >= sizeof(local_)) {
            heap_.resize(n);
            out = heap_.data();
        }
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[i];
            out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        out[n] = '\0';
        str_ = out;
    }
    RoleText(const RoleText&) = delete;
    RoleText& operator=(const RoleText&) = delete;

    const char* str() const { return str_; }

private:
    char local_[128];
    std::string heap_;
    const char* str_;
};

void setRoleFont(NVGcontext* ctx, int face, const TypeSpec& spec) {
    nvgFontFaceId(ctx, face);
    nvgFontSize(ctx, spec.fontSize());
    nvgTextLetterSpacing(ctx, spec.appliedSpacing());
}

// The role's advance of a text: its glyphs plus the letter spacing after every one of them,
// the last included, so texts laid out one after another keep the spacing between them. NanoVG's
// own advance puts spacing only between glyphs, hence the one spacing added here.
float advanceOf(NVGcontext* ctx, const char* s, float spacing) {
    return s[0] == '\0' ? 0.0f : nvgTextBounds(ctx, 0.0f, 0.0f, s, nullptr, nullptr) + spacing;
}

void report(const DrawnText& t) {
    if (DrawRecorder* r = drawRecorder()) r->text(t);
}

// Width of `s` in the role; sets the role's font and leaves the letter spacing at 0.
float widthOf(NVGcontext* ctx, int face, const TypeSpec& spec, const char* s) {
    setRoleFont(ctx, face, spec);
    const float w = advanceOf(ctx, s, spec.appliedSpacing());
    nvgTextLetterSpacing(ctx, 0.0f);
    return w;
}

float boxWidth(NVGcontext* ctx, const char* begin, const char* end) {
    float bounds[4] = {0, 0, 0, 0};
    nvgTextBounds(ctx, 0.0f, 0.0f, begin, end, bounds);
    return bounds[2] - bounds[0];
}

// Start of the UTF-8 character that ends at `len` (continuation bytes belong to the character
// before them), so shortening never leaves half a character behind.
std::size_t previousCharStart(const char* s, std::size_t len) {
    if (len == 0) return 0;
    std::size_t i = len - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0u) == 0x80u) --i;
    return i;
}

// The largest character boundary at or before byte `pos` of a text at least `pos` bytes long.
std::size_t charStartAtOrBefore(const char* s, std::size_t pos) {
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0u) == 0x80u) --pos;
    return pos;
}

// Where the search for the longest prefix that fits with "…" may start: measuring every
// candidate of a long name in a narrow chip would cost tens of microseconds. The glyph positions,
// taken once, tell roughly how many characters fit; the search starts two characters above that
// and still measures each candidate, so the result is the one a full search would find.
std::size_t skipHopelessCandidates(NVGcontext* ctx, const char* text, std::size_t keep, float maxWidth) {
    NVGglyphPosition pos[kMaxShortenedBytes];
    const int n = nvgTextGlyphPositions(ctx, 0.0f, 0.0f, text, text + keep, pos, static_cast<int>(kMaxShortenedBytes));
    const float ellipsis = boxWidth(ctx, kEllipsis, kEllipsis + std::strlen(kEllipsis));
    int fitting = 0;
    while (fitting < n && pos[fitting].x + ellipsis <= maxWidth) ++fitting;
    const int start = fitting + 2;
    if (start >= n) return keep;
    return static_cast<std::size_t>(pos[start].str - text);
}

// A byte length at which a line of the role certainly no longer fits maxWidth (the end of the
// text when no such point is found): where the pen, after the glyphs before it, is past
// maxWidth by more than any kerning could take back.
std::size_t certainOverflowAt(NVGcontext* ctx, const PanelFonts& fonts, const TypeSpec& spec, const char* text,
                              float maxWidth) {
    constexpr float kKerningSlack = 4.0f;
    const int face = faceFor(fonts, spec);
    if (ctx == nullptr || face < 0 || isEmpty(text)) return std::string::npos;
    const RoleText role(spec, text);  // upper-casing keeps byte offsets
    setRoleFont(ctx, face, spec);
    NVGglyphPosition pos[kMaxShortenedBytes];
    const int n =
        nvgTextGlyphPositions(ctx, 0.0f, 0.0f, role.str(), nullptr, pos, static_cast<int>(kMaxShortenedBytes));
    nvgTextLetterSpacing(ctx, 0.0f);
    for (int k = 0; k < n; ++k)
        if (pos[k].x > maxWidth + kKerningSlack) return static_cast<std::size_t>(pos[k].str - role.str());
    return std::string::npos;
}

void pathRoundedRect(NVGcontext* ctx, const Layout960::Rect& r, float radius) {
    nvgBeginPath(ctx);
    if (radius > 0.0f)
        nvgRoundedRect(ctx, r.x, r.y, r.w, r.h, radius);
    else
        nvgRect(ctx, r.x, r.y, r.w, r.h);
}

DrawnShape shapeOf(ShapeKind kind, const Layout960::Rect& r, float radius, NVGcolor color) {
    DrawnShape s;
    s.kind = kind;
    s.rect = r;
    s.radius = radius;
    s.color = color;
    return s;
}

// A fill of `r` limited to `clip` (and to whatever clip is already set), as the split pill's
// halves are drawn.
void fillRoundedRectClipped(NVGcontext* ctx, const Layout960::Rect& r, float radius, const Layout960::Rect& clip,
                            NVGcolor color) {
    nvgSave(ctx);
    nvgIntersectScissor(ctx, clip.x, clip.y, clip.w, clip.h);  // within any clip the caller set
    pathRoundedRect(ctx, r, radius);
    nvgFillColor(ctx, color);
    nvgFill(ctx);
    nvgRestore(ctx);
    if (drawRecorder() != nullptr) {
        DrawnShape s = shapeOf(ShapeKind::RoundedRect, r, radius, color);
        s.clipped = true;
        s.clip = clip;
        recordShape(s);
    }
}

}  // namespace

int faceFor(const PanelFonts& fonts, const TypeSpec& spec) {
    int face = spec.mono != 0 ? fonts.mono : spec.bold != 0 ? fonts.bold : fonts.regular;
    if (face < 0) face = fonts.regular;
    if (face < 0) face = fonts.bold;
    return face;
}

float specWidth(NVGcontext* ctx, const PanelFonts& fonts, const TypeSpec& spec, const char* text) {
    const int face = faceFor(fonts, spec);
    if (ctx == nullptr || face < 0 || isEmpty(text)) return 0.0f;
    const RoleText s(spec, text);
    return widthOf(ctx, face, spec, s.str());
}

void specText(NVGcontext* ctx, const PanelFonts& fonts, const TypeSpec& spec, float x, float y, NVGcolor color,
              const char* text, int align, bool singlePass) {
    const int face = faceFor(fonts, spec);
    if (ctx == nullptr || face < 0 || isEmpty(text)) return;
    const RoleText role(spec, text);
    const char* s = role.str();
    setRoleFont(ctx, face, spec);
    const float spacing = spec.appliedSpacing();
    const float advance = advanceOf(ctx, s, spacing);
    float left = x;
    if ((align & NVG_ALIGN_CENTER) != 0)
        left += (spacing - advance) / 2.0f;
    else if ((align & NVG_ALIGN_RIGHT) != 0)
        left += spacing - advance;
    nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
    nvgFillColor(ctx, color);
    nvgText(ctx, left, y, s, nullptr);
    if (!singlePass) nvgText(ctx, left, y, s, nullptr);
    nvgTextLetterSpacing(ctx, 0.0f);
    if (drawRecorder() != nullptr)
        report(DrawnText{s, &spec, face, spec.fontSize(), spacing, x, y, left, advance - spacing,
                         align & (NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT), color, !singlePass});
}

float specTextWrapped(NVGcontext* ctx, const PanelFonts& fonts, const TypeSpec& spec, float x, float y, float maxWidth,
                      NVGcolor color, const char* text, float lineHeight) {
    if (isEmpty(text)) return 0.0f;
    std::string remainder = text;
    float middle = y + lineHeight / 2.0f;
    int lines = 0;
    while (!remainder.empty() && lines < kMaxWrappedLines) {
        std::string line = remainder;
        std::string carry;
        std::size_t cut = 0;
        // Words that certainly overflow are cut off without measuring the line each time.
        const std::size_t overflow = certainOverflowAt(ctx, fonts, spec, line.c_str(), maxWidth);
        while (line.size() > overflow && (cut = line.rfind(' ')) != std::string::npos) {
            std::string after = line.substr(cut + 1);
            carry = carry.empty() ? after : after + " " + carry;
            line.resize(cut);
        }
        while (specWidth(ctx, fonts, spec, line.c_str()) > maxWidth && (cut = line.rfind(' ')) != std::string::npos) {
            std::string after = line.substr(cut + 1);
            carry = carry.empty() ? after : after + " " + carry;
            line.resize(cut);
        }
        specText(ctx, fonts, spec, x, middle, color, line.c_str(), NVG_ALIGN_LEFT, false);
        remainder = std::move(carry);
        middle += lineHeight;
        ++lines;
    }
    return static_cast<float>(lines) * lineHeight;
}

void textEllipsis(NVGcontext* ctx, int fontId, float x, float y, float maxWidth, float size, NVGcolor color,
                  const char* text) {
    if (ctx == nullptr || fontId < 0 || isEmpty(text)) return;
    nvgFontFaceId(ctx, fontId);
    nvgFontSize(ctx, size);
    nvgTextLetterSpacing(ctx, 0.0f);
    nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
    std::size_t keep = std::strlen(text);
    std::string shown;
    // Each shorter candidate is measured anew; a text far longer than any the panel can show
    // is cut first so that this stays cheap whatever it is given.
    const bool tooLong = keep > kMaxShortenedBytes;
    if (tooLong) keep = charStartAtOrBefore(text, kMaxShortenedBytes);
    if (!tooLong && boxWidth(ctx, text, text + keep) <= maxWidth) {
        shown.assign(text, keep);
    } else {
        if (!tooLong) keep = previousCharStart(text, keep);
        keep = skipHopelessCandidates(ctx, text, keep, maxWidth);
        for (;;) {
            shown.assign(text, keep);
            shown += kEllipsis;
            if (boxWidth(ctx, shown.c_str(), nullptr) <= maxWidth) break;
            if (keep == 0) return;
            keep = previousCharStart(text, keep);
        }
    }
    nvgFillColor(ctx, color);
    nvgText(ctx, x, y, shown.c_str(), nullptr);
    if (drawRecorder() != nullptr) {
        const float w = nvgTextBounds(ctx, 0.0f, 0.0f, shown.c_str(), nullptr, nullptr);
        report(DrawnText{shown, nullptr, fontId, size, 0.0f, x, y, x, w, NVG_ALIGN_LEFT, color, false});
    }
}

void fillStopBar(NVGcontext* ctx, float x, float y, float w, float h, const GradientStop* stops, int count) {
    if (ctx == nullptr || stops == nullptr || count < 1) return;
    if (count == 1) {
        fillRect(ctx, {x, y, w, h}, stops[0].color);
        return;
    }
    bool first = true;
    for (int i = 0; i + 1 < count; ++i) {
        const float x0 = x + w * stops[i].t;
        const float x1 = x + w * stops[i + 1].t;
        if (!(x0 < x1)) continue;  // also skips NaN positions
        // Later segments reach back half a unit under the previous one so no seam shows.
        const float start = first ? x0 : x0 - kSeamOverlap;
        first = false;
        nvgBeginPath(ctx);
        nvgRect(ctx, start, y, x1 - start, h);
        nvgFillPaint(ctx, nvgLinearGradient(ctx, x0, y, x1, y, stops[i].color, stops[i + 1].color));
        nvgFill(ctx);
        if (drawRecorder() != nullptr) {
            DrawnShape s = shapeOf(ShapeKind::Gradient, {start, y, x1 - start, h}, 0.0f, stops[i].color);
            s.color2 = stops[i + 1].color;
            recordShape(s);
        }
    }
}

void drawPill(NVGcontext* ctx, const PanelFonts& fonts, const Layout960::Rect& rect, const char* label, bool on,
              NVGcolor accent, bool dim) {
    if (ctx == nullptr) return;
    if (drawRecorder() != nullptr) {
        DrawnShape s = shapeOf(ShapeKind::Pill, rect, kPillRadius, accent);
        s.label = label != nullptr ? label : "";
        s.on = on;
        recordShape(s);
    }
    fillRoundedRect(ctx, rect, kPillRadius, on ? withAlpha(accent, 0.2f) : buttonBg());
    strokeRoundedRect(ctx, rect, kPillRadius, 1.0f, on ? accent : edge());
    const NVGcolor text = dim ? textLo() : on ? accent : textMid();
    specText(ctx, fonts, Type::pill, rect.x + rect.w / 2.0f, rect.y + rect.h / 2.0f, text, label, NVG_ALIGN_CENTER,
             false);
}

void drawSplitPill(NVGcontext* ctx, const PanelFonts& fonts, const Layout960::Rect& rect, const char* label,
                   bool thisOn, bool allOn, NVGcolor accent) {
    if (ctx == nullptr) return;
    if (drawRecorder() != nullptr) {
        DrawnShape s = shapeOf(ShapeKind::SplitPill, rect, kPillRadius, accent);
        s.label = label != nullptr ? label : "";
        s.on = thisOn;
        s.allOn = allOn;
        recordShape(s);
    }
    fillRoundedRect(ctx, rect, kPillRadius, buttonBg());
    NVGcolor outline = edge();
    if (thisOn || allOn) {
        fillRoundedRectClipped(ctx, rect, kPillRadius, {rect.x, rect.y, rect.w, kSplitTop},
                               withAlpha(accent, thisOn ? 0.2f : 0.08f));
        if (allOn)
            fillRoundedRectClipped(ctx, rect, kPillRadius, {rect.x, rect.y + kSplitTop, rect.w, rect.h - kSplitTop},
                                   withAlpha(accent, 0.2f));
        outline = accent;
    }
    strokeRoundedRect(ctx, rect, kPillRadius, 1.0f, outline);
    fillRect(ctx, {rect.x + 3.0f, rect.y + kSplitTop, rect.w - 6.0f, 1.0f}, edge());
    const float cx = rect.x + rect.w / 2.0f;
    const NVGcolor labelColor = thisOn ? accent : allOn ? withAlpha(accent, 0.55f) : textMid();
    specText(ctx, fonts, Type::pill, cx, rect.y + kSplitTop / 2.0f, labelColor, label, NVG_ALIGN_CENTER, false);
    specText(ctx, fonts, Type::pillAll, cx, rect.y + kSplitTop + (rect.h - kSplitTop) / 2.0f,
             allOn ? accent : textMid(), "All", NVG_ALIGN_CENTER, false);
}

void fillRect(NVGcontext* ctx, const Layout960::Rect& r, NVGcolor color) {
    if (ctx == nullptr) return;
    pathRoundedRect(ctx, r, 0.0f);
    nvgFillColor(ctx, color);
    nvgFill(ctx);
    if (drawRecorder() != nullptr) recordShape(shapeOf(ShapeKind::Rect, r, 0.0f, color));
}

void fillRoundedRect(NVGcontext* ctx, const Layout960::Rect& r, float radius, NVGcolor color) {
    if (ctx == nullptr) return;
    pathRoundedRect(ctx, r, radius);
    nvgFillColor(ctx, color);
    nvgFill(ctx);
    if (drawRecorder() != nullptr) recordShape(shapeOf(ShapeKind::RoundedRect, r, radius, color));
}

void strokeRoundedRect(NVGcontext* ctx, const Layout960::Rect& r, float radius, float width, NVGcolor color) {
    if (ctx == nullptr) return;
    pathRoundedRect(ctx, r, radius);
    nvgStrokeColor(ctx, color);
    nvgStrokeWidth(ctx, width);
    nvgStroke(ctx);
    if (drawRecorder() != nullptr) {
        DrawnShape s = shapeOf(ShapeKind::Stroke, r, radius, color);
        s.strokeWidth = width;
        recordShape(s);
    }
}

}  // namespace pmui
