// Pelmor's editor in the real hosts' GUIs under Xvfb: Qtractor (CLAP) and Ardour 7 (VST3) open
// it from a session, it embeds at the size it reports, and it draws the panel. The scripts in
// hosts/ run each host in its own mount and IPC namespace with a private Xvfb and /dev/shm.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& command, int* status) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int rc = pclose(p);
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The size of the editor's own window ("Pelmor" class) in an `xwininfo -root -tree` listing.
bool editorWindowSize(const std::string& tree, int& width, int& height) {
    static const std::string kClass = "(\"Pelmor\" \"Pelmor\")";
    std::istringstream lines(tree);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(kClass);
        if (at == std::string::npos) continue;
        if (std::sscanf(line.c_str() + at + kClass.size(), " %dx%d", &width, &height) == 2) return true;
    }
    return false;
}

// How many pixels of the image have the colour #rrggbb.
long pixelsOfColour(const std::string& png, const char* hex) {
    int status = 0;
    const std::string out =
        run("convert '" + png + "' -format %c histogram:info:- 2>/dev/null | grep -i '" + hex + "'", &status);
    long count = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) count += std::strtol(line.c_str(), nullptr, 10);
    return count;
}

class RealHostEditor : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_FAIL() << "the host scripts need root (unshare)";
        char tmpl[] = "/tmp/pelmor-realhost-gui-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        out_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) std::filesystem::remove_all(out_, ec);
    }

    // Runs the Qtractor script on the CLAP build; the plug-in window's shot and the window tree.
    void qtractor() {
        int status = -1;
        const std::string log = run("QTR_TIMEOUT=170 timeout -k 5 200 " + std::string(HOSTS_DIR) +
                                        "/qtractor_gui_shot.sh '" + PELMOR_CLAP_FILE + "' '" + out_ + "' 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << log;
        ASSERT_NE(log.find("QTR-GUI OK"), std::string::npos) << log;
        shot_ = out_ + "/qtractor_plugin.png";
        tree_ = readFile(out_ + "/qtractor_tree.txt");
    }
    // Runs the Ardour script on the VST3 build.
    void ardour() {
        int status = -1;
        const std::string log = run("timeout -k 5 240 " + std::string(HOSTS_DIR) + "/ardour_gui_shot.sh '" +
                                        PELMOR_VST3_BUNDLE + "' '" + out_ + "' 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << log;
        shot_ = out_ + "/plugin.png";
        tree_ = readFile(out_ + "/logs/windows.txt");
    }

    std::string out_;
    std::string shot_;
    std::string tree_;
};

TEST_F(RealHostEditor, QtractorEmbedsTheClapEditorAtItsSize) {
    qtractor();
    int w = 0;
    int h = 0;
    ASSERT_TRUE(editorWindowSize(tree_, w, h)) << tree_;
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 600);
}

TEST_F(RealHostEditor, ArdourEmbedsTheVst3EditorAtItsSize) {
    ardour();
    int w = 0;
    int h = 0;
    ASSERT_TRUE(editorWindowSize(tree_, w, h)) << tree_;
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 600);
    EXPECT_GT(pixelsOfColour(shot_, "#1C1822"), 960L * 600 / 10) << shot_;
}

// The panel's band colour (#1C1822) fills much of the editor, not the host's generic controls.
TEST_F(RealHostEditor, QtractorShowsThePanel) {
    qtractor();
    EXPECT_GT(pixelsOfColour(shot_, "#1C1822"), 960L * 600 / 10) << shot_;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
