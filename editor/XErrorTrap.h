#pragma once
// X errors on the editor's own display connections must not end the host's process: Xlib's
// default handler exits. One process-wide handler is installed the first time an editor opens a
// connection; it swallows and counts errors on the connections registered here and hands
// every other error to the handler that was in place before (the host's own, usually), so the
// host's connections behave exactly as without the editor.

#include <cstdint>

struct _XDisplay;

namespace pmui {

class XErrorTrap {
public:
    // Registers `display` for as long as this object lives. Installs the process-wide handler
    // on first use. Never blocks on anything the audio thread holds.
    explicit XErrorTrap(_XDisplay* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Whether the registration succeeded (a fixed number of connections can be registered).
    bool registered() const { return slot_ >= 0; }
    // Errors seen on this display since construction.
    std::uint32_t errorCount() const;
    // The error code of the last error (X's BadWindow etc.), 0 when none.
    int lastErrorCode() const;

    // Connections registered now, over the whole process.
    static int registeredCount();

private:
    int slot_ = -1;
};

}  // namespace pmui
