/*
 * Turns any NUL-terminated bytes into drawable UTF-8. copyCleanName copies printable ASCII
 * straight through and hands every other byte to decode, which returns one code point (or U+FFFD)
 * and advances the pointer. Control characters become spaces, encode writes the result back as
 * UTF-8, and copying stops at the first character that would not fit whole before the terminator.
 */
#include "NameText.h"

#include <cstdint>
#include <cstring>

namespace pelmor {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes the character at `p` (before `end`) and advances `p` past it; a byte that starts no
// valid sequence yields U+FFFD and is skipped alone, so the character after it is kept.
std::uint32_t decode(const unsigned char*& p, const unsigned char* end) noexcept {
    const unsigned char lead = *p;
    if (lead < 0x80u) {
        ++p;
        return lead;
    }
    int length = 0;
    std::uint32_t cp = 0;
    if ((lead & 0xE0u) == 0xC0u) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if ((lead & 0xF0u) == 0xE0u) {
        length = 3;
        cp = lead & 0x0Fu;
    } else if ((lead & 0xF8u) == 0xF0u) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        ++p;
        return kReplacement;
    }
    // If a sequence's continuation bytes would run past the end, only the lead byte is skipped;
    // each leftover continuation byte then fails the lead checks and becomes its own U+FFFD.
    if (end - p < length) {
        ++p;
        return kReplacement;
    }
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0u) != 0x80u) {
            ++p;
            return kReplacement;
        }
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // The smallest code point each length may carry. For example, C0 80 decodes to 0, below 0x80,
    // so this overlong form is rejected.
    static constexpr std::uint32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++p;
        return kReplacement;
    }
    p += length;
    return cp;
}

// Only ever given what decode returned, at most 0x10FFFF, so four bytes always suffice.
std::size_t encode(std::uint32_t cp, char (&out)[4]) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Covers the C0 range, DEL and the C1 range; U+FFFD passes unchanged.
bool isControl(std::uint32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::size_t copyCleanName(char* dst, std::size_t capacity, const char* src) noexcept {
    if (dst == nullptr || capacity == 0) return 0;
    std::size_t n = 0;
    if (src != nullptr) {
        const auto* p = reinterpret_cast<const unsigned char*>(src);
        const unsigned char* end = p + std::strlen(src);
        while (p < end) {
            // Printable ASCII, what most names are made of, passes as it is.
            if (*p >= 0x20u && *p < 0x7Fu) {
                // Text may use at most capacity - 1 bytes so the terminator still fits; with
                // capacity 1, nothing is copied.
                if (n + 1 > capacity - 1) break;
                dst[n++] = static_cast<char>(*p++);
                continue;
            }
            std::uint32_t cp = decode(p, end);
            if (isControl(cp)) cp = ' ';
            char bytes[4];
            const std::size_t size = encode(cp, bytes);
            if (n + size > capacity - 1) break;
            std::memcpy(dst + n, bytes, size);
            n += size;
        }
    }
    // Because n is at most capacity - 1, this also writes the terminating NUL.
    std::memset(dst + n, 0, capacity - n);
    return n;
}

}  // namespace pelmor
