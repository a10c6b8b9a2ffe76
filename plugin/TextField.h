#pragma once

#include <cstddef>
#include <cstring>

// How many bytes of `src` (up to its first NUL) fit into a text field of `capacity` bytes,
// terminator included. A text too long for the field is cut before the UTF-8 character that
// would not fit whole: a host's track name or a user's name must never end in half a character,
// which every reader would then have to repair. Null fits as 0 bytes.
std::size_t textFieldLength(const char* src, std::size_t capacity);

// Copies what fits of `src` into a fixed text field and zero-fills the rest, so the field is
// always terminated. Null copies as "".
template <std::size_t N>
void copyTextField(char (&dst)[N], const char* src) {
    const std::size_t n = textFieldLength(src, N);
    if (src != nullptr && n > 0) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, N - n);
}
