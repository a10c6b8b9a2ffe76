#include "TextField.h"

std::size_t textFieldLength(const char* src, std::size_t capacity) {
    if (src == nullptr || capacity == 0) return 0;
    // One byte more than fits tells whether the text goes on past the field.
    std::size_t n = strnlen(src, capacity);
    if (n < capacity) return n;
    // src[capacity - 1] is the first byte left out: when it continues a character, back up over
    // the continuation bytes so the character's lead byte is left out too.
    n = capacity - 1;
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0u) == 0x80u) --n;
    return n;
}
