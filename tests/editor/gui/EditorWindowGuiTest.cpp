// The editor window on a real X server (Xvfb, software GL), with a fake plug-in: embedding,
// drawing, following the parent, the resize handle, and the quiet failures.

// Google Test first: Xlib defines macros (None, Bool) that its headers use as names.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "FakeEditorLink.h"
#include "PelmorUI.h"
#include "XErrorTrap.h"
#include "XvfbSession.h"

// Xlib last: its macros (None, Bool, Status) would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

struct Rgb {
    int r, g, b;
};
// The clear colour (0.055, 0.047, 0.075) in 8 bits.
constexpr Rgb kClear = {14, 12, 19};

bool near(const Rgb& a, const Rgb& b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A top-level window of the test's own, standing in for the host's.
class HostWindow {
public:
    HostWindow(int width, int height, int x = 0) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XSetWindowAttributes a{};
        a.background_pixel = BlackPixel(display_, DefaultScreen(display_));
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel, &a);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~HostWindow() {
        if (!display_) return;
        if (window_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ && window_; }
    void* parent() const { return reinterpret_cast<void*>(window_); }
    Display* display() const { return display_; }

    void resize(int width, int height) {
        XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(display_, False);
    }
    void destroy() {
        XDestroyWindow(display_, window_);
        XSync(display_, False);
        window_ = 0;
    }
    // The embedded window (the last child of `of`, by default the host window), 0 when none.
    Window child(Window of = 0) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(display_, of ? of : window_, &root, &parent, &children, &n) && n > 0) found = children[n - 1];
        if (children) XFree(children);
        return found;
    }
    // A window's place and size inside its parent.
    bool geometry(Window w, int& x, int& y, unsigned& width, unsigned& height) {
        Window root = 0;
        unsigned border = 0;
        unsigned depth = 0;
        return w && XGetGeometry(display_, w, &root, &x, &y, &width, &height, &border, &depth) != 0;
    }
    // The embedded window's size, or false while there is none.
    bool childSize(unsigned& width, unsigned& height) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        bool found = false;
        if (XQueryTree(display_, window_, &root, &parent, &children, &n) && n > 0) {
            int x = 0;
            int y = 0;
            unsigned border = 0;
            unsigned depth = 0;
            found = XGetGeometry(display_, children[n - 1], &root, &x, &y, &width, &height, &border, &depth) != 0;
        }
        if (children) XFree(children);
        return found;
    }
    Rgb pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return {-1, -1, -1};
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
    }
    void pointer(int x, int y) {
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    void button(bool down) {
        XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(guitest::startXvfb()) << "Xvfb could not be started"; }

    // Opens the editor in `host` and waits for it to draw a few frames.
    void openAndDraw(PelmorUI& ui, HostWindow& host, int width, int height) {
        ui.Open(host.parent(), width, height, &link_);
        ASSERT_TRUE(waitFor([&] { return ui.framesDrawn() > 3; }))
            << "no frames drawn; set-up " << static_cast<int>(ui.lastSetup()) << ", drawing ready "
            << ui.drawingReady();
    }

    guitest::FakeEditorLink link_;
};

TEST_F(EditorWindowTest, DrawsThePanelCentredOnTheClearColour) {
    HostWindow host(1200, 600);
    ASSERT_TRUE(host.ok());
    PelmorUI ui;
    openAndDraw(ui, host, 1200, 600);
    EXPECT_EQ(ui.lastSetup(), PelmorUI::SetupResult::Ok);
    EXPECT_TRUE(ui.drawingReady());
    // 1200 x 600 draws the 960 x 600 panel at scale 1 with 120 pixels of clear colour each side.
    EXPECT_TRUE(near(host.pixel(10, 300), kClear));
    EXPECT_TRUE(near(host.pixel(1190, 300), kClear));
    int notClear = 0;
    for (int x = 130; x < 1070; x += 47)
        for (int y = 10; y < 590; y += 53)
            if (!near(host.pixel(x, y), kClear)) ++notClear;
    EXPECT_GT(notClear, 0) << "nothing of the panel was drawn";
    ui.Close();
}

TEST_F(EditorWindowTest, FollowsTheParentAndStaysCentred16By10) {
    HostWindow host(960, 600);
    ASSERT_TRUE(host.ok());
    PelmorUI ui;
    openAndDraw(ui, host, 960, 600);
    unsigned w = 0;
    unsigned h = 0;
    ASSERT_TRUE(host.childSize(w, h));
    EXPECT_EQ(w, 960U);
    EXPECT_EQ(h, 600U);
    // Taller than 16:10: the panel (800 x 500) is centred vertically, 100 pixels above and below.
    host.resize(800, 700);
    ASSERT_TRUE(waitFor([&] { return host.childSize(w, h) && w == 800 && h == 700; }));
    const std::uint64_t frames = ui.framesDrawn();
    ASSERT_TRUE(waitFor([&] { return ui.framesDrawn() > frames + 5; }));
    EXPECT_TRUE(near(host.pixel(400, 50), kClear));
    EXPECT_TRUE(near(host.pixel(400, 650), kClear));
    EXPECT_FALSE(near(host.pixel(400, 110), kClear) && near(host.pixel(400, 350), kClear) &&
                 near(host.pixel(20, 590), kClear))
        << "the panel is not where the centred transform puts it";
    ui.Close();
}

TEST_F(EditorWindowTest, ResizeHandleAsksForTheDraggedSize) {
    HostWindow host(960, 600);
    ASSERT_TRUE(host.ok());
    PelmorUI ui;
    openAndDraw(ui, host, 960, 600);
    // The grip's hit area is (934, 574, 26, 26) in design units; at scale 1 those are pixels.
    host.pointer(947, 587);
    host.button(true);
    for (int dx = 16; dx <= 96; dx += 16) host.pointer(947 + dx, 587);
    host.button(false);
    ASSERT_TRUE(waitFor([&] { return link_.lastWidth.load() == 1056; }, 3000)) << link_.lastWidth.load();
    EXPECT_EQ(link_.lastHeight.load(), 660);
    ui.Close();
}

TEST_F(EditorWindowTest, OpenAndCloseFiftyTimesLeavesNothingBehind) {
    HostWindow host(960, 600);
    ASSERT_TRUE(host.ok());
    {
        // The first open loads GL libraries that stay; count after it.
        PelmorUI warm;
        openAndDraw(warm, host, 960, 600);
        warm.Close();
    }
    const int threads = countEntries("/proc/self/task");
    const int fds = countEntries("/proc/self/fd");
    for (int i = 0; i < 50; ++i) {
        PelmorUI ui;
        ui.Open(host.parent(), 960, 600, &link_);
        ASSERT_TRUE(waitFor([&] { return ui.lastSetup() != PelmorUI::SetupResult::Pending; })) << "open " << i;
        ui.Close();
    }
    EXPECT_EQ(PelmorUI::stats().liveThreads, 0);
    EXPECT_EQ(PelmorUI::stats().liveViews, 0);
    EXPECT_EQ(pmui::XErrorTrap::registeredCount(), 0);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

TEST_F(EditorWindowTest, TwoEditorsRunTheirOwnThreads) {
    // Side by side: a window that is fully covered is not redrawn.
    HostWindow a(960, 600);
    HostWindow b(960, 600, 1000);
    ASSERT_TRUE(a.ok() && b.ok());
    PelmorUI first;
    PelmorUI second;
    openAndDraw(first, a, 960, 600);
    openAndDraw(second, b, 960, 600);
    EXPECT_EQ(PelmorUI::stats().liveThreads, 2);
    first.Close();
    EXPECT_TRUE(second.isRunning());
    const std::uint64_t frames = second.framesDrawn();
    EXPECT_TRUE(waitFor([&] { return second.framesDrawn() > frames + 3; }));
    second.Close();
}

TEST_F(EditorWindowTest, OpenWhileRunningKeepsTheOneThread) {
    HostWindow host(960, 600);
    ASSERT_TRUE(host.ok());
    PelmorUI ui;
    openAndDraw(ui, host, 960, 600);
    ui.Open(host.parent(), 960, 600, &link_);
    EXPECT_EQ(PelmorUI::stats().liveThreads, 1);
    ui.Close();
    ui.Close();  // a second close does nothing
    EXPECT_EQ(PelmorUI::stats().liveThreads, 0);
}

struct QuietCase {
    const char* what;
    std::function<void(PelmorUI&, guitest::FakeEditorLink&)> open;
    PelmorUI::SetupResult expected;
};

TEST_F(EditorWindowTest, FailuresEndTheEditorQuietly) {
    const QuietCase cases[] = {
        {"a parent id that does not exist",
         [](PelmorUI& ui, guitest::FakeEditorLink& link) {
             ui.Open(reinterpret_cast<void*>(0x7ffffffUL), 960, 600, &link);
         },
         PelmorUI::SetupResult::BadParent},
        {"no display",
         [](PelmorUI& ui, guitest::FakeEditorLink& link) {
             const std::string saved = guitest::displayName();
             unsetenv("DISPLAY");
             ui.Open(nullptr, 960, 600, &link);
             waitFor([&] { return !ui.isRunning(); });
             setenv("DISPLAY", saved.c_str(), 1);
         },
         PelmorUI::SetupResult::NoDisplay},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.what);
        PelmorUI ui;
        c.open(ui, link_);
        ASSERT_TRUE(waitFor([&] { return !ui.isRunning(); }));
        EXPECT_EQ(ui.lastSetup(), c.expected);
        EXPECT_EQ(ui.framesDrawn(), 0U);
        ui.Close();
        EXPECT_EQ(PelmorUI::stats().liveThreads, 0);
    }
}

// However large the parent, the editor's window takes its size but the GL surface inside stops
// at the largest editor size (3072 x 1920), centred, the clear colour around it; shrunk back, the
// surface follows.
TEST_F(EditorWindowTest, TheSurfaceStopsAtTheLargestEditorSize) {
    HostWindow host(960, 600);
    ASSERT_TRUE(host.ok());
    PelmorUI ui;
    openAndDraw(ui, host, 960, 600);
    struct SizeCase {
        int w, h;
        int x, y, surfaceW, surfaceH;
    };
    const SizeCase cases[] = {
        {10000, 10000, 3464, 4040, 3072, 1920},
        {4000, 1000, 464, 0, 3072, 1000},
        {3072, 1920, 0, 0, 3072, 1920},
        {960, 600, 0, 0, 960, 600},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        host.resize(c.w, c.h);
        int x = -1;
        int y = -1;
        unsigned w = 0;
        unsigned h = 0;
        EXPECT_TRUE(waitFor([&] {
            return host.childSize(w, h) && static_cast<int>(w) == c.w && static_cast<int>(h) == c.h;
        })) << "the editor's window does not take the parent's size: "
            << w << "x" << h;
        const Window holder = host.child();
        EXPECT_TRUE(waitFor([&] {
            return host.geometry(host.child(holder), x, y, w, h) && x == c.x && y == c.y &&
                   static_cast<int>(w) == c.surfaceW && static_cast<int>(h) == c.surfaceH;
        })) << "surface at "
            << x << "," << y << " " << w << "x" << h;
        // A surface entirely off the 2400 x 1600 screen is not exposed, so not drawn.
        if (c.x >= 2400 || c.y >= 1600) continue;
        const std::uint64_t frames = ui.framesDrawn();
        EXPECT_TRUE(waitFor([&] { return ui.framesDrawn() > frames + 2; })) << "no frames after the resize";
    }
    // Left of a surface that stops short of a 4000-pixel-wide parent: the clear colour.
    host.resize(4000, 1000);
    ASSERT_TRUE(waitFor([&] {
        int x = 0;
        int y = 0;
        unsigned w = 0;
        unsigned h = 0;
        return host.geometry(host.child(host.child()), x, y, w, h) && x == 464;
    }));
    EXPECT_TRUE(waitFor([&] { return near(host.pixel(200, 500), kClear); })) << "not the clear colour";
    ui.Close();
}

// A window manager's force quit (xkill) closes the editor's connection to the X server. Only the
// editor ends: this process (the host) lives on, and the editor opens and draws again.
TEST_F(EditorWindowTest, ForceClosedConnectionEndsOnlyTheEditor) {
    HostWindow host(960, 600);
    ASSERT_TRUE(host.ok());
    PelmorUI ui;
    openAndDraw(ui, host, 960, 600);
    const Window editor = host.child();
    ASSERT_NE(editor, 0U);
    XKillClient(host.display(), editor);
    XSync(host.display(), False);
    EXPECT_TRUE(waitFor([&] { return !ui.isRunning(); }, 5000)) << "the render thread goes on";
    ui.Close();
    EXPECT_EQ(PelmorUI::stats().liveThreads, 0);
    EXPECT_EQ(PelmorUI::stats().liveViews, 0);
    EXPECT_EQ(pmui::XErrorTrap::registeredCount(), 0);
    openAndDraw(ui, host, 960, 600);
    EXPECT_EQ(ui.lastSetup(), PelmorUI::SetupResult::Ok);
    ui.Close();
}

// On a display without GLX the editor cannot draw its panel: Open says it did not open, and the
// editor's window says why in plain X text on the clear colour until it is closed.
TEST_F(EditorWindowTest, WithoutOpenGlTheWindowSaysSo) {
    guitest::ExtraXvfb noGl({"-extension", "GLX"});
    ASSERT_TRUE(noGl.ready());
    const std::string saved = guitest::displayName();
    setenv("DISPLAY", noGl.name().c_str(), 1);
    {
        HostWindow host(960, 600);
        ASSERT_TRUE(host.ok());
        PelmorUI ui;
        EXPECT_FALSE(ui.Open(host.parent(), 960, 600, &link_));
        EXPECT_EQ(ui.lastSetup(), PelmorUI::SetupResult::NoGl);
        EXPECT_TRUE(ui.isRunning()) << "the message needs the thread";
        unsigned w = 0;
        unsigned h = 0;
        EXPECT_TRUE(waitFor([&] { return host.childSize(w, h) && w == 960 && h == 600; }));
        // The text: light pixels on the clear colour, in the middle rows.
        int light = 0;
        EXPECT_TRUE(waitFor([&] {
            light = 0;
            for (int y = 270; y < 330; ++y) {
                XImage* row =
                    XGetImage(host.display(), DefaultRootWindow(host.display()), 0, y, 960, 1, AllPlanes, ZPixmap);
                if (!row) continue;
                for (int x = 0; x < 960; ++x)
                    if ((XGetPixel(row, x, 0) & 0xFF) > 0xC0) ++light;
                XDestroyImage(row);
            }
            return light > 200;
        })) << light
            << " light pixels";
        EXPECT_TRUE(near(host.pixel(20, 20), kClear));
        EXPECT_EQ(ui.framesDrawn(), 0U);
        // It follows the parent like the panel does.
        host.resize(1200, 700);
        EXPECT_TRUE(waitFor([&] { return host.childSize(w, h) && w == 1200 && h == 700; }));
        ui.Close();
        EXPECT_FALSE(ui.isRunning());
        EXPECT_EQ(PelmorUI::stats().liveThreads, 0);
        EXPECT_EQ(PelmorUI::stats().liveViews, 0);
        EXPECT_EQ(host.child(), 0U) << "the editor's window is gone";
    }
    setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(EditorWindowTest, ParentDestroyedWhileOpenEndsTheThreadQuietly) {
    HostWindow host(960, 600);
    ASSERT_TRUE(host.ok());
    PelmorUI ui;
    openAndDraw(ui, host, 960, 600);
    host.destroy();
    EXPECT_TRUE(waitFor([&] { return !ui.isRunning(); }, 5000));
    ui.Close();
    EXPECT_EQ(PelmorUI::stats().liveViews, 0);
}

}  // namespace
