// Saves, renames and removes reach the file as edits of what it holds at that moment, under
// the writers' lock: a library that loaded long ago, or several processes at once, never lose
// a preset another writer saved.

#include "PresetStore.h"
#include "PresetTestSupport.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <set>
#include <thread>

namespace pelmor {
namespace {

using test::readFileOr;
using test::TempDir;
using test::writeFile;

MachineState machineWith(float sag) {
    MachineState m;
    m.sag = sag;
    return m;
}

PresetEdit saveEdit(const std::string& name, float sag = 0.5f) {
    return PresetEdit{PresetEdit::Kind::Save, name, machineWith(sag), {}};
}
PresetEdit renameEdit(const std::string& name, float sag, const std::string& newName) {
    return PresetEdit{PresetEdit::Kind::Rename, name, machineWith(sag), newName};
}
PresetEdit removeEdit(const std::string& name, float sag) {
    return PresetEdit{PresetEdit::Kind::Remove, name, machineWith(sag), {}};
}

// "name@sag" of every user preset in the file, in order.
std::vector<std::string> fileEntries(const std::string& path) {
    PresetLibrary lib;
    lib.deserializeUser(readFileOr(path, ""));
    std::vector<std::string> entries;
    for (int i = 6; i < lib.count(); ++i) {
        const Preset& p = lib.items[static_cast<std::size_t>(i)];
        char sag[16];
        std::snprintf(sag, sizeof sag, "%.2f", static_cast<double>(p.machine.sag));
        entries.push_back(p.name + "@" + sag);
    }
    return entries;
}

// ---------------------------------------------------------------------------------------
// One edit against the file as it is now
// ---------------------------------------------------------------------------------------

// The file holds A, B (0.2) and B (0.3), saved by someone else after the editing library
// loaded an empty file.
TEST(PresetMerge, EachEditActsOnTheFilesPresets) {
    struct Case {
        const char* what;
        PresetEdit edit;
        int index;
        std::vector<std::string> file;
    };
    const Case cases[] = {
        {"save a new name", saveEdit("C", 0.9f), 9, {"A@0.10", "B@0.20", "B@0.30", "C@0.90"}},
        {"save over a name replaces the first", saveEdit("B", 0.9f), 7, {"A@0.10", "B@0.90", "B@0.30"}},
        {"rename picks the preset by name and machine", renameEdit("B", 0.3f, "D"), 8, {"A@0.10", "B@0.20", "D@0.30"}},
        {"rename of a changed machine picks the first of the name",
         renameEdit("B", 0.7f, "D"),
         7,
         {"A@0.10", "D@0.20", "B@0.30"}},
        {"rename of a name no longer there", renameEdit("X", 0.1f, "D"), -1, {"A@0.10", "B@0.20", "B@0.30"}},
        {"remove picks the preset by name and machine", removeEdit("B", 0.3f), 8, {"A@0.10", "B@0.20"}},
        {"remove of a changed machine removes the first of the name", removeEdit("B", 0.7f), 7, {"A@0.10", "B@0.30"}},
        {"remove of a name no longer there", removeEdit("X", 0.1f), -1, {"A@0.10", "B@0.20", "B@0.30"}},
        {"a factory name is a user preset's", removeEdit("Init", 0.55f), -1, {"A@0.10", "B@0.20", "B@0.30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string path = tmp / "presets.txt";
        PresetLibrary stale;
        EXPECT_FALSE(stale.loadUserPresets(path));  // nothing there yet

        PresetLibrary other;
        for (const PresetEdit& e : {saveEdit("A", 0.1f), saveEdit("B", 0.2f)}) other.apply(e);
        other.items.push_back(Preset{"B", machineWith(0.3f)});
        ASSERT_TRUE(other.saveUserPresets(path));
        const std::string before = readFileOr(path);

        bool written = false;
        EXPECT_EQ(stale.commitEdits(path, {c.edit}, written), c.index);
        EXPECT_TRUE(written);
        EXPECT_EQ(fileEntries(path), c.file);
        if (c.index < 0) {
            EXPECT_EQ(readFileOr(path), before) << "nothing to change: the file is as it was";
        }
        EXPECT_EQ(stale.serializeUser(), readFileOr(path)) << "the library now holds the file's presets";
        EXPECT_FALSE(stale.fileUnreadable);
    }
}

// Edits that could not be written are written later in their order, merged with what the
// file then holds.
TEST(PresetMerge, SeveralEditsApplyInOrder) {
    TempDir tmp;
    const std::string path = tmp / "presets.txt";
    PresetLibrary other;
    other.save("Theirs", machineWith(0.4f));
    ASSERT_TRUE(other.saveUserPresets(path));

    PresetLibrary mine;
    bool written = false;
    const std::vector<PresetEdit> edits{saveEdit("One", 0.1f), saveEdit("Two", 0.2f), renameEdit("One", 0.1f, "Uno"),
                                        removeEdit("Two", 0.2f), saveEdit("Three", 0.3f)};
    EXPECT_EQ(mine.commitEdits(path, edits, written), 8);
    EXPECT_TRUE(written);
    EXPECT_EQ(fileEntries(path), (std::vector<std::string>{"Theirs@0.40", "Uno@0.10", "Three@0.30"}));
}

// A writer that cannot have the lock (another process holds it and is stopped, say) gives up
// after a bounded wait and writes nothing.
TEST(PresetMerge, AHeldLockMakesTheWriterGiveUpInBoundedTime) {
    TempDir tmp;
    const std::string path = tmp / "presets.txt";
    PresetLibrary other;
    other.save("Theirs", machineWith(0.4f));
    ASSERT_TRUE(other.saveUserPresets(path));
    const std::string before = readFileOr(path);

    const int lockFd = ::open((path + ".lock").c_str(), O_RDWR);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    PresetLibrary mine;
    bool written = true;
    constexpr std::chrono::milliseconds kWait{300};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mine.commitEdits(path, {saveEdit("Mine")}, written, kWait), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(written);
    EXPECT_EQ(readFileOr(path), before);
    EXPECT_GE(waited, kWait);
    EXPECT_LT(waited, kWait + std::chrono::seconds(3));

    ::flock(lockFd, LOCK_UN);
    EXPECT_EQ(mine.commitEdits(path, {saveEdit("Mine")}, written), 7);
    EXPECT_TRUE(written);
    ::close(lockFd);
    EXPECT_EQ(fileEntries(path), (std::vector<std::string>{"Theirs@0.40", "Mine@0.50"}));
}

// ---------------------------------------------------------------------------------------
// Several processes at once
// ---------------------------------------------------------------------------------------

// What writer `w` does at its step `k`, and what it leaves: a save every step, a rename of the
// previous step's preset every fifth step and a removal of the one two steps back every
// seventh (which finds nothing when that one was renamed meanwhile).
struct WriterScript {
    int writer;
    static std::string name(int w, int k) {
        std::string n = "w";
        n += std::to_string(w);
        n += '-';
        n += std::to_string(k);
        return n;
    }
    static float sag(int k) { return static_cast<float>(k % 50) / 50.0f; }

    std::vector<PresetEdit> step(int k) const {
        std::vector<PresetEdit> edits{saveEdit(name(writer, k), sag(k))};
        if (k % 5 == 4) edits.push_back(renameEdit(name(writer, k - 1), sag(k - 1), name(writer, k - 1) + "r"));
        if (k % 7 == 6) edits.push_back(removeEdit(name(writer, k - 2), sag(k - 2)));
        return edits;
    }

    // The names left after `steps` steps, applied to a set.
    std::set<std::string> survivors(int steps) const {
        std::set<std::string> names;
        for (int k = 0; k < steps; ++k) {
            for (const PresetEdit& e : step(k)) {
                if (e.kind == PresetEdit::Kind::Save) names.insert(e.name);
                if (e.kind == PresetEdit::Kind::Rename && names.erase(e.name) > 0) names.insert(e.newName);
                if (e.kind == PresetEdit::Kind::Remove) names.erase(e.name);
            }
        }
        return names;
    }
};

// Every writer loads once at its start and then only commits, each edit on its own as fast as
// it can: every preset any of them saved and did not remove is in the file at the end, once.
TEST(PresetMerge, ProcessesSavingRenamingAndRemovingAtOnceLoseNothing) {
    TempDir tmp;
    const std::string path = tmp / "presets.txt";
    PresetLibrary seed;
    seed.save("Seed", machineWith(0.1f));
    ASSERT_TRUE(seed.saveUserPresets(path));

    constexpr int kWriters = 4;
    constexpr int kSteps = 60;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PresetLibrary lib;
            lib.loadUserPresets(path);
            const WriterScript script{w};
            for (int k = 0; k < kSteps; ++k) {
                for (const PresetEdit& e : script.step(k)) {
                    bool written = false;
                    const int index = lib.commitEdits(path, {e}, written);
                    if (!written) ::_exit(10);
                    if (e.kind == PresetEdit::Kind::Save && index < 6) ::_exit(11);
                }
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }

    std::multiset<std::string> inFile;
    PresetLibrary result;
    ASSERT_TRUE(result.loadUserPresets(path));
    for (int i = 6; i < result.count(); ++i) inFile.insert(result.items[static_cast<std::size_t>(i)].name);
    std::multiset<std::string> expected{"Seed"};
    for (int w = 0; w < kWriters; ++w) {
        for (const std::string& n : WriterScript{w}.survivors(kSteps)) expected.insert(n);
    }
    EXPECT_EQ(inFile, expected);
    EXPECT_TRUE(test::tempFiles(tmp.path()).empty());
}

}  // namespace
}  // namespace pelmor
