// `pelmor-host gui`: opens a plug-in's editor the way a DAW does (a top-level X11 window of the
// host's own as the parent, the format's embedding path, a run loop for VST3), then runs a
// script of window and input commands and reports what the host receives.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/GuiPlugin.h"
#include "gui/Png.h"

namespace phost::gui {
namespace {

// Loads a CLAP or VST3 plug-in through GuiPlugin, opens its editor in an X11 parent and runs a
// list of text commands against it, printing one report line per result on stdout. `run` parses
// the arguments, loads the plug-in, opens the display, creates the host window unless a parent id
// was given, and opens the editor. It then hands each command to `command` and closes the editor
// when the list is done. Input commands fake pointer and key events through XTest in root-window
// coordinates and then call `pump`, which serves the plug-in's idle work and drains X events so
// the editor can react. `grab` reads back what is on screen at the host window's size in
// `width_`/`height_`. `report` may run on plug-in threads, so the gesture-end counts it keeps are
// guarded by a mutex.
const char* const kUsage =
    "usage: pelmor-host gui PLUGIN [--size WxH] [--scale F] [--parent-id ID] [--script FILE] [-- COMMAND...]\n"
    "  PLUGIN       Pelmor.clap or the Pelmor.vst3 bundle\n"
    "  --size WxH   the host window's size (default: the size the editor reports)\n"
    "  --scale F    tell the editor the window system's scale factor\n"
    "  --parent-id  embed into this X11 window id instead of a window of the host's own\n"
    "  --script F   commands from a file, one per line ('#' starts a comment)\n"
    "commands (also given after --, separated by ';'):\n"
    "  wait MS | resize W H | move X Y | press | release | click X Y | dclick X Y\n"
    "  drag X1 Y1 X2 Y2 [STEPS] | key KEYSYM | type TEXT | shot FILE.png | pixel X Y\n"
    "  size | child | param ID | close | open | cycle N | stats | drawn [MS] | waitfile FILE [MS] | xkill\n"
    "  mark X Y W H | changed [MS] | waitparam ID OP VALUE|last [MS]  (OP: < > = !=) | waitend ID N [MS]\n"
    "Coordinates are pixels of the host window. Report lines on stdout: 'gesture begin ID',\n"
    "'value ID PLAIN', 'gesture end ID', 'restart FLAGS' (VST3: ' off-main-thread' appended\n"
    "when the plug-in made the call on another thread), 'resize-request W H', and the\n"
    "commands' answers.\n";

// Installed before the display is opened so that an X error is printed and the process carries on,
// rather than Xlib's default handler ending it.
int hostXError(Display*, XErrorEvent* e) {
    std::fprintf(stderr, "pelmor-host gui: X error %d (request %d)\n", e->error_code, e->request_code);
    return 0;
}

// Counts the names in a directory that do not start with '.', which leaves out "." and ".."; a
// directory that cannot be opened counts 0.
int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Finds the "VmRSS:" line and parses the number after its 6-character prefix; strtol skips the
// padding, so "VmRSS:   12345 kB" gives 12345. Returns -1 when no such line is read.
long residentKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Socket descriptors of this process: every X connection is one.
int socketCount() {
    // Each /proc/self/fd entry is a link whose target starts with "socket:" for sockets. The
    // target buffer may cut long targets short, which is harmless because only the prefix is
    // compared.
    int n = 0;
    char path[300];
    char target[64];
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
            const ssize_t len = readlink(path, target, sizeof target - 1);
            if (len <= 0) continue;
            target[len] = 0;
            if (std::strncmp(target, "socket:", 7) == 0) ++n;
        }
        closedir(d);
    }
    return n;
}

class GuiSession final : public GuiHostSide {
public:
    // The plug-in is released first so its editor is torn down while the host window and the
    // display connection still exist.
    ~GuiSession() override {
        plugin_.reset();
        if (display_) {
            if (window_) XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }

    int run(int argc, char** argv);

    // The host grants every resize the plug-in asks for; resizeWindow ignores sizes below 1.
    void resizeRequested(int width, int height) override {
        report("resize-request " + std::to_string(width) + " " + std::to_string(height));
        resizeWindow(width, height);
    }
    // Any thread: a CLAP plug-in's gestures arrive with its process call.
    void report(const std::string& line) override {
        // Counts a "gesture end ID" line per parameter for `waitend`; every line, counted or not,
        // is printed and flushed at once so a reader sees it before the host goes on.
        unsigned id = 0;
        if (std::sscanf(line.c_str(), "gesture end %u", &id) == 1) {
            std::lock_guard<std::mutex> lock(gestureMutex_);
            ++gestureEnds_[id];
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    bool parse(int argc, char** argv, std::string& error);
    bool createWindow(int width, int height);
    void resizeWindow(int width, int height);
    // Runs the plug-in's main-thread services and the host's X events for `ms` milliseconds.
    void pump(int ms);
    bool command(const std::string& line);
    bool toRoot(int x, int y, int& rootX, int& rootY);
    void pointerTo(int x, int y);
    void button(bool down);
    void key(const std::string& name);
    bool grab(std::vector<uint8_t>& rgb, int& width, int& height);
    bool openEditor();
    // The editor's window inside the host window (the last child), 0 when there is none.
    Window embeddedWindow();
    // The pixels of a rectangle of the host window, row by row; empty when it cannot be read.
    std::vector<uint8_t> region(int x, int y, int width, int height);

    std::string pluginPath_;
    std::vector<std::string> commands_;
    // The host window's size; grab reads exactly this many pixels, so it must follow every resize.
    int width_ = 0;
    int height_ = 0;
    // 0 means no --scale was given and setScale is not called.
    double scale_ = 0.0;
    // 0 means the editor embeds into the host's own window; otherwise no host window is made and
    // window_ stays 0.
    unsigned long parentId_ = 0;
    Display* display_ = nullptr;
    Window window_ = 0;
    std::unique_ptr<GuiPlugin> plugin_;
    // `mark`: the rectangle and what it showed; `changed` waits for it to show something else.
    int markX_ = 0;
    int markY_ = 0;
    int markW_ = 0;
    int markH_ = 0;
    std::vector<uint8_t> marked_;
    // Gesture ends the host received, by parameter, for `waitend`.
    std::mutex gestureMutex_;
    std::map<uint32_t, int> gestureEnds_;
    // The value each `param ID` last reported, for `waitparam ID OP last`.
    std::map<uint32_t, double> lastParam_;
};

// Options are read in order and the first error stops parsing. The first argument that does not
// start with '-' is the plug-in path and any later one is an error. Everything after "--" is
// joined with spaces and split on ';', so "-- wait 100 ; click 5 5" gives "wait 100 " and " click
// 5 5", and the stream reading in `command` ignores the extra spaces. A TEXT given there therefore
// cannot contain ';'.
bool GuiSession::parse(int argc, char** argv, std::string& error) {
    std::string script;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                error = std::string(what) + " needs a value";
                return {};
            }
            return argv[++i];
        };
        if (a == "--") {
            std::string rest;
            for (++i; i < argc; ++i) rest += std::string(argv[i]) + (i + 1 < argc ? " " : "");
            std::stringstream ss(rest);
            std::string c;
            while (std::getline(ss, c, ';')) commands_.push_back(c);
        } else if (a == "--size") {
            const std::string v = next("--size");
            // Requires both numbers and both at least 1; "800x" or "0x600" is rejected.
            if (std::sscanf(v.c_str(), "%dx%d", &width_, &height_) != 2 || width_ < 1 || height_ < 1)
                error = "bad --size";
        } else if (a == "--scale") {
            scale_ = std::strtod(next("--scale").c_str(), nullptr);
        } else if (a == "--parent-id") {
            // Base 0 accepts a decimal id as well as a 0x-prefixed hexadecimal one.
            parentId_ = std::strtoul(next("--parent-id").c_str(), nullptr, 0);
        } else if (a == "--script") {
            script = next("--script");
        } else if (a == "-h" || a == "--help") {
            error = "help";
        } else if (pluginPath_.empty() && a[0] != '-') {
            pluginPath_ = a;
        } else {
            error = "unknown argument '" + a + "'";
        }
        if (!error.empty()) return false;
    }
    if (pluginPath_.empty()) {
        error = "no plug-in given";
        return false;
    }
    if (!script.empty()) {
        std::ifstream f(script);
        if (!f) {
            error = "cannot read '" + script + "'";
            return false;
        }
        std::vector<std::string> fromFile;
        std::string line;
        while (std::getline(f, line)) fromFile.push_back(line);
        // Script lines go in front of the commands from "--", so the script always runs first,
        // whatever order the options had.
        commands_.insert(commands_.begin(), fromFile.begin(), fromFile.end());
    }
    return true;
}

// The event mask only asks for structure events, which pump drains and discards. XSync waits until
// the server has created and mapped the window, so the editor is given a real parent.
bool GuiSession::createWindow(int width, int height) {
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display_, screen);
    attributes.event_mask = StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &attributes);
    if (!window_) return false;
    XStoreName(display_, window_, "pelmor-host gui");
    XMapWindow(display_, window_);
    XSync(display_, False);
    width_ = width;
    height_ = height;
    return true;
}

// Ignored without a display or host window or for a size below 1; otherwise the new size is
// recorded for grab.
void GuiSession::resizeWindow(int width, int height) {
    if (!display_ || !window_ || width < 1 || height < 1) return;
    XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
    width_ = width;
    height_ = height;
}

// The do-while makes one pass even for 0 or negative ms, so pump(1) is one round of idle work plus
// the pending events. Each pass sleeps 2 ms, so pump(30) makes roughly up to 15 passes.
void GuiSession::pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (plugin_) plugin_->idle();
        while (display_ && XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
}

bool GuiSession::toRoot(int x, int y, int& rootX, int& rootY) {
    if (!display_ || !window_) return false;
    Window child = 0;
    // XTest motion events take screen coordinates, so window pixels are translated against the
    // root window; this fails without a host window, as with --parent-id.
    return XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &rootX, &rootY, &child) != 0;
}

void GuiSession::pointerTo(int x, int y) {
    int rx = 0;
    int ry = 0;
    if (!toRoot(x, y, rx, ry)) return;
    XTestFakeMotionEvent(display_, DefaultScreen(display_), rx, ry, CurrentTime);
    XSync(display_, False);
}

void GuiSession::button(bool down) {
    if (!display_) return;
    // Button 1, the left button, at whatever position the pointer has.
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
}

void GuiSession::key(const std::string& name) {
    if (!display_) return;
    // XStringToKeysym takes keysym names such as "Return" or "comma". A single character it does
    // not know is used as its own keysym, which matches for Latin-1, so "," becomes XK_comma.
    KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol && name.size() == 1) sym = static_cast<unsigned char>(name[0]);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (!code) {
        report("error no key for '" + name + "'");
        return;
    }
    // Shifted when the keysym is the second one of its key (capitals, symbols).
    const bool shift =
        XkbKeycodeToKeysym(display_, code, 0, 0) != sym && XkbKeycodeToKeysym(display_, code, 0, 1) == sym;
    const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
    XSync(display_, False);
}

// Fills `rgb` with 3 bytes per pixel, row by row: pixel (2, 1) of a 10-pixel-wide window starts at
// byte (1 * 10 + 2) * 3 = 36. Each channel is masked with the image's mask and shifted down by 16,
// 8 or 0 bits.
bool GuiSession::grab(std::vector<uint8_t>& rgb, int& width, int& height) {
    if (!display_ || !window_) return false;
    int rx = 0;
    int ry = 0;
    if (!toRoot(0, 0, rx, ry)) return false;
    // The root window's contents show the embedded GL window as it is on screen.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), rx, ry, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (!image) return false;
    width = width_;
    height = height_;
    rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            uint8_t* out = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
            out[0] = static_cast<uint8_t>((p & image->red_mask) >> 16);
            out[1] = static_cast<uint8_t>((p & image->green_mask) >> 8);
            out[2] = static_cast<uint8_t>(p & image->blue_mask);
        }
    }
    XDestroyImage(image);
    return true;
}

bool GuiSession::openEditor() {
    std::string error;
    // The id from --parent-id wins; otherwise the host window is the parent.
    const unsigned long parent = parentId_ ? parentId_ : window_;
    if (!plugin_->open(parent, error)) {
        report("error " + error);
        return false;
    }
    report("opened");
    return true;
}

// XQueryTree lists children from the bottom of the stacking order to the top, so the last one is
// the topmost.
Window GuiSession::embeddedWindow() {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    Window child = 0;
    if (display_ && window_ && XQueryTree(display_, window_, &root, &parent, &children, &n) && n > 0)
        child = children[n - 1];
    if (children) XFree(children);
    return child;
}

// Grabs the whole window and copies out the rows of the rectangle. Anything not fully inside gives
// an empty vector: with w = 960, x = 950 and width 20 reach 970 > 960.
std::vector<uint8_t> GuiSession::region(int x, int y, int width, int height) {
    std::vector<uint8_t> rgb;
    int w = 0;
    int h = 0;
    if (!grab(rgb, w, h) || x < 0 || y < 0 || width < 1 || height < 1 || x + width > w || y + height > h) return {};
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int row = y; row < y + height; ++row) {
        const auto* start = &rgb[(static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
        out.insert(out.end(), start, start + static_cast<size_t>(width) * 3);
    }
    return out;
}

// Whether `value` stands in relation `op` to `reference`.
bool compare(double value, const std::string& op, double reference) {
    if (op == "<") return value < reference;
    if (op == ">") return value > reference;
    if (op == "=") return std::fabs(value - reference) <= 1e-9;
    return std::fabs(value - reference) > 1e-9;  // "!="
}

// Returns false only for an unknown command or missing required numbers, which stops the run with
// exit code 2. Failures while carrying out a command are reported as "error ..." lines and the
// script goes on. Blank lines and words starting with '#' do nothing. Each input command is
// followed by a pump, so the editor handles the event before the next command.
bool GuiSession::command(const std::string& raw) {
    std::istringstream in(raw);
    std::string op;
    if (!(in >> op) || op[0] == '#') return true;
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
    if (op == "wait") {
        in >> a;
        pump(a);
    } else if (op == "resize") {
        if (!(in >> a >> b)) return false;
        resizeWindow(a, b);
        // The host window is resized first and then the plug-in is told, so the editor can fill
        // the new parent size.
        plugin_->parentResized(a, b);
        pump(1);
    } else if (op == "move") {
        if (!(in >> a >> b)) return false;
        pointerTo(a, b);
        pump(30);
    } else if (op == "press" || op == "release") {
        button(op == "press");
        pump(30);
    } else if (op == "click" || op == "dclick") {
        // The pointer moves first and pauses before any button event, so the editor sees the hover
        // before the press; a double click repeats the press-release pair with 30 ms pauses.
        if (!(in >> a >> b)) return false;
        pointerTo(a, b);
        pump(30);
        for (int i = 0; i < (op == "dclick" ? 2 : 1); ++i) {
            button(true);
            pump(30);
            button(false);
            pump(30);
        }
    } else if (op == "drag") {
        if (!(in >> a >> b >> c >> d)) return false;
        int steps = 10;
        in >> steps;
        // Keeps the division below away from zero. Positions are interpolated in integers: from x
        // 10 to 110 in 4 steps gives 35, 60, 85 and 110, so the last step lands exactly on the end
        // point.
        if (steps < 1) steps = 1;
        pointerTo(a, b);
        pump(30);
        button(true);
        pump(30);
        for (int i = 1; i <= steps; ++i) {
            pointerTo(a + (c - a) * i / steps, b + (d - b) * i / steps);
            pump(25);
        }
        button(false);
        pump(30);
    } else if (op == "key") {
        std::string name;
        if (!(in >> name)) return false;
        key(name);
        pump(30);
    } else if (op == "type") {
        std::string text;
        // Reads the rest of the line after the leading blanks, so inner spaces are kept. Each
        // character becomes one key press, with a space sent as the "space" keysym.
        std::getline(in >> std::ws, text);
        for (char ch : text) {
            key(ch == ' ' ? std::string("space") : std::string(1, ch));
            pump(10);
        }
        pump(30);
    } else if (op == "shot") {
        std::string file;
        if (!(in >> file)) return false;
        std::vector<uint8_t> rgb;
        int w = 0;
        int h = 0;
        std::string error;
        // A failed capture or PNG write is reported but does not stop the script.
        if (!grab(rgb, w, h) || !writePng(file, w, h, rgb, error)) {
            report("error screenshot failed " + error);
            return true;
        }
        report("shot " + file + " " + std::to_string(w) + " " + std::to_string(h));
    } else if (op == "pixel") {
        if (!(in >> a >> b)) return false;
        std::vector<uint8_t> rgb;
        int w = 0;
        int h = 0;
        if (!grab(rgb, w, h) || a < 0 || b < 0 || a >= w || b >= h) {
            report("error no pixel");
            return true;
        }
        const uint8_t* p = &rgb[(static_cast<size_t>(b) * static_cast<size_t>(w) + static_cast<size_t>(a)) * 3];
        report("pixel " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(p[0]) + " " +
               std::to_string(p[1]) + " " + std::to_string(p[2]));
    } else if (op == "size") {
        int w = 0;
        int h = 0;
        // The editor's size is reported only when the plug-in answers; the parent line always
        // follows, taken from the host window's recorded size.
        if (plugin_->editorSize(w, h)) report("size " + std::to_string(w) + " " + std::to_string(h));
        report("parent " + std::to_string(width_) + " " + std::to_string(height_));
    } else if (op == "child") {
        // The embedded window's geometry inside the host window.
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (display_ && window_ && XQueryTree(display_, window_, &root, &parent, &children, &n) && n > 0) {
            int x = 0;
            int y = 0;
            unsigned w = 0;
            unsigned h = 0;
            unsigned border = 0;
            unsigned depth = 0;
            Window r = 0;
            // x and y are relative to the host window, the window the children were listed from.
            XGetGeometry(display_, children[n - 1], &r, &x, &y, &w, &h, &border, &depth);
            report("child " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                   std::to_string(h));
        } else {
            report("child none");
        }
        if (children) XFree(children);
    } else if (op == "xkill") {
        // What xkill and a window manager's force quit do: the X server closes the connection of
        // the client that created the embedded window. The host's own connection stays.
        const Window child = embeddedWindow();
        if (child) {
            // XKillClient with a window id closes the connection of the client that created that
            // window.
            XKillClient(display_, child);
            XSync(display_, False);
        }
        report(child ? "xkilled" : "xkill none");
    } else if (op == "param") {
        if (!(in >> a)) return false;
        double v = 0;
        // Nothing is reported when the plug-in has no value for the id. A value is kept for
        // `waitparam ... last` and printed with %.6g, so 0.5 shows as "param 3 0.5".
        if (plugin_->paramValue(static_cast<uint32_t>(a), v)) {
            lastParam_[static_cast<uint32_t>(a)] = v;
            char line[64];
            std::snprintf(line, sizeof line, "param %d %.6g", a, v);
            report(line);
        }
    } else if (op == "drawn") {
        // Serves the plug-in until its editor has drawn a frame (the window's centre is no longer
        // the host window's black), so that a script's first click meets a panel that has
        // registered its controls, however slow the machine is.
        a = 15000;
        in >> a;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(a);
        bool drawn = false;
        while (!drawn && std::chrono::steady_clock::now() < end) {
            pump(50);
            std::vector<uint8_t> rgb;
            int w = 0;
            int h = 0;
            if (!grab(rgb, w, h) || w <= 0 || h <= 0) continue;
            const uint8_t* p =
                &rgb[(static_cast<size_t>(h / 2) * static_cast<size_t>(w) + static_cast<size_t>(w / 2)) * 3];
            drawn = p[0] != 0 || p[1] != 0 || p[2] != 0;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        report(drawn ? "drawn " + std::to_string(took) : std::string("drawn timeout"));
    } else if (op == "mark") {
        if (!(in >> a >> b >> c >> d)) return false;
        markX_ = a;
        markY_ = b;
        markW_ = c;
        markH_ = d;
        // The rectangle is stored even when it cannot be read; `marked_` is then empty and a later
        // `changed` reports a timeout without waiting.
        marked_ = region(a, b, c, d);
        report(marked_.empty() ? std::string("error mark outside the window") : "marked");
    } else if (op == "changed") {
        // Serves the plug-in until the marked rectangle shows something else: the editor has
        // drawn the result of what the script did since `mark` (and so registered its new
        // controls), however slow the machine is.
        a = 15000;
        in >> a;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(a);
        bool changed = false;
        while (!changed && !marked_.empty() && std::chrono::steady_clock::now() < end) {
            pump(20);
            const std::vector<uint8_t> now = region(markX_, markY_, markW_, markH_);
            // An unreadable capture, such as after the window shrank, never counts as a change.
            changed = !now.empty() && now != marked_;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        report(changed ? "changed " + std::to_string(took) : std::string("changed timeout"));
    } else if (op == "waitparam") {
        // Serves the plug-in until a parameter's plain value stands in the relation asked for to
        // a number or to the value the last `param ID` reported.
        std::string relation;
        std::string reference;
        if (!(in >> a >> relation >> reference)) return false;
        // Checked here because compare treats any unknown op as "!=".
        if (relation != "<" && relation != ">" && relation != "=" && relation != "!=") return false;
        const auto id = static_cast<uint32_t>(a);
        double target = 0.0;
        if (reference == "last") {
            // "last" needs an earlier `param` for the same id; otherwise the command is malformed.
            if (!lastParam_.count(id)) return false;
            target = lastParam_[id];
        } else {
            char* endOfNumber = nullptr;
            target = std::strtod(reference.c_str(), &endOfNumber);
            // The whole word must be a number, so "0.5x" is rejected.
            if (!endOfNumber || *endOfNumber != 0) return false;
        }
        b = 15000;
        in >> b;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(b);
        double v = 0.0;
        bool met = false;
        // The condition is checked before the first pump, so a value that already meets it reports
        // at once. A failed read counts as not met, and the loop pumps in 10 ms slices until the
        // timeout.
        while (!(met = plugin_->paramValue(id, v) && compare(v, relation, target)) &&
               std::chrono::steady_clock::now() < end)
            pump(10);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        report("waitparam " + std::to_string(a) + (met ? " " + std::to_string(took) : std::string(" timeout")));
    } else if (op == "waitend") {
        // Serves the plug-in until the host has received N gesture ends for a parameter in all:
        // a drag's last value has arrived.
        if (!(in >> a >> b)) return false;
        c = 15000;
        in >> c;
        const auto id = static_cast<uint32_t>(a);
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(c);
        auto ends = [&] {
            std::lock_guard<std::mutex> lock(gestureMutex_);
            // Counts are never reset, so N counts every end received since start: after two drags
            // on parameter 7, "waitend 7 2" is met.
            return gestureEnds_.count(id) ? gestureEnds_[id] : 0;
        };
        while (ends() < b && std::chrono::steady_clock::now() < end) pump(10);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        report("waitend " + std::to_string(a) + (ends() >= b ? " " + std::to_string(took) : std::string(" timeout")));
    } else if (op == "waitfile") {
        // Serves the plug-in until the file exists, so that a test can make its move while the
        // host is in a known state and tell the host when it is done.
        std::string file;
        if (!(in >> file)) return false;
        a = 30000;
        in >> a;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a);
        // The error_code form keeps exists from throwing on a path it cannot check; such a path
        // counts as missing.
        std::error_code ec;
        while (!std::filesystem::exists(file, ec) && std::chrono::steady_clock::now() < end) pump(5);
        report("waitfile " + file + (std::filesystem::exists(file, ec) ? " found" : " timeout"));
    } else if (op == "close") {
        plugin_->close();
        pump(1);
        report("closed");
    } else if (op == "open") {
        openEditor();
        pump(1);
    } else if (op == "cycle") {
        in >> a;
        // Each round opens the editor, serves it for 20 ms and closes it, so the editor is closed
        // afterwards. The first open failure is reported and ends the rounds, and the line still
        // says the count that was asked for.
        for (int i = 0; i < a; ++i) {
            std::string error;
            if (!plugin_->open(parentId_ ? parentId_ : window_, error)) {
                report("error " + error);
                break;
            }
            pump(20);
            plugin_->close();
        }
        report("cycled " + std::to_string(a));
    } else if (op == "stats") {
        // Thread, descriptor and socket counts and resident memory, for comparing before and after
        // `cycle` or `xkill`.
        report("stats threads " + std::to_string(countEntries("/proc/self/task")) + " fds " +
               std::to_string(countEntries("/proc/self/fd")) + " sockets " + std::to_string(socketCount()) +
               " rss_kb " + std::to_string(residentKb()));
    } else {
        return false;
    }
    return true;
}

int GuiSession::run(int argc, char** argv) {
    std::string error;
    // Exit codes: 0 for help and success, 2 for a usage error or bad command, 1 when the plug-in,
    // display or window cannot be set up.
    if (!parse(argc, argv, error)) {
        if (error == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "pelmor-host gui: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    // Only a path longer than 5 characters ending in ".clap" is loaded as CLAP; every other path
    // goes to the VST3 loader.
    const bool isClap = pluginPath_.size() > 5 && pluginPath_.compare(pluginPath_.size() - 5, 5, ".clap") == 0;
    plugin_ = isClap ? loadGuiClap(pluginPath_, *this, error) : loadGuiVst3(pluginPath_, *this, error);
    if (!plugin_) {
        std::fprintf(stderr, "pelmor-host gui: %s\n", error.c_str());
        return 1;
    }
    // The scale is passed before the editor's size is asked for and before the editor is opened.
    if (scale_ > 0.0) plugin_->setScale(scale_);
    int w = width_;
    int h = height_;
    // A --size wins. Without it the editor's own size is used, and 960x600 when the editor gives
    // none or a size below 1.
    if (w < 1 || h < 1) {
        if (!plugin_->editorSize(w, h) || w < 1 || h < 1) {
            w = 960;
            h = 600;
        }
    }
    XSetErrorHandler(hostXError);
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        // Without a display the editor can still be asked to embed into a given id: it must
        // stay quiet.
        if (!parentId_) {
            std::fprintf(stderr, "pelmor-host gui: cannot open the X display\n");
            return 1;
        }
        // With --parent-id and no display, the editor is still opened on that id; no host window
        // exists, so grabs and input commands do nothing.
        report("no display");
    } else if (!parentId_ && !createWindow(w, h)) {
        std::fprintf(stderr, "pelmor-host gui: cannot create the host window\n");
        return 1;
    }
    report(std::string("format ") + plugin_->formatName() + " window " + std::to_string(w) + " " + std::to_string(h));
    openEditor();
    pump(1);
    // The first malformed command stops the run without closing the editor here; the destructor
    // releases the plug-in.
    for (const std::string& c : commands_) {
        if (!command(c)) {
            std::fprintf(stderr, "pelmor-host gui: bad command '%s'\n", c.c_str());
            return 2;
        }
    }
    // Closing, one pump and then releasing the plug-in happen before "done", so a reader of stdout
    // sees "done" only after teardown.
    plugin_->close();
    pump(1);
    plugin_.reset();
    report("done");
    return 0;
}

}  // namespace

// Entry for the gui subcommand; the session's destructor releases the plug-in, host window and
// display on every return path.
int runGui(int argc, char** argv) {
    GuiSession session;
    return session.run(argc, argv);
}

}  // namespace phost::gui
