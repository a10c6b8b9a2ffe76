#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace fw {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "state layouts assume a little-endian machine");

// A growable byte buffer for state and presets. Values are appended in native
// (little-endian) order without padding or length prefixes. Reads take a start
// position and return the position after the value, or -1 when the value does
// not fit in the bytes that remain.
class ByteChunk {
public:
    // Appends bytes; returns the new size, or -1 when the buffer could not grow.
    int putBytes(const void* data, int n) {
        if (n < 0 || (n > 0 && !data)) return -1;
        if (static_cast<int64_t>(bytes_.size()) + n > kMaxSize) return -1;
        const size_t old = bytes_.size();
        try {
            bytes_.resize(old + static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            return -1;
        }
        if (n > 0) std::memcpy(bytes_.data() + old, data, static_cast<size_t>(n));
        return size();
    }

    template <class T>
    int put(const T* v) {
        static_assert(std::is_trivially_copyable_v<T>);
        return putBytes(v, static_cast<int>(sizeof(T)));
    }

    int getBytes(void* out, int n, int startPos) const {
        if (!out || n < 0 || startPos < 0) return -1;
        if (static_cast<int64_t>(startPos) + n > static_cast<int64_t>(bytes_.size())) return -1;
        if (n > 0) std::memcpy(out, bytes_.data() + startPos, static_cast<size_t>(n));
        return startPos + n;
    }

    template <class T>
    int get(T* v, int startPos) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return getBytes(v, static_cast<int>(sizeof(T)), startPos);
    }

    int size() const { return static_cast<int>(bytes_.size()); }
    const uint8_t* getData() const { return bytes_.data(); }
    uint8_t* getData() { return bytes_.data(); }
    void clear() { bytes_.clear(); }
    bool resize(int n) {
        if (n < 0 || n > kMaxSize) return false;
        try {
            bytes_.resize(static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    bool operator==(const ByteChunk& other) const { return bytes_ == other.bytes_; }

    // Upper bound on a chunk; a state stream longer than this is refused.
    static constexpr int kMaxSize = 16 * 1024 * 1024;

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace fw
