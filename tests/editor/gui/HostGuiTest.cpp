// Both builds' editors through pelmor-host gui, the way a DAW embeds them: a window of the
// host's own as the parent, the format's embedding path, a run loop for VST3.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "XvfbSession.h"

namespace {

struct Format {
    const char* name;
    const char* path;
};

std::string hostCommand(const Format& f, const std::string& options, const std::string& commands) {
    return std::string("timeout -k 5 240 ") + PELMOR_HOST_BIN + " gui " + f.path + " " + options + " -- '" + commands +
           "' 2>&1";
}

bool hasLine(const std::string& out, const std::string& line) {
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
        if (l == line) return true;
    return false;
}

int countLines(const std::string& out, const std::string& line) {
    std::istringstream in(out);
    std::string l;
    int n = 0;
    while (std::getline(in, l))
        if (l == line) ++n;
    return n;
}

// The numbers after `prefix` on the first line that starts with it.
std::vector<long> numbersAfter(const std::string& out, const std::string& prefix, int skip = 0) {
    std::istringstream in(out);
    std::string l;
    std::vector<long> v;
    while (std::getline(in, l)) {
        if (l.rfind(prefix, 0) != 0) continue;
        if (skip-- > 0) continue;
        std::istringstream words(l.substr(prefix.size()));
        std::string w;
        while (words >> w) {
            char* end = nullptr;
            const long n = std::strtol(w.c_str(), &end, 10);
            if (end && *end == 0) v.push_back(n);
        }
        break;
    }
    return v;
}

class HostGuiTest : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override { ASSERT_TRUE(guitest::startXvfb()); }
};

TEST_P(HostGuiTest, EmbedsAtTheReportedSizeAndFollowsTheParent) {
    int status = -1;
    const std::string out = guitest::runCapture(
        hostCommand(GetParam(), "", "wait 2500; size; child; resize 1200 600; wait 800; child"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(hasLine(out, "size 960 600")) << out;
    EXPECT_TRUE(hasLine(out, "child 0 0 960 600")) << out;
    EXPECT_TRUE(hasLine(out, "child 0 0 1200 600")) << out;
    EXPECT_TRUE(hasLine(out, "done")) << out;
}

TEST_P(HostGuiTest, OpenAndCloseFiftyTimesLeavesNothingBehind) {
    int status = -1;
    const std::string out =
        guitest::runCapture(hostCommand(GetParam(), "", "wait 1500; close; stats; cycle 50; stats"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(hasLine(out, "cycled 50")) << out;
    const std::vector<long> before = numbersAfter(out, "stats ");
    const std::vector<long> after = numbersAfter(out, "stats ", 1);
    ASSERT_EQ(before.size(), 4U) << out;
    ASSERT_EQ(after.size(), 4U) << out;
    EXPECT_EQ(after[0], before[0]) << "threads";
    EXPECT_EQ(after[1], before[1]) << "file descriptors";
    EXPECT_EQ(after[2], before[2]) << "sockets (X connections)";
}

TEST_P(HostGuiTest, ParentThatDoesNotExistIsQuiet) {
    int status = -1;
    const std::string out =
        guitest::runCapture(hostCommand(GetParam(), "--parent-id 0x7ffffff", "wait 1500; stats"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(hasLine(out, "done")) << out;
}

TEST_P(HostGuiTest, NoDisplayIsQuiet) {
    int status = -1;
    const std::string out = guitest::runCapture(
        "env -u DISPLAY " + hostCommand(GetParam(), "--parent-id 0x1234567", "wait 500; close; open; wait 300"),
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(hasLine(out, "no display")) << out;
    EXPECT_TRUE(hasLine(out, "done")) << out;
}

// A window manager's force quit (xkill) closes the editor's X connection. That connection fails
// alone: its render thread ends, the host with its own connection and its audio thread goes on,
// and the editor opens and draws again.
TEST_P(HostGuiTest, ForceClosedEditorEndsAloneAndOpensAgain) {
    int status = -1;
    const std::string out = guitest::runCapture(
        hostCommand(GetParam(), "",
                    "drawn 20000; close; stats; open; drawn 20000; xkill; wait 1500; stats; close; open; "
                    "drawn 20000"),
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(hasLine(out, "xkilled")) << out;
    EXPECT_EQ(out.find("drawn timeout"), std::string::npos) << out;
    std::istringstream in(out);
    std::string line;
    int drawn = 0;
    while (std::getline(in, line))
        if (line.rfind("drawn ", 0) == 0) ++drawn;
    EXPECT_EQ(drawn, 3) << out;
    // With the editor closed and with its connection killed, the same threads run: the render
    // thread has ended, the audio thread has not.
    const std::vector<long> closed = numbersAfter(out, "stats ");
    const std::vector<long> killed = numbersAfter(out, "stats ", 1);
    ASSERT_EQ(closed.size(), 4U) << out;
    ASSERT_EQ(killed.size(), 4U) << out;
    EXPECT_EQ(killed[0], closed[0]) << "threads\n" << out;
    EXPECT_EQ(killed[2], closed[2]) << "sockets (X connections)\n" << out;
    EXPECT_TRUE(hasLine(out, "done")) << out;
}

// Whatever size the host gives the parent, it reads back a size within the editor's limits
// (672 x 420 to 3072 x 1920, 16:10), and the embedded window follows the parent's current size,
// back down after a huge one.
TEST_P(HostGuiTest, HostSizesAreHeldToTheEditorLimits) {
    int status = -1;
    const std::string out = guitest::runCapture(
        hostCommand(GetParam(), "",
                    "drawn 20000; resize 10000 10000; wait 1500; size; child; resize 1 1; wait 800; size; "
                    "resize 960 600; wait 1500; size; child"),
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(hasLine(out, "size 3072 1920")) << out;
    EXPECT_TRUE(hasLine(out, "child 0 0 10000 10000")) << out;
    EXPECT_TRUE(hasLine(out, "size 672 420")) << out;
    EXPECT_TRUE(hasLine(out, "size 960 600")) << out;
    EXPECT_TRUE(hasLine(out, "child 0 0 960 600")) << out;
    EXPECT_TRUE(hasLine(out, "done")) << out;
}

// Without usable OpenGL (a display without GLX, or a GL older than 2.0) the editor cannot draw:
// the host hears that the editor did not open (VST3 `attached` and CLAP `set_parent` fail), and
// goes on.
TEST_P(HostGuiTest, WithoutOpenGlTheHostHearsTheEditorDidNotOpen) {
    guitest::ExtraXvfb noGlx({"-extension", "GLX"});
    ASSERT_TRUE(noGlx.ready());
    struct GlCase {
        const char* what;
        std::string environment;
    };
    const GlCase cases[] = {
        {"no GLX", "DISPLAY=" + noGlx.name()},
        {"OpenGL 1.4", "MESA_GL_VERSION_OVERRIDE=1.4"},
    };
    const std::string refused = std::string(GetParam().name) == "vst3" ? "error the editor view refused the window"
                                                                       : "error the plug-in refused the window";
    for (const GlCase& c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        const std::string out = guitest::runCapture(
            "env " + c.environment + " " + hostCommand(GetParam(), "", "wait 300; close; open"), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(countLines(out, refused), 2) << "the first open and the one after close\n" << out;
        EXPECT_FALSE(hasLine(out, "opened")) << out;
        EXPECT_TRUE(hasLine(out, "done")) << out;
    }
    // The same host on the same display with OpenGL opens the editor.
    int status = -1;
    const std::string out = guitest::runCapture(hostCommand(GetParam(), "", "wait 300"), &status);
    EXPECT_TRUE(hasLine(out, "opened")) << out;
}

INSTANTIATE_TEST_SUITE_P(Formats, HostGuiTest,
                         ::testing::Values(Format{"vst3", PELMOR_VST3_BUNDLE}, Format{"clap", PELMOR_CLAP_FILE}),
                         [](const ::testing::TestParamInfo<Format>& p) { return std::string(p.param.name); });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
