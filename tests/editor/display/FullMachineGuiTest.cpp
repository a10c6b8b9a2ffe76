// A track that finds every place of the shared machine taken, in its real editor: pelmor-host gui
// opens the built plug-in under a private Xvfb while this program holds all 64 places of a private
// segment with live clients. The machine band's title line on screen is compared with the same
// line as the panel's own drawing code paints it for each state: first it must say that the
// machine is full, then, once the test frees a place, that the track is on the rail.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PelmorSHM.h"
#include "Registry.h"
#include "pmui/PanelState.h"

// After the panel's headers: Xlib defines None, a name the panel uses.
#include "GlPanel.h"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using Band = std::vector<unsigned char>;  // rows of the title line, RGB, top row first

// The machine band's title line ("The machine  global — N instances on the rail · ..."): below the
// band's top stripe, above the character row.
constexpr int kTitleTop = 57;
constexpr int kTitleBottom = 80;
constexpr int kWidth = displaytest::GlPanel::kW;

// The title line as the panel paints it for a track on a machine of 64 instances: waiting for a
// place, on the rail, and what the title said before it knew of a full machine (a track
// that is on no machine with nobody counted).
struct Titles {
    Band full;
    Band joined;
    Band unaware;
};

Titles renderTitles(std::string& failure) {
    Titles t;
    displaytest::GlPanel panel;
    if (!panel.ready()) {
        failure = std::string("no GL panel: ") + panel.failedStage() + " failed";
        return t;
    }
    pmui::PanelState s;
    s.instanceCount = pelmor::kRegistrySlots;
    s.machineFull = true;
    panel.render(s);
    t.full = panel.rows(kTitleTop, kTitleBottom);
    s.machineFull = false;
    panel.render(s);
    t.joined = panel.rows(kTitleTop, kTitleBottom);
    s.instanceCount = 0;
    panel.render(s);
    t.unaware = panel.rows(kTitleTop, kTitleBottom);
    return t;
}

// Pixels of `a` that differ from `b` by more than anti-aliasing does in some channel.
int pixelsOff(const Band& a, const Band& b) {
    if (a.size() != b.size()) return static_cast<int>(std::max(a.size(), b.size()) / 3);
    int off = 0;
    for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
        bool differs = false;
        for (std::size_t c = 0; c < 3; ++c) differs = differs || std::abs(a[i + c] - b[i + c]) > 40;
        off += differs ? 1 : 0;
    }
    return off;
}

// Every place of the machine, taken by live clients of this process whose heartbeats stay fresh
// (a place whose heartbeat grows old is reaped by the next instance that tries to join).
class MachineHolders {
public:
    explicit MachineHolders(const std::string& name) {
        for (int i = 0; i < pelmor::kRegistrySlots; ++i) {
            clients_.push_back(std::make_unique<pelmor::PelmorSHM>(name));
            if (!clients_.back()->open()) return;
        }
        full_ = true;
        beat_ = std::thread([this] {
            while (!stop_.load()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (auto& c : clients_) c->writeHeartbeat();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    ~MachineHolders() {
        stop_.store(true);
        if (beat_.joinable()) beat_.join();
        for (auto& c : clients_) c->close();
    }
    MachineHolders(const MachineHolders&) = delete;
    MachineHolders& operator=(const MachineHolders&) = delete;

    bool full() const { return full_; }
    // Gives up the place `slot`.
    void free(int slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_[static_cast<std::size_t>(slot)]->close();
    }
    // The process holding `slot` as the segment says, 0 when it is not live.
    int holderOf(int slot) const {
        const pelmor::PelmorRegistry* reg = clients_.front()->registry();
        if (reg == nullptr) return 0;
        const pelmor::Slot& s = reg->slots[slot];
        return pelmor::atomicLoad(s.state) == pelmor::kSlotLive ? pelmor::atomicLoad(s.pid) : 0;
    }

private:
    std::vector<std::unique_ptr<pelmor::PelmorSHM>> clients_;
    bool full_ = false;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread beat_;
};

// The title line of the host window as it is on screen; the host puts its window at the origin
// of the root window, and nothing else is on the display.
class Screen {
public:
    explicit Screen(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
    ~Screen() {
        if (x_) XCloseDisplay(x_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool ready() const { return x_ != nullptr; }
    Band titleLine() const {
        Band out;
        XImage* image =
            XGetImage(x_, DefaultRootWindow(x_), 0, kTitleTop, kWidth, kTitleBottom - kTitleTop, AllPlanes, ZPixmap);
        if (!image) return out;
        auto channel = [](unsigned long pixel, unsigned long mask) {
            if (mask == 0) return 0;
            int shift = 0;
            while (((mask >> shift) & 1U) == 0) ++shift;
            return static_cast<int>(((pixel & mask) >> shift) * 255 / (mask >> shift));
        };
        for (int y = 0; y < kTitleBottom - kTitleTop; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.push_back(static_cast<unsigned char>(channel(p, image->red_mask)));
                out.push_back(static_cast<unsigned char>(channel(p, image->green_mask)));
                out.push_back(static_cast<unsigned char>(channel(p, image->blue_mask)));
            }
        }
        XDestroyImage(image);
        return out;
    }

private:
    Display* x_;
};

// A command run on a thread of its own until `finish` (or the end of the scope) creates the file
// its script waits for; its output is kept.
class Background {
public:
    Background(const std::string& command, fs::path done) : done_(std::move(done)) {
        thread_ = std::thread([this, command] {
            if (FILE* p = popen(command.c_str(), "r")) {
                char buf[4096];
                std::size_t n = 0;
                while ((n = fread(buf, 1, sizeof buf, p)) > 0) out_.append(buf, n);
                pclose(p);
            }
        });
    }
    ~Background() { finish(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Ends the command and returns what it printed.
    const std::string& finish() {
        if (thread_.joinable()) {
            std::ofstream{done_};
            thread_.join();
        }
        return out_;
    }

private:
    fs::path done_;
    std::string out_;
    std::thread thread_;
};

struct Format {
    const char* name;
    const char* path;
};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class FullMachineGui : public ::testing::TestWithParam<Format> {
protected:
    static void SetUpTestSuite() {
        titles_ = new Titles(renderTitles(titleFailure_));
        display_ = new displaytest::PrivateDisplay;
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
        delete titles_;
        titles_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(titleFailure_.empty()) << titleFailure_;
        ASSERT_TRUE(display_->ready()) << "Xvfb did not start";
        static int serial = 0;
        registry_ = "pelmor-fullgui-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        config_ = fs::temp_directory_path() / registry_;
        fs::create_directories(config_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(fs::path("/dev/shm") / registry_, ec);
        fs::remove_all(config_, ec);
    }

    // pelmor-host gui with the editor open, until the test creates `done`.
    std::string hostCommand(const fs::path& done) const {
        return "env DISPLAY=" + display_->name() + " PELMOR_REGISTRY_NAME=" + registry_ +
               " XDG_CONFIG_HOME=" + config_.string() + " XDG_CACHE_HOME=" + config_.string() +
               " LIBGL_ALWAYS_SOFTWARE=1 timeout -k 5 300 " + PELMOR_HOST_BIN + " gui " + GetParam().path +
               " --size 960x600 -- 'waitfile " + done.string() + " 280000' 2>&1";
    }

    // Waits until the title line on screen is `want` rather than `other`, at most `seconds`;
    // describes what it showed last otherwise. `tookMs` receives how long it waited.
    static ::testing::AssertionResult titleBecomes(const Screen& screen, const Band& want, const Band& other,
                                                   double seconds, long* tookMs = nullptr) {
        // The two texts differ in this many pixels; the screen may differ from the panel's own
        // painting in a few, never in a tenth of them.
        const int slack = pixelsOff(want, other) / 10;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        int offWant = 0;
        int offOther = 0;
        int offUnaware = 0;
        while (true) {
            const Band shown = screen.titleLine();
            offWant = pixelsOff(shown, want);
            offOther = pixelsOff(shown, other);
            offUnaware = pixelsOff(shown, titles_->unaware);
            if (offWant <= slack && offOther > slack) {
                if (tookMs)
                    *tookMs = static_cast<long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count());
                return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ::testing::AssertionFailure()
               << "the title line differs in " << offWant << " pixels from the expected one (at most " << slack
               << " allowed), in " << offOther << " from the other state's and in " << offUnaware
               << " from \"0 instances on the rail · load another...\"";
    }

    static Titles* titles_;
    static std::string titleFailure_;
    static displaytest::PrivateDisplay* display_;
    std::string registry_;
    fs::path config_;
};
Titles* FullMachineGui::titles_ = nullptr;
std::string FullMachineGui::titleFailure_;
displaytest::PrivateDisplay* FullMachineGui::display_ = nullptr;

// The editor of a track that found the machine full says so, and the log says so once; when a
// place frees, the track takes it and the editor shows it on the rail.
TEST_P(FullMachineGui, EditorSaysTheMachineIsFullUntilAPlaceFrees) {
    ASSERT_GT(pixelsOff(titles_->full, titles_->joined), 200) << "the two titles must tell apart";
    Screen screen(display_->name());
    ASSERT_TRUE(screen.ready());
    constexpr int kFreed = 17;
    int joinedBy = 0;
    long joinedAfterMs = -1;
    std::string out;
    {
        MachineHolders holders(registry_);
        ASSERT_TRUE(holders.full()) << "the test could not take every place";
        const fs::path done = config_ / "done";
        Background host(hostCommand(done), done);

        EXPECT_TRUE(titleBecomes(screen, titles_->full, titles_->joined, 90)) << "while every place is taken";
        for (int i = 0; i < pelmor::kRegistrySlots; ++i)
            ASSERT_EQ(holders.holderOf(i), getpid()) << "place " << i << " was taken from the test";

        holders.free(kFreed);
        EXPECT_TRUE(titleBecomes(screen, titles_->joined, titles_->full, 60, &joinedAfterMs))
            << "after place " << kFreed << " freed";
        joinedBy = holders.holderOf(kFreed);
        out = host.finish();
    }
    RecordProperty("joinedAfterMs", static_cast<int>(joinedAfterMs));
    EXPECT_NE(joinedBy, 0) << "nobody took the freed place";
    EXPECT_NE(joinedBy, getpid()) << "the freed place went back to the test";
    int opened = 0;
    int ended = 0;
    int fullLines = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        opened += line == "opened";
        ended += line == "done";
        fullLines += line.rfind("Pelmor: ", 0) == 0 && line.find(" is full") != std::string::npos;
    }
    EXPECT_EQ(opened, 1) << out;
    EXPECT_EQ(ended, 1) << out;
    EXPECT_EQ(fullLines, 1) << "said once, not at every retry\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Formats, FullMachineGui,
                         ::testing::Values(Format{"vst3", PELMOR_VST3_BUNDLE}, Format{"clap", PELMOR_CLAP_FILE}),
                         [](const ::testing::TestParamInfo<Format>& p) { return std::string(p.param.name); });

}  // namespace
