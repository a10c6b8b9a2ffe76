#pragma once
// X errors on the editor's own display connections must not end the host's process: Xlib's
// default handler exits. One process-wide handler is installed the first time an editor opens a
// connection; it swallows and counts errors on the connections registered here and hands
// every other error to the handler that was in place before (the host's own, usually), so the
// host's connections behave exactly as without the editor.
//
// A connection the server closes (a window manager's force quit kills the client that owns the
// editor's window) is an I/O error, and Xlib's default for that is to end the process. The
// editor's connections get their own I/O-error exit handler, which only notes the loss: the
// render thread sees it and ends, Xlib's further calls on that connection fail quietly, and the
// host with its own connections goes on.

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
    // Whether the connection to the server is gone (an I/O error on it).
    bool connectionLost() const;

    // Connections registered now, over the whole process.
    static int registeredCount();

private:
    int slot_ = -1;
};

}  // namespace pmui
