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
    std::atomic<bool> lost{false};
};
std::array<Slot, kSlots> slots;

using Handler = int (*)(Display*, XErrorEvent*);
using IoHandler = int (*)(Display*);
std::atomic<Handler> previousHandler{nullptr};
std::atomic<IoHandler> previousIoHandler{nullptr};
std::once_flag installOnce;

Slot* slotOf(Display* display) {
    for (Slot& slot : slots)
        if (slot.display.load(std::memory_order_acquire) == display) return &slot;
    return nullptr;
}

int trapHandler(Display* display, XErrorEvent* event) {
    if (Slot* slot = slotOf(display)) {
        slot->errors.fetch_add(1, std::memory_order_relaxed);
        slot->lastCode.store(event ? event->error_code : 0, std::memory_order_relaxed);
        return 0;
    }
    Handler previous = previousHandler.load(std::memory_order_acquire);
    // Without an earlier handler Xlib's default would have run: it prints and exits. For a
    // connection that is not ours that stays the host's business, so call it as before.
    if (previous) return previous(display, event);
    return 0;
}

// Xlib calls the process-wide I/O-error handler first, then the connection's exit handler. A
// host's own handler may end the process (older code does, as Xlib's did); it is not called for
// the editor's connections.
int trapIoHandler(Display* display) {
    if (slotOf(display)) return 0;
    IoHandler previous = previousIoHandler.load(std::memory_order_acquire);
    if (previous) return previous(display);
    return 0;
}

// Returning from here, instead of exiting as Xlib's default does, keeps the process alive; the
// connection stays marked broken, so later calls on it return at once.
void connectionLostExit(Display*, void* slot) { static_cast<Slot*>(slot)->lost.store(true, std::memory_order_release); }

}  // namespace

XErrorTrap::XErrorTrap(_XDisplay* display) {
    std::call_once(installOnce, [] {
        Handler previous = XSetErrorHandler(trapHandler);
        previousHandler.store(previous == trapHandler ? nullptr : previous, std::memory_order_release);
        IoHandler previousIo = XSetIOErrorHandler(trapIoHandler);
        previousIoHandler.store(previousIo == trapIoHandler ? nullptr : previousIo, std::memory_order_release);
    });
    if (!display) return;
    for (int i = 0; i < kSlots; ++i) {
        Display* expected = nullptr;
        if (slots[static_cast<size_t>(i)].display.compare_exchange_strong(expected, display,
                                                                          std::memory_order_acq_rel)) {
            slots[static_cast<size_t>(i)].errors.store(0, std::memory_order_relaxed);
            slots[static_cast<size_t>(i)].lastCode.store(0, std::memory_order_relaxed);
            slots[static_cast<size_t>(i)].lost.store(false, std::memory_order_relaxed);
            XSetIOErrorExitHandler(display, connectionLostExit, &slots[static_cast<size_t>(i)]);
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

bool XErrorTrap::connectionLost() const {
    return slot_ >= 0 && slots[static_cast<size_t>(slot_)].lost.load(std::memory_order_acquire);
}

int XErrorTrap::registeredCount() {
    int n = 0;
    for (const Slot& slot : slots)
        if (slot.display.load(std::memory_order_acquire)) ++n;
    return n;
}

}  // namespace pmui
