// What may stand at the preset file's place: FIFOs, devices, directories and files too large
// to read are neither read nor replaced, and never block or exhaust the reader; the
// libraries of one process share one read of an unchanged file.

#include "PresetStore.h"
#include "PresetTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

namespace pelmor {
namespace {

using test::readFileOr;
using test::TempDir;
using test::writeFile;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs `body` in a child process that may use at most 1 GiB of address space (none under the
// sanitizers, which reserve more) and is killed after `limit`. Returns the child's exit code,
// or -1 when it had to be killed or died of a signal.
int runBounded(const std::function<int()>& body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const pid_t child = ::fork();
    if (child < 0) return -2;
    if (child == 0) {
        if (!kSanitized) {
            const rlimit memory{rlim_t{1} << 30, rlim_t{1} << 30};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        ::_exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "Fill<n>" presets written by the library format, and the library's text.
PresetLibrary filledLibrary(int count) {
    PresetLibrary lib;
    for (int i = 0; i < count; ++i) {
        MachineState m;
        m.sag = static_cast<float>(i % 100) / 100.0f;
        lib.save("Fill" + std::to_string(i), m);
    }
    return lib;
}

// A valid preset file of exactly `bytes` bytes: whole lines, the last one's name padded.
std::string validFileOfSize(std::size_t bytes) {
    const std::string line = formatPresetLine(Preset{"Fill", MachineState{}});
    std::string text;
    while (text.size() + 2 * line.size() < bytes) text += line;
    const std::size_t pad = bytes - text.size() - line.size();
    text += formatPresetLine(Preset{"Fill" + std::string(pad, 'x'), MachineState{}});
    return text;
}

// ---------------------------------------------------------------------------------------
// Special files
// ---------------------------------------------------------------------------------------

// A FIFO would block the open (on the host's thread, for good) and a device would be read
// without end; a directory cannot be read. Neither load nor save may touch any of them.
TEST(PresetFileSafety, SpecialFilesAreNeitherReadNorReplaced) {
    struct Case {
        const char* what;
        std::function<bool(const std::string& path, const std::string& dir)> make;
        bool trySave;  // never for real devices: a broken writer run as root would replace them
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0600) == 0; }, true},
        {"a link to a FIFO",
         [](const std::string& path, const std::string& dir) {
             return ::mkfifo((dir + "/pipe").c_str(), 0600) == 0 && ::symlink("pipe", path.c_str()) == 0;
         },
         true},
        {"a directory", [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0755) == 0; },
         true},
        {"a link to /dev/zero",
         [](const std::string& path, const std::string&) { return ::symlink("/dev/zero", path.c_str()) == 0; }, false},
        {"a link to /dev/null",
         [](const std::string& path, const std::string&) { return ::symlink("/dev/null", path.c_str()) == 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string path = tmp / "presets.txt";
        ASSERT_TRUE(c.make(path, tmp.path()));
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        const int code = runBounded([&] {
            PresetLibrary lib;
            lib.save("Mine", MachineState{});
            if (lib.loadUserPresets(path)) return 1;
            if (!lib.fileUnreadable || lib.fileState != PresetFileState::NotARegularFile) return 2;
            if (lib.count() != 6) return 3;
            if (!c.trySave) return 0;
            lib.save("Mine", MachineState{});
            if (lib.saveUserPresets(path)) return 4;
            bool written = true;
            if (lib.commitEdits(path, {PresetEdit{PresetEdit::Kind::Save, "Other", MachineState{}, {}}}, written) != -1)
                return 5;
            return written ? 6 : 0;
        });
        EXPECT_EQ(code, 0) << "-1: the reader hung or ran out of memory";
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the special file was replaced";
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    }
}

// ---------------------------------------------------------------------------------------
// Size cap
// ---------------------------------------------------------------------------------------

TEST(PresetFileSafety, AFileUpToTheCapIsReadOneLargerIsReportedAndLeftAlone) {
    struct Case {
        const char* what;
        std::size_t bytes;
        bool loads;
    };
    const Case cases[] = {
        {"exactly the cap", kMaxPresetFileBytes, true},
        {"one byte more", kMaxPresetFileBytes + 1, false},
        {"50 MB", std::size_t{50} << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string path = tmp / "presets.txt";
        const std::string text = validFileOfSize(c.bytes);
        ASSERT_EQ(text.size(), c.bytes);
        writeFile(path, text);
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));

        PresetLibrary lib;
        ::testing::internal::CaptureStderr();
        const bool loaded = lib.loadUserPresets(path);
        const bool loadedAgain = lib.loadUserPresets(path);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded, c.loads);
        EXPECT_EQ(loadedAgain, c.loads);
        EXPECT_EQ(lib.fileUnreadable, !c.loads);
        EXPECT_EQ(lib.count(), c.loads ? static_cast<int>(6 + lines) : 6);
        if (c.loads) {
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(lib.fileState, PresetFileState::TooLarge);
        EXPECT_NE(log.find(path), std::string::npos) << log;
        EXPECT_NE(log.find("larger than"), std::string::npos) << log;
        EXPECT_EQ(log.find(path), log.rfind(path)) << "reported once, not at every load:\n" << log;

        // Neither a whole-list write nor a merged save replaces it.
        lib.save("Mine", MachineState{});
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(lib.saveUserPresets(path));
        bool written = true;
        EXPECT_EQ(lib.commitEdits(path, {PresetEdit{PresetEdit::Kind::Save, "Other", MachineState{}, {}}}, written),
                  -1);
        EXPECT_FALSE(written);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(readFileOr(path) == text) << "the file was changed";
    }
}

// ---------------------------------------------------------------------------------------
// One read per process
// ---------------------------------------------------------------------------------------

TEST(PresetStoreSharing, LibrariesOfOneProcessShareOneReadOfTheFile) {
    TempDir tmp;
    const std::string path = tmp / "presets.txt";
    ASSERT_TRUE(filledLibrary(2000).saveUserPresets(path));
    const std::shared_ptr<PresetStore> held = PresetStore::forPath(path);
    EXPECT_EQ(PresetStore::forPath(path), held) << "one store per file and process";

    PresetLibrary a;
    PresetLibrary b;
    ASSERT_TRUE(a.loadUserPresets(path));
    ASSERT_TRUE(b.loadUserPresets(path));
    EXPECT_TRUE(a.items.sharesWith(b.items)) << "the unchanged file was read once";
    EXPECT_EQ(b.count(), 2006);

    // A change in one library is its own.
    ASSERT_TRUE(a.rename(6, "Changed"));
    EXPECT_FALSE(a.items.sharesWith(b.items));
    EXPECT_EQ(b.items[6].name, "Fill0");
    ASSERT_TRUE(b.remove(7));
    EXPECT_EQ(a.items[7].name, "Fill1");
    EXPECT_EQ(a.count(), 2006);

    // A rewritten file (another process's save, an edit by hand) is read again.
    PresetLibrary c;
    ASSERT_TRUE(c.loadUserPresets(path));
    ASSERT_TRUE(filledLibrary(3).saveUserPresets(path));
    PresetLibrary d;
    ASSERT_TRUE(d.loadUserPresets(path));
    EXPECT_FALSE(d.items.sharesWith(c.items));
    EXPECT_EQ(d.count(), 9);
    std::ofstream(path, std::ios::app) << formatPresetLine(Preset{"Appended", MachineState{}});
    PresetLibrary e;
    ASSERT_TRUE(e.loadUserPresets(path));
    EXPECT_EQ(e.count(), 10);
    EXPECT_EQ(e.items[9].name, "Appended");
}

// Libraries that share a read still behave as lists of their own under every change.
TEST(PresetStoreSharing, EveryChangeOfASharedListIsPrivate) {
    TempDir tmp;
    const std::string path = tmp / "presets.txt";
    ASSERT_TRUE(filledLibrary(5).saveUserPresets(path));
    const std::shared_ptr<PresetStore> held = PresetStore::forPath(path);
    struct Case {
        const char* what;
        std::function<void(PresetLibrary&)> change;
    };
    const Case cases[] = {
        {"save a new name", [](PresetLibrary& l) { l.save("New", MachineState{}); }},
        {"save over a name", [](PresetLibrary& l) { l.save("Fill2", MachineState{}); }},
        {"rename", [](PresetLibrary& l) { l.rename(8, "Renamed"); }},
        {"remove", [](PresetLibrary& l) { l.remove(6); }},
        {"read other text", [](PresetLibrary& l) { l.deserializeUser(""); }},
        {"back to the factory", [](PresetLibrary& l) { l.initFactory(); }},
        {"write through an element", [](PresetLibrary& l) { l.items[10].machine.sag = 0.99f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PresetLibrary changed;
        PresetLibrary other;
        ASSERT_TRUE(changed.loadUserPresets(path));
        ASSERT_TRUE(other.loadUserPresets(path));
        const std::string text = other.serializeUser();
        c.change(changed);
        EXPECT_EQ(other.serializeUser(), text);
        EXPECT_EQ(other.count(), 11);
        PresetLibrary fresh;
        ASSERT_TRUE(fresh.loadUserPresets(path));
        EXPECT_EQ(fresh.serializeUser(), text) << "the shared read was changed";
    }
}

}  // namespace
}  // namespace pelmor
