#pragma once

#include <cstddef>
#include <cstring>

// Copies at most N - 1 bytes of `src` (up to its first NUL) into a fixed text field and
// zero-fills the rest, so the field is always terminated. Null copies as "".
template <std::size_t N>
void copyTextField(char (&dst)[N], const char* src) {
    const std::size_t n = src != nullptr ? strnlen(src, N - 1) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    std::memset(dst + n, 0, N - n);
}
