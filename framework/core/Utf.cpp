/*
 * Converts between NUL-terminated UTF-8 and UTF-16 held in int16_t arrays. decodeUtf8 reads one
 * code point and appendUtf8 writes one. utf8ToUtf16 uses the first and splits code points above
 * U+FFFF into surrogate pairs inside a bounded buffer. utf16ToUtf8 joins surrogate pairs before
 * handing each code point to the second. Malformed input never fails a call: each bad sequence
 * turns into U+FFFD.
 */
#include "core/Utf.h"

namespace fw {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8; advances p. Invalid sequences yield U+FFFD and skip one byte.
uint32_t decodeUtf8(const unsigned char*& p) {
    const unsigned char c = *p;
    if (c < 0x80) {
        ++p;
        return c;
    }
    // The lead byte fixes the sequence length and supplies the top bits: 110xxxxx gives 2 bytes,
    // 1110xxxx gives 3 and 11110xxx gives 4. A stray continuation byte or a byte from 0xF8 up
    // falls to the else branch.
    int len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        ++p;
        return kReplacement;
    }
    // Each continuation byte must be 10xxxxxx. The NUL terminator fails this test too, so a
    // sequence cut short at the end of the string is never read past.
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            ++p;
            return kReplacement;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // kMin, indexed by length, rejects overlong forms; the same test rejects surrogate halves and
    // anything above U+10FFFF. Example: C0 80 decodes to 0, which is below 0x80, so it becomes
    // U+FFFD. Only the lead byte is skipped, and the leftover 80 then hits the invalid-lead branch
    // and gives a second U+FFFD.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++p;
        return kReplacement;
    }
    p += len;
    return cp;
}

// Assumes cp is at most 0x10FFFF. The largest value utf16ToUtf8 can pass is 0x10000 + (0x3FF <<
// 10) + 0x3FF = 0x10FFFF.
void appendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

int utf8ToUtf16(const char* in, int16_t* out, int outUnits) {
    // With no room at all, nothing is written, not even a terminator.
    if (!out || outUnits <= 0) return 0;
    int n = 0;
    if (in) {
        const auto* p = reinterpret_cast<const unsigned char*>(in);
        while (*p) {
            const uint32_t cp = decodeUtf8(p);
            if (cp >= 0x10000) {
                // One unit is always kept for the terminator. A pair needs two units, so with
                // outUnits = 4 there are 3 usable units. A supplementary character arriving after
                // 2 units is dropped whole and the loop stops, which keeps the output on a
                // character boundary.
                if (n + 2 > outUnits - 1) break;
                const uint32_t v = cp - 0x10000;
                out[n++] = static_cast<int16_t>(0xD800 | (v >> 10));
                out[n++] = static_cast<int16_t>(0xDC00 | (v & 0x3FF));
            } else {
                if (n + 1 > outUnits - 1) break;
                out[n++] = static_cast<int16_t>(cp);
            }
        }
    }
    // A null input still yields an empty, terminated string.
    out[n] = 0;
    return n;
}

std::string utf16ToUtf8(const int16_t* in, int maxUnits) {
    std::string s;
    if (!in) return s;
    for (int i = 0; i < maxUnits; ++i) {
        const uint32_t u = static_cast<uint16_t>(in[i]);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate in the last allowed unit has no partner to read, so lo is taken as
            // 0 and the unit becomes U+FFFD.
            const uint32_t lo = (i + 1 < maxUnits) ? static_cast<uint16_t>(in[i + 1]) : 0;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                // Skips the low half that was just consumed.
                ++i;
            } else {
                appendUtf8(s, kReplacement);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(s, kReplacement);
        } else {
            appendUtf8(s, u);
        }
    }
    return s;
}

}  // namespace fw
