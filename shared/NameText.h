#pragma once
// Track names as the shared machine carries them. A name comes from a host (any bytes a CLAP
// host hands over), from a state chunk or from the user, and every editor of every instance
// draws it: a byte sequence that is no UTF-8 makes a whole name vanish there, and a control
// character draws as a box. So a name is made drawable once, before it is published, and
// again when it is read back (a peer or garbage may have written the segment).

#include <cstddef>

namespace pelmor {

// Writes `src` (up to its first NUL) into `dst` as valid UTF-8 without control characters:
// a byte that starts no valid UTF-8 sequence (stray continuation bytes, truncated, overlong
// or surrogate forms, values above U+10FFFF) becomes U+FFFD, one per byte, as the VST3 path
// turns bad UTF-16 into it; a control character (U+0000..U+001F, U+007F..U+009F) becomes a
// space. The result is cut before the first character that does not fit whole into
// `capacity` bytes with its terminator, and the rest of `dst` is zero-filled. Null copies as
// "". Returns the length written.
std::size_t copyCleanName(char* dst, std::size_t capacity, const char* src) noexcept;

template <std::size_t N>
std::size_t copyCleanName(char (&dst)[N], const char* src) noexcept {
    return copyCleanName(dst, N, src);
}

}  // namespace pelmor
