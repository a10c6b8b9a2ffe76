// UTF-8 <-> UTF-16 for the text fields of the host formats (VST3 strings are arrays of int16_t
// holding UTF-16 units). Header-only: the plug-in framework and pelmor-host use the same code.
// Bad input never throws and never yields invalid output: broken sequences, overlong forms,
// surrogate code points and unpaired surrogates become U+FFFD.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fw {

inline constexpr uint32_t kUtfReplacement = 0xFFFD;

// Decodes one code point from [p, end) and advances p; an invalid sequence yields U+FFFD and
// skips one byte, so the next valid character is not lost.
inline uint32_t decodeUtf8(const unsigned char*& p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) {
        ++p;
        return c;
    }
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
        return kUtfReplacement;
    }
    if (end - p < len) {
        ++p;
        return kUtfReplacement;
    }
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            ++p;
            return kUtfReplacement;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++p;
        return kUtfReplacement;
    }
    p += len;
    return cp;
}

// Appends `cp` in UTF-8; what is no Unicode scalar value (a surrogate, above U+10FFFF) is
// written as U+FFFD.
inline void appendUtf8(std::string& s, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kUtfReplacement;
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

// UTF-8 -> UTF-16 into a fixed array of outUnits units (terminator included). Truncates at a
// character boundary, never inside a surrogate pair. Returns the units written (without the
// terminator).
inline int utf8ToUtf16(const char* in, int16_t* out, int outUnits) {
    if (!out || outUnits <= 0) return 0;
    int n = 0;
    if (in) {
        const auto* p = reinterpret_cast<const unsigned char*>(in);
        const unsigned char* end = p + std::strlen(in);
        while (p < end) {
            const uint32_t cp = decodeUtf8(p, end);
            if (cp >= 0x10000) {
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
    out[n] = 0;
    return n;
}

// UTF-8 -> UTF-16 of any length; embedded NULs are kept.
inline std::u16string utf8ToUtf16(std::string_view in) {
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned char* end = p + in.size();
    while (p < end) {
        const uint32_t cp = decodeUtf8(p, end);
        if (cp >= 0x10000) {
            const uint32_t v = cp - 0x10000;
            out += static_cast<char16_t>(0xD800 | (v >> 10));
            out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// UTF-16 (up to maxUnits units or the first 0) -> UTF-8.
inline std::string utf16ToUtf8(const int16_t* in, int maxUnits) {
    std::string s;
    if (!in) return s;
    for (int i = 0; i < maxUnits; ++i) {
        const uint32_t u = static_cast<uint16_t>(in[i]);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF) {
            const uint32_t lo = (i + 1 < maxUnits) ? static_cast<uint16_t>(in[i + 1]) : 0;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
            } else {
                appendUtf8(s, kUtfReplacement);
            }
        } else {
            appendUtf8(s, u);  // a lone low surrogate becomes U+FFFD there
        }
    }
    return s;
}

}  // namespace fw
