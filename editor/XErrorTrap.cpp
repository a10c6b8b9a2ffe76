#include "XErrorTrap.h"

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <mutex>

namespace pmui {
namespace {

// Lock-free table of the editors' connections: the handler runs inside Xlib on whatever thread
// made the failing request and must not wait.
constexpr int kSlots = 64;
struct Slot {
    std::atomic<Display*> display{nullptr};
    std::atomic<std::uint32_t> errors{0};
    std::atomic<int> lastCode{0};
};
std::array<Slot, kSlots> slots;

using Handler = int (*)(Display*, XErrorEvent*);
std::atomic<Handler> previousHandler{nullptr};
std::once_flag installOnce;

int trapHandler(Display* display, XErrorEvent* event) {
    for (Slot& slot : slots) {
        if (slot.display.load(std::memory_order_acquire) == display) {
            slot.errors.fetch_add(1, std::memory_order_relaxed);
            slot.lastCode.store(event ? event->error_code : 0, std::memory_order_relaxed);
            return 0;
        }
    }
    Handler previous = previousHandler.load(std::memory_order_acquire);
    // Without an earlier handler Xlib's default would have run: it prints and exits. For a
    // connection that is not ours that stays the host's business, so call it as before.
    if (previous) return previous(display, event);
    return 0;
}

}  // namespace

XErrorTrap::XErrorTrap(_XDisplay* display) {
    std::call_once(installOnce, [] {
        Handler previous = XSetErrorHandler(trapHandler);
        previousHandler.store(previous == trapHandler ? nullptr : previous, std::memory_order_release);
    });
    if (!display) return;
    for (int i = 0; i < kSlots; ++i) {
        Display* expected = nullptr;
        if (slots[static_cast<size_t>(i)].display.compare_exchange_strong(expected, display,
                                                                          std::memory_order_acq_rel)) {
            slots[static_cast<size_t>(i)].errors.store(0, std::memory_order_relaxed);
            slots[static_cast<size_t>(i)].lastCode.store(0, std::memory_order_relaxed);
            slot_ = i;
            return;
        }
    }
}

XErrorTrap::~XErrorTrap() {
    if (slot_ >= 0) slots[static_cast<size_t>(slot_)].display.store(nullptr, std::memory_order_release);
}

std::uint32_t XErrorTrap::errorCount() const {
    return slot_ >= 0 ? slots[static_cast<size_t>(slot_)].errors.load(std::memory_order_relaxed) : 0;
}

int XErrorTrap::lastErrorCode() const {
    return slot_ >= 0 ? slots[static_cast<size_t>(slot_)].lastCode.load(std::memory_order_relaxed) : 0;
}

int XErrorTrap::registeredCount() {
    int n = 0;
    for (const Slot& slot : slots)
        if (slot.display.load(std::memory_order_acquire)) ++n;
    return n;
}

}  // namespace pmui
