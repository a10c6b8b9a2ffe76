#pragma once
// What passes between the editor's render thread and the idle thread without either waiting:
// a bounded queue of operations (editor to idle) and published values (idle to editor).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TextField.h"

// One operation the editor asked for, carried out by the next idle pass.
struct EditorCommand {
    enum class Kind : std::uint8_t { RecallPreset, SavePreset, RenamePreset, DeletePreset, UndoStep, ToggleAB, Rename };
    Kind kind = Kind::ToggleAB;
    std::int32_t value = 0;  // preset index, or the direction of an undo step
    bool custom = false;     // Rename: a custom name (true) or back to the host's (false)
    char text[64] = {};      // a preset or track name, at most 63 bytes

    static EditorCommand make(Kind kind, std::int32_t value = 0, const char* text = nullptr, bool custom = false) {
        EditorCommand c;
        c.kind = kind;
        c.value = value;
        c.custom = custom;
        copyTextField(c.text, text);
        return c;
    }
};

// A bounded queue that never blocks: push fails when full, pop when empty. Any number of
// threads may push and pop (each cell carries a sequence number; a cell is claimed with one
// compare-and-swap of the position).
template <class T, std::size_t N>
class BoundedQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "a power of two");

public:
    BoundedQueue() {
        for (std::size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    bool push(const T& value) {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos & (N - 1)];
            const std::size_t seq = cell.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.value = value;
                    cell.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // full
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    bool pop(T& out) {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos & (N - 1)];
            const std::size_t seq = cell.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    out = cell.value;
                    cell.seq.store(pos + N, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // empty
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct Cell {
        std::atomic<std::size_t> seq{0};
        T value{};
    };
    std::array<Cell, N> cells_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

// A value one writer publishes and one reader takes, neither ever waiting (a triple buffer).
// The writer fills back() completely and calls publish(); the reader's latest() is the newest
// published value and stays valid (and unchanged) until the reader's next call.
template <class T>
class Published {
public:
    T& back() { return slots_[back_]; }
    void publish() {
        back_ = middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel) & kIndex;
    }

    const T& latest() {
        if (middle_.load(std::memory_order_acquire) & kFresh)
            front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
        return slots_[front_];
    }

private:
    static constexpr std::uint8_t kFresh = 4;
    static constexpr std::uint8_t kIndex = 3;
    T slots_[3] = {};
    std::uint8_t back_ = 0;
    std::uint8_t front_ = 1;
    std::atomic<std::uint8_t> middle_{2};
};
