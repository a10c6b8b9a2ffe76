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

INSTANTIATE_TEST_SUITE_P(Formats, HostGuiTest,
                         ::testing::Values(Format{"vst3", PELMOR_VST3_BUNDLE}, Format{"clap", PELMOR_CLAP_FILE}),
                         [](const ::testing::TestParamInfo<Format>& p) { return std::string(p.param.name); });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
