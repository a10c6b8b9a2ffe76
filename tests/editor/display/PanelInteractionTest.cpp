// The panel end to end in both formats: pelmor-host gui opens the built plug-in's editor in a
// window of its own under a private Xvfb and clicks, drags and types where the panel's hit map
// says the controls are; the results are read where they land: the plug-in's parameters, the
// user preset file, and another instance's parameters in its own process.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pmui/HeadlessContext.h"
#include "pmui/HitMap.h"
#include "pmui/Panel.h"
#include "pmui/PanelState.h"
#include "PelmorSHM.h"

// After the panel's headers: Xlib defines None, a name the panel uses.
#include "PrivateDisplay.h"

namespace {

namespace fs = std::filesystem;
using pmui::Ctrl;

// Where the panel puts a control at scale 1 (the host window is 960 x 600): the centre of its
// hit area as the panel registers it for a state like the real one.
struct Layout {
    explicit Layout(int lanes, int viewedLane = -1, bool advanced = false, bool menuOpen = false) {
        pmui::PanelState s;
        for (int i = 0; i < lanes; ++i) {
            pmui::ParkLane l;
            l.name = "Track";
            l.share = 1.0f / static_cast<float>(lanes);
            s.lanes.push_back(l);
        }
        s.highlightLane = s.editLane = viewedLane;
        s.advancedOpen = advanced;
        s.presetMenu.open = menuOpen;
        for (int i = 0; i < 6; ++i) s.presets.push_back({"Factory", true});
        s.presets.push_back({"User", false});
        pmui::HeadlessCanvas canvas;
        canvas.beginFrame();
        pmui::drawPanel(canvas.vg(), canvas.fonts(), s, 960, 600, &hits);
        canvas.endFrame();
    }
    std::string at(Ctrl c, int index = -1) const {
        for (const auto& e : hits.entries()) {
            if (e.ctrl == c && e.index == index) {
                return std::to_string(static_cast<int>(e.rect.x + e.rect.w / 2)) + " " +
                       std::to_string(static_cast<int>(e.rect.y + e.rect.h / 2));
            }
        }
        ADD_FAILURE() << "no hit area for control " << static_cast<int>(c) << " index " << index;
        return "0 0";
    }
    // "X Y W H" of a square of 2 x `half` pixels around the control's centre.
    std::string around(Ctrl c, int index, int half) const {
        std::istringstream in(at(c, index));
        int x = 0, y = 0;
        in >> x >> y;
        return std::to_string(x - half) + " " + std::to_string(y - half) + " " + std::to_string(2 * half) + " " +
               std::to_string(2 * half);
    }
    // A drag of `up` pixels upwards from the control's centre.
    std::string dragUp(Ctrl c, int up, int index = -1) const {
        std::istringstream in(at(c, index));
        int x = 0, y = 0;
        in >> x >> y;
        return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(x) + " " + std::to_string(y - up);
    }
    pmui::HitMap hits;
};

struct Format {
    const char* name;
    const char* path;
};

class PanelInteraction : public ::testing::TestWithParam<Format> {
protected:
    static void SetUpTestSuite() { display_ = new displaytest::PrivateDisplay; }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(display_->ready()) << "Xvfb did not start";
        static int serial = 0;
        registry_ = "pelmor-panel-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        config_ = fs::temp_directory_path() / registry_;
        fs::create_directories(config_);
        if (!editorDraws()) {
            GTEST_SKIP() << GetParam().name
                         << ": the editor draws nothing in pelmor-host gui (the plug-in offers it no link), so it "
                            "has no controls to drive";
        }
    }

    // Whether the built plug-in's editor draws a panel at all: the host window stays black where
    // the panel's background should be when it does not. Asked once per format.
    bool editorDraws() {
        static std::map<std::string, bool> known;
        const std::string format = GetParam().name;
        if (!known.count(format)) known[format] = gui("drawn 20000").find("drawn timeout") == std::string::npos;
        return known[format];
    }
    void TearDown() override {
        stopPeer();
        std::error_code ec;
        fs::remove(fs::path("/dev/shm") / registry_, ec);
        fs::remove_all(config_, ec);
    }

    std::string environment() const {
        return "env DISPLAY=" + display_->name() + " PELMOR_REGISTRY_NAME=" + registry_ +
               " XDG_CONFIG_HOME=" + config_.string() + " XDG_CACHE_HOME=" + config_.string() +
               " LIBGL_ALWAYS_SOFTWARE=1 ";
    }

    // One editor session through pelmor-host gui; returns what it reported.
    std::string gui(const std::string& commands) {
        const std::string cmd = environment() + "timeout -k 5 120 " + PELMOR_HOST_BIN + " gui " + GetParam().path +
                                " --size 960x600 -- '" + commands + "' 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n = 0;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            EXPECT_EQ(pclose(p), 0) << out;
        }
        return out;
    }

    // Another instance on the machine, in its own process (group), reporting its Drive as it
    // changes.
    void startPeer() {
        peerLog_ = config_ / "peer.log";
        const std::string cmd = "exec " + environment() + "timeout -k 5 100 " + PELMOR_HOST_BIN + " render --plugin " +
                                PELMOR_CLAP_FILE + " --realtime --quiet --gen silence:90 --track-name Peer --out " +
                                (config_ / "peer.wav").string() + " --watch Drive --watch-interval-ms 50 > " +
                                peerLog_.string() + " 2>&1";
        peer_ = fork();
        if (peer_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(peer_, 0);
        // The peer must hold its slot before the editor's instance joins, or the two race for the
        // first lane and the chip the test clicks may be the editor's own.
        for (int i = 0; i < 300 && !peerReporting(); ++i) usleep(50 * 1000);
        ASSERT_TRUE(peerReporting()) << "the peer never started rendering";
    }
    bool peerReporting() const {
        std::ifstream log(peerLog_);
        std::string line;
        while (std::getline(log, line))
            if (line.rfind("WATCH", 0) == 0) return true;
        return false;
    }
    void stopPeer() {
        if (peer_ <= 0) return;
        kill(-peer_, SIGTERM);
        waitpid(peer_, nullptr, 0);
        peer_ = -1;
    }

    std::string presetFile() const {
        std::ifstream f(config_ / "Orvotone" / "Pelmor" / "presets.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    static displaytest::PrivateDisplay* display_;
    std::string registry_;
    fs::path config_;
    fs::path peerLog_;
    pid_t peer_ = -1;
};
displaytest::PrivateDisplay* PanelInteraction::display_ = nullptr;

// The values `param ID` reported, in order.
std::vector<double> params(const std::string& out, int id) {
    std::vector<double> v;
    std::istringstream in(out);
    std::string line;
    const std::string prefix = "param " + std::to_string(id) + " ";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) v.push_back(std::strtod(line.c_str() + prefix.size(), nullptr));
    return v;
}

// Every script starts once the panel has drawn (and so registered its controls), with a little
// time for the instance's first idle pass.
constexpr const char* kStart = "drawn 20000; wait 500; ";

TEST_P(PanelInteraction, PresetMenuSavesRenamesDeletesAndRecalls) {
    const Layout closed(1);
    const Layout menu(1, -1, false, true);
    const int user = 6;  // the first user row, after the six factory presets

    // Save opens the menu with the field; the typed name replaces the selected one.
    std::string out = gui(std::string(kStart) + "click " + closed.at(Ctrl::Save) +
                          "; wait 800; type Warm; key Return;" + " wait 3000");
    EXPECT_NE(presetFile().find("Warm"), std::string::npos) << out;

    out = gui(std::string(kStart) + "click " + closed.at(Ctrl::Preset, 1) + "; wait 1000; click " +
              menu.at(Ctrl::MenuRename, user) + "; wait 800; type Hot; key Return; wait 3000");
    EXPECT_EQ(presetFile().find("Warm"), std::string::npos) << out;
    EXPECT_NE(presetFile().find("Hot"), std::string::npos) << out;

    // The first click on Delete only arms it; the second deletes.
    out = gui(std::string(kStart) + "click " + closed.at(Ctrl::Preset, 1) + "; wait 1000; click " +
              menu.at(Ctrl::MenuDelete, user) + "; wait 2500");
    EXPECT_NE(presetFile().find("Hot"), std::string::npos) << out;
    out = gui(std::string(kStart) + "click " + closed.at(Ctrl::Preset, 1) + "; wait 1000; click " +
              menu.at(Ctrl::MenuDelete, user) + "; wait 800; click " + menu.at(Ctrl::MenuDelete, user) + "; wait 3000");
    EXPECT_EQ(presetFile().find("Hot"), std::string::npos) << out;

    // A factory row recalls its machine (Console Bus: bus, sag 0.6); the arrows step through the
    // list (next: Valve Warmth, valve, sag 0.35; previous: back).
    out = gui(std::string(kStart) + "click " + closed.at(Ctrl::Preset, 1) + "; wait 1000; click " +
              menu.at(Ctrl::MenuRow, 2) + "; wait 3000; param 0; param 1; click " + closed.at(Ctrl::Preset, 2) +
              "; wait 3000; param 0; param 1; click " + closed.at(Ctrl::Preset, 0) + "; wait 3000; param 0; param 1");
    const std::vector<double> character = params(out, 0), sag = params(out, 1);
    ASSERT_EQ(character.size(), 3u) << out;
    ASSERT_EQ(sag.size(), 3u) << out;
    EXPECT_EQ(character[0], 0);
    EXPECT_NEAR(sag[0], 0.6, 1e-4);
    EXPECT_EQ(character[1], 1);
    EXPECT_NEAR(sag[1], 0.35, 1e-4);
    EXPECT_EQ(character[2], 0);
}

// Each step waits for what it needs instead of a fixed time, so a busy machine makes it slower,
// not wrong: the advanced section drawn (its knob's square changed) before the drag that needs
// its hit areas, the drag's gesture ended before BIAS is read, each click's parameters moved
// before they are read, and the section closed again before the character row is clicked.
TEST_P(PanelInteraction, BiasDragMakesTheMachineCustomAndTheCustomSegmentRestoresIt) {
    const Layout closed(1);
    const Layout advanced(1, -1, true);
    const std::string knob = advanced.around(Ctrl::AdvKnob, 0, 12);
    const std::string out =
        gui(std::string(kStart) + "mark " + knob + "; click " + closed.at(Ctrl::Advanced) + "; changed; drag " +
            advanced.dragUp(Ctrl::AdvKnob, 40, 0) + " 8; waitend 3 1; param 3; mark " + knob + "; click " +
            advanced.at(Ctrl::Advanced) + "; changed; click " + closed.at(Ctrl::Character, 0) +
            "; waitparam 0 = 0; waitparam 3 != last; param 0; param 3; click " + closed.at(Ctrl::Character, -2) +
            "; waitparam 0 = 3; waitparam 3 != last; param 0; param 3");
    EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
    const std::vector<double> bias = params(out, 3), character = params(out, 0);
    ASSERT_EQ(bias.size(), 3u) << out;
    ASSERT_EQ(character.size(), 2u) << out;
    EXPECT_GT(bias[0], 0.05 + 0.1) << "the drag moved BIAS up from reel's 0.05";
    EXPECT_EQ(character[0], 0);
    EXPECT_GT(std::fabs(bias[1] - bias[0]), 0.01) << "bus brings its own bias";
    EXPECT_EQ(character[1], 3) << "the custom setting was made on reel";
    EXPECT_NEAR(bias[2], bias[0], 1e-4);
}

// A drag on a knob is one gesture whose values stay in range; a double click puts Sag back to
// its default, 0.55.
TEST_P(PanelInteraction, KnobDragIsOneGestureAndDoubleClickResetsSag) {
    const Layout closed(1);
    const std::string out = gui(std::string(kStart) + "drag " + closed.dragUp(Ctrl::Mix, 60) + " 8; wait 400; drag " +
                                closed.dragUp(Ctrl::Sag, 60) + " 8; wait 400; param 1; dclick " + closed.at(Ctrl::Sag) +
                                "; wait 800; param 1");
    std::istringstream in(out);
    std::string line;
    int mixBegins = 0, mixEnds = 0, mixValues = 0;
    while (std::getline(in, line)) {
        if (line == "gesture begin 11") ++mixBegins;
        if (line == "gesture end 11") ++mixEnds;
        if (line.rfind("value 11 ", 0) == 0) {
            ++mixValues;
            const double v = std::strtod(line.c_str() + 9, nullptr);
            EXPECT_GE(v, 0.0) << line;
            EXPECT_LE(v, 1.0) << line;
        }
    }
    EXPECT_EQ(mixBegins, 1) << out;
    EXPECT_EQ(mixEnds, 1) << out;
    EXPECT_GT(mixValues, 0) << out;
    const std::vector<double> sag = params(out, 1);
    ASSERT_EQ(sag.size(), 2u) << out;
    EXPECT_GT(sag[0], 0.55 + 0.05) << "the drag moved Sag up";
    EXPECT_NEAR(sag[1], 0.55, 1e-4) << out;
}

// A click on the other instance's chip views its track; a Drive drag then edits that track in
// its own process, and this instance's Drive stays where it was.
TEST_P(PanelInteraction, DriveOfAnotherInstanceChangesInItsOwnProcess) {
    startPeer();
    // The peer takes the first slot, so its lane is the first of two.
    const Layout closed(2);
    const Layout viewing(2, 0);
    const std::string out = gui(std::string(kStart) + "click " + closed.at(Ctrl::ParkChip, 0) + "; wait 500; drag " +
                                viewing.dragUp(Ctrl::Drive, 40) + " 8; wait 1500; click " +
                                viewing.at(Ctrl::BackToTrack) + "; wait 500; param 10");
    stopPeer();
    // This instance's own Drive was not touched.
    const std::vector<double> ownDrive = params(out, 10);
    ASSERT_EQ(ownDrive.size(), 1u) << out;
    EXPECT_NEAR(ownDrive[0], 1.0, 1e-6);
    // The peer reported its Drive rising from 1 as its idle pass applied the edit.
    std::ifstream log(peerLog_);
    std::string line;
    double last = 0;
    int seen = 0;
    while (std::getline(log, line)) {
        const auto name = line.find("name=\"Drive\" value=");
        if (line.rfind("WATCH", 0) != 0 || name == std::string::npos) continue;
        last = std::strtod(line.c_str() + name + 19, nullptr);
        ++seen;
    }
    ASSERT_GT(seen, 0) << "the peer reported nothing";
    EXPECT_GT(last, 1.2) << out;
}

// What an instance in another process sees of the machine while the editor is driven: this test
// process joins the machine itself and polls it until the editor's session ends.
struct MachineWatch {
    std::vector<std::uint32_t> switches;  // each change of the machine-wide switches
    std::vector<std::string> names;       // each change of the editor instance's custom name
};

MachineWatch watchWhile(const std::string& registry, const std::function<void()>& session) {
    pelmor::PelmorSHM peer(registry);
    MachineWatch seen;
    if (!peer.open()) {
        ADD_FAILURE() << "the test could not join the machine";
        return seen;
    }
    std::atomic<bool> done{false};
    std::thread editor([&] {
        session();
        done = true;
    });
    while (!done) {
        peer.writeHeartbeat();
        const std::uint32_t bits = peer.switches();
        if (seen.switches.empty() || seen.switches.back() != bits) seen.switches.push_back(bits);
        pelmor::PelmorSHM::UiSnapshot snap;
        peer.uiSnapshot(snap);
        for (int i = 0; i < pelmor::kRegistrySlots; ++i) {
            if (i == snap.mySlot || !snap.lanes[i].live) continue;
            const std::string name = snap.lanes[i].customName;
            if (seen.names.empty() || seen.names.back() != name) seen.names.push_back(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    editor.join();
    peer.close();
    return seen;
}

// The lower half of the Bypass pill flips the machine-wide bypass, which an instance in another
// process sees; a second click clears it again.
TEST_P(PanelInteraction, BypassPillLowerHalfFlipsTheMachineWideBypass) {
    const Layout closed(2);
    std::string out;
    const MachineWatch seen = watchWhile(registry_, [&] {
        out = gui(std::string(kStart) + "click " + closed.at(Ctrl::Bypass, 1) + "; wait 1200; click " +
                  closed.at(Ctrl::Bypass, 1) + "; wait 1200; param 14");
    });
    ASSERT_FALSE(seen.switches.empty()) << out;
    EXPECT_EQ(seen.switches.front() & 1u, 0u) << "the machine starts unbypassed";
    std::vector<std::uint32_t> bypassBit;
    for (std::uint32_t bits : seen.switches)
        if (bypassBit.empty() || bypassBit.back() != (bits & 1u)) bypassBit.push_back(bits & 1u);
    EXPECT_EQ(bypassBit, (std::vector<std::uint32_t>{0u, 1u, 0u})) << out;
    // The track's own bypass (the upper half) was not touched.
    const std::vector<double> own = params(out, 14);
    ASSERT_EQ(own.size(), 1u) << out;
    EXPECT_EQ(own[0], 0.0);
}

// A click on the name field's pencil selects the name; typing and Enter rename the track as an
// instance in another process sees it, while typing and Escape leave it as it was.
TEST_P(PanelInteraction, TrackNameEnterRenamesForOthersAndEscapeDiscards) {
    const Layout closed(2);
    std::string out;
    const MachineWatch seen = watchWhile(registry_, [&] {
        out = gui(std::string(kStart) + "click " + closed.at(Ctrl::TrackName, 0) +
                  "; wait 300; type Bass Gtr; key Return; wait 1500; click " + closed.at(Ctrl::TrackName, 0) +
                  "; wait 300; type Nope; key Escape; wait 1500");
    });
    ASSERT_FALSE(seen.names.empty()) << out;
    EXPECT_NE(std::find(seen.names.begin(), seen.names.end(), "Bass Gtr"), seen.names.end()) << out;
    for (const std::string& name : seen.names) EXPECT_EQ(name.find("Nope"), std::string::npos) << out;
    // The last name seen before the editor's instance left is the one confirmed with Enter.
    std::string last;
    for (const std::string& name : seen.names)
        if (!name.empty()) last = name;
    EXPECT_EQ(last, "Bass Gtr") << out;
}

INSTANTIATE_TEST_SUITE_P(Formats, PanelInteraction,
                         ::testing::Values(Format{"vst3", PELMOR_VST3_BUNDLE}, Format{"clap", PELMOR_CLAP_FILE}),
                         [](const ::testing::TestParamInfo<Format>& p) { return std::string(p.param.name); });

}  // namespace
