// Presets as Pelmor instances use them: recall across instances, save, rename and delete with
// the file shared by all instances, the link kept by name, the modified comparison through the
// parameters, and the file's failure cases (missing or unwritable folders, a file that cannot
// be read, an empty XDG_CONFIG_HOME, saves the file does not take, a lock held by a stopped
// process).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelmorTestKit.h"
#include "PresetStore.h"
#include "presets/SaveFaults.h"

namespace {

using namespace pelmortest;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int currentPreset(Pelmor& p) {
    return p.presets().withPresets([](const pelmor::PresetLibrary& lib) { return lib.current; });
}

bool modified(Pelmor& p) {
    return p.presets().withPresets([](const pelmor::PresetLibrary& lib) { return lib.modified; });
}

std::string currentName(Pelmor& p) {
    return p.presets().withPresets([](const pelmor::PresetLibrary& lib) { return lib.currentName(); });
}

// Index of the first user preset named `name` in the instance's list, -1 for none.
int userIndexOf(Pelmor& p, const std::string& name) {
    return p.presets().withPresets([&](const pelmor::PresetLibrary& lib) {
        for (int i = static_cast<int>(lib.factoryCount); i < lib.count(); ++i)
            if (lib.items[static_cast<size_t>(i)].name == name) return i;
        return -1;
    });
}

// The names of the user presets in the file, sorted.
std::multiset<std::string> namesInFile(const std::string& path) {
    pelmor::PresetLibrary lib;
    lib.loadUserPresets(path);
    std::multiset<std::string> names;
    for (int i = static_cast<int>(lib.factoryCount); i < lib.count(); ++i)
        names.insert(lib.items[static_cast<size_t>(i)].name);
    return names;
}

std::string linkName(Pelmor& p) {
    pelmor::PresetLink link;
    if (!p.registryClient().readPresetLink(link)) return "<none>";
    return link.name;
}

// ---- Recall -----------------------------------------------------------------------------------

struct RecallCase {
    int index;
    const char* name;
    int character;
    float sag;
    float hpf;
    float knee;
};

// A recall sets the machine here at once (with a shape crossfade), and in every other instance
// at its next idle pass, which then shows the same preset current and unmodified.
TEST(PelmorPresets, RecallInOneInstanceIsCurrentAndUnmodifiedEverywhere) {
    const RecallCase cases[] = {
        {4, "Tape Room", 3, 0.72f, 45.0f, 4.5f},
        {5, "Collapse", 4, 0.92f, 60.0f, 12.0f},
        {2, "Console Bus", 0, 0.6f, 30.0f, 4.5f},
    };
    for (const RecallCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = makePelmor();
        auto b = makePelmor();
        a->OnIdle();
        b->OnIdle();
        Block blk(64);
        blk.run(*a);
        EXPECT_FALSE(a->engine().crossfadeActive());

        a->presets().recallPreset(c.index);
        EXPECT_EQ(currentPreset(*a), c.index);
        EXPECT_FALSE(modified(*a));
        EXPECT_EQ(a->getParam(kParamCharacter)->value(), c.character);
        EXPECT_EQ(a->getParam(kParamSag)->value(), static_cast<double>(c.sag));
        EXPECT_EQ(a->getParam(kParamHpf)->value(), static_cast<double>(c.hpf));
        EXPECT_EQ(linkName(*b), c.name);
        blk.run(*a);
        EXPECT_TRUE(a->engine().crossfadeActive()) << "the recall fades to the new shape";
        EXPECT_EQ(a->engine().params().character, c.character);

        b->OnIdle();
        EXPECT_EQ(currentPreset(*b), c.index);
        EXPECT_FALSE(modified(*b)) << "B adopted the machine and the link in one pass";
        EXPECT_EQ(b->getParam(kParamCharacter)->value(), c.character);
        EXPECT_EQ(b->getParam(kParamSag)->value(), static_cast<double>(c.sag));
        EXPECT_EQ(b->getParam(kParamKnee)->value(), static_cast<double>(c.knee));
        a->OnIdle();
        EXPECT_FALSE(modified(*a)) << "the idle recomputation agrees";
    }
    auto p = makePelmor();
    p->OnIdle();
    const double sag = p->getParam(kParamSag)->value();
    const int current = currentPreset(*p);
    const uint64_t link = p->registryClient().linkGen();
    for (int bad : {-1, 6, 1000}) {
        p->presets().recallPreset(bad);
        EXPECT_EQ(currentPreset(*p), current) << bad;
        EXPECT_EQ(p->getParam(kParamSag)->value(), sag) << bad;
        EXPECT_EQ(p->registryClient().linkGen(), link) << bad;
    }
}

// A parameter within 1e-4 of the linked preset still counts as the preset; further off it is
// modified, in this instance and (through the shared machine) in the others.
TEST(PelmorPresets, ModifiedFollowsTheParametersWithTheTolerance) {
    struct Case {
        int param;
        double offset;
        bool modified;
    };
    const Case cases[] = {
        {kParamSag, 0.00005, false},
        {kParamSag, 0.0002, true},
        {kParamSag, -0.00005, false},
        {kParamHpf, 0.00005, false},
        {kParamHpf, 0.0002, true},
        {kParamKnee, -0.0002, true},
        {kParamMachineDrive, 0.00005, false},
        {kParamCharacter, 1, true},
        {kParamQuality, 1, true},
        {kParamDrive, 0.5, false},  // a track parameter is no part of a preset
    };
    for (const Case& c : cases) {
        auto a = makePelmor();
        auto b = makePelmor();
        a->OnIdle();
        b->OnIdle();
        a->presets().recallPreset(4);  // Tape Room: Sag 0.72, HPF 45, Knee 4.5
        b->OnIdle();
        const std::string name = a->getParam(c.param)->getName();
        hostSets(*b, c.param, b->getParam(c.param)->value() + c.offset, fw::ParamSource::UI);
        b->OnIdle();
        a->OnIdle();
        EXPECT_EQ(modified(*b), c.modified) << name << " " << c.offset;
        EXPECT_EQ(modified(*a), c.modified) << name << " " << c.offset;
        EXPECT_EQ(currentPreset(*a), 4) << name;
        EXPECT_EQ(linkName(*a), "Tape Room") << name << ": an edit keeps the link";
    }
}

// ---- Save, rename, delete ---------------------------------------------------------------------

TEST(PelmorPresets, SavingAFactoryNameMakesAUserPresetAndLeavesTheFactoryOne) {
    ConfigHome home;
    auto a = makePelmor();
    auto b = makePelmor();
    a->OnIdle();
    b->OnIdle();
    hostSets(*a, kParamSag, 0.33, fw::ParamSource::UI);
    EXPECT_EQ(a->presets().savePreset("Init"), 6);
    EXPECT_EQ(currentPreset(*a), 6);
    EXPECT_FALSE(modified(*a));
    a->presets().withPresets([](const pelmor::PresetLibrary& lib) {
        EXPECT_EQ(lib.items[0].name, "Init");
        EXPECT_EQ(lib.items[0].machine.sag, 0.55f) << "the factory preset is unchanged";
        EXPECT_EQ(lib.items[6].machine.sag, 0.33f);
    });
    EXPECT_EQ(readFile(home.presetFile()),
              "3 1 0.330000 0.060000 0.050000 4.500000 0.000000 16.000000 0.000000 "
              "3.000000 1.000000\tInit\n");
    EXPECT_EQ(a->presets().lastPresetsGen(), a->registryClient().presetsGen());
    EXPECT_EQ(linkName(*a), "Init");

    b->OnIdle();
    EXPECT_EQ(userNames(*b), std::vector<std::string>{"Init"}) << "B read the rewritten file";
    EXPECT_EQ(currentPreset(*b), 0) << "a link by name finds the factory preset first";
    EXPECT_TRUE(modified(*b)) << "Sag 0.33 differs from the factory Init";

    // Saving the same name again replaces the user preset's machine, it adds none.
    hostSets(*a, kParamSag, 0.44, fw::ParamSource::UI);
    EXPECT_EQ(a->presets().savePreset("Init"), 6);
    EXPECT_EQ(userNames(*a), std::vector<std::string>{"Init"});
    for (const char* bad : {"", "two\nlines"}) EXPECT_EQ(a->presets().savePreset(bad), -1) << bad;
    EXPECT_EQ(a->presets().savePreset(nullptr), -1);
}

// Deleting a preset before the current one keeps the same preset current one index lower;
// deleting the current one leaves no current preset in every instance. Factory presets and
// indices out of range are not deleted, and nothing is announced for them.
TEST(PelmorPresets, DeleteBeforeOrAtTheCurrentPreset) {
    struct Case {
        const char* what;
        int remove;
        int current;  // expected in A afterwards
        const char* linked;
        std::vector<std::string> left;
        bool announced;
    };
    const Case cases[] = {
        {"before the current", 6, 7, "U3", {"U2", "U3"}, true},
        {"the current", 8, -1, "", {"U1", "U2"}, true},
        {"past the end", 9, 8, "U3", {"U1", "U2", "U3"}, false},
        {"a factory preset", 2, 8, "U3", {"U1", "U2", "U3"}, false},
        {"out of range", -1, 8, "U3", {"U1", "U2", "U3"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigHome home;
        auto a = makePelmor();
        auto b = makePelmor();
        a->OnIdle();
        b->OnIdle();
        for (const char* n : {"U1", "U2", "U3"}) a->presets().savePreset(n);
        a->presets().recallPreset(8);
        b->OnIdle();
        ASSERT_EQ(currentName(*b), "U3");
        const uint64_t gen = a->registryClient().presetsGen();

        a->presets().deletePreset(c.remove);
        EXPECT_EQ(currentPreset(*a), c.current);
        EXPECT_EQ(modified(*a), c.current < 0);
        EXPECT_EQ(userNames(*a), c.left);
        EXPECT_EQ(a->registryClient().presetsGen(), c.announced ? gen + 1 : gen);
        b->OnIdle();
        EXPECT_EQ(userNames(*b), c.left);
        EXPECT_EQ(currentName(*b), c.linked);
        EXPECT_EQ(currentPreset(*b) < 0, c.current < 0);
    }
}

// Every instance reads the file again after any instance rewrote it (save, rename, delete),
// keeps its link by name, and the file holds names of any length.
TEST(PelmorPresets, EveryInstanceReloadsAfterOneRewroteTheFile) {
    ConfigHome home;
    auto a = makePelmor();
    auto b = makePelmor();
    auto c = makePelmor();
    idleAll({a.get(), b.get(), c.get()});
    const std::string longName(600, 'L');  // a line longer than 511 bytes
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> names;
        std::vector<std::string> current;  // in A, B, C
    };
    const Step steps[] = {
        {"A saves", [&] { a->presets().savePreset("Mine"); }, {"Mine"}, {"Mine", "Mine", "Mine"}},
        // The link holds 63 bytes of the name: the others find no preset of that name.
        {"B saves a long name",
         [&] { b->presets().savePreset(longName.c_str()); },
         {"Mine", longName},
         {"", longName, ""}},
        {"C recalls Mine", [&] { c->presets().recallPreset(6); }, {"Mine", longName}, {"Mine", "Mine", "Mine"}},
        {"B renames Mine", [&] { b->presets().renamePreset(6, "Ours"); }, {"Ours", longName}, {"Ours", "Ours", "Ours"}},
        {"C renames the other",
         [&] { c->presets().renamePreset(7, "Theirs"); },
         {"Ours", "Theirs"},
         {"Ours", "Ours", "Ours"}},
        {"A deletes Theirs", [&] { a->presets().deletePreset(7); }, {"Ours"}, {"Ours", "Ours", "Ours"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        idleAll({a.get(), b.get(), c.get()});
        Pelmor* all[] = {a.get(), b.get(), c.get()};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(userNames(*all[i]), s.names) << "ABC"[i];
            EXPECT_EQ(currentName(*all[i]), s.current[static_cast<size_t>(i)]) << "ABC"[i];
        }
        std::string file;
        for (const std::string& n : s.names) file += "\t" + n + "\n";
        const std::string text = readFile(home.presetFile());
        std::string namesInFile;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) namesInFile += line.substr(line.find('\t')) + "\n";
        EXPECT_EQ(namesInFile, file);
    }
    // A rename or delete that does nothing (factory preset, empty name) leaves the file alone.
    const uint64_t gen = a->registryClient().presetsGen();
    a->presets().renamePreset(1, "Nope");
    a->presets().renamePreset(6, "");
    a->presets().renamePreset(6, nullptr);
    a->presets().deletePreset(0);
    EXPECT_EQ(a->registryClient().presetsGen(), gen);
    EXPECT_EQ(userNames(*a), std::vector<std::string>{"Ours"});
}

// ---- File failures ----------------------------------------------------------------------------

// A configuration folder that does not exist yet is made; one that cannot be made (a file in
// its way) leaves the in-memory list and the link working (what it says is tested with the
// other causes below).
TEST(PelmorPresets, MissingOrUnwritableFoldersKeepTheListAndTheLink) {
    ConfigHome home;
    setenv("XDG_CONFIG_HOME", (home.dir() + "/not/yet").c_str(), 1);
    auto a = makePelmor();
    auto b = makePelmor();
    idleAll({a.get(), b.get()});
    EXPECT_EQ(a->presets().savePreset("Made"), 6);
    EXPECT_NE(readFile(home.dir() + "/not/yet/Orvotone/Pelmor/presets.txt").find("\tMade\n"), std::string::npos);

    writeFile(home.dir() + "/blocker", "a file, not a folder");
    setenv("XDG_CONFIG_HOME", (home.dir() + "/blocker/cfg").c_str(), 1);
    const uint64_t gen = a->registryClient().presetsGen();
    EXPECT_EQ(a->presets().savePreset("Kept"), 7);
    EXPECT_EQ(userNames(*a), (std::vector<std::string>{"Made", "Kept"}));
    EXPECT_EQ(currentName(*a), "Kept");
    EXPECT_EQ(linkName(*a), "Kept");
    EXPECT_EQ(a->registryClient().presetsGen(), gen + 1) << "the others are still told";
    EXPECT_EQ(readFile(home.dir() + "/blocker"), "a file, not a folder");
    b->OnIdle();
    EXPECT_TRUE(userNames(*b).empty()) << "B reloads the (absent) file of its location";
    EXPECT_EQ(currentPreset(*b), -1) << "a link to a preset B does not have";
}

// An empty XDG_CONFIG_HOME counts as unset: the file lives under HOME/.config.
TEST(PelmorPresets, EmptyXdgConfigHomeMeansHomeConfig) {
    ConfigHome home;
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome ? savedHome : "";
    setenv("HOME", home.dir().c_str(), 1);
    setenv("XDG_CONFIG_HOME", "", 1);
    auto p = makePelmor();
    EXPECT_EQ(p->presets().userPresetPath(), home.dir() + "/.config/Orvotone/Pelmor/presets.txt");
    p->OnIdle();
    EXPECT_EQ(p->presets().savePreset("Here"), 6);
    EXPECT_NE(readFile(home.dir() + "/.config/Orvotone/Pelmor/presets.txt").find("\tHere\n"), std::string::npos);
    if (savedHome)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
}

// A preset file that exists but cannot be read leaves this instance with the factory presets
// only; saving must not replace the user's file with that list. Once the file can be read
// again, a save merges: the file's presets, those saved meanwhile, and the new one. Run in a
// child process as an unprivileged user (root reads every file).
TEST(PelmorPresets, AnUnreadableFileIsNeverReplaced) {
    ConfigHome home;
    const std::string dir = home.dir() + "/Orvotone/Pelmor";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string file = home.presetFile();
    const std::string original =
        "0 1 0.500000 0.000000 0.450000 4.500000 -0.500000 30.000000 0.000000 0.000000 "
        "1.000000\tMy Bus\n";
    writeFile(file, original);
    const bool root = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    for (const std::string& d : {home.dir(), home.dir() + "/Orvotone", dir}) chmod(d.c_str(), 0777);
    if (root) {
        ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);  // the owner may write, nobody may read

    // The child has no registry of its own (it cannot open the root-owned segment as another
    // user); the file rules do not depend on it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        auto check = [&code](bool ok, int line) {
            if (!ok && code == 0) code = line % 250 + 1;
        };
        if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(250);
        {
            auto p = makePelmor();
            p->OnIdle();
            check(userNames(*p).empty(), __LINE__);
            check(p->presets().withPresets([](const pelmor::PresetLibrary& lib) { return lib.fileUnreadable; }),
                  __LINE__);
            check(p->presets().savePreset("Lost?") == 6, __LINE__);
            check(userNames(*p) == std::vector<std::string>{"Lost?"}, __LINE__);
            check(!p->presets().saveUserPresets(), __LINE__);
            check(chmod(file.c_str(), 0600) == 0, __LINE__);  // readable again
            check(p->presets().savePreset("After") == 8, __LINE__);
            check(userNames(*p) == (std::vector<std::string>{"My Bus", "Lost?", "After"}), __LINE__);
            check(!p->presets().withPresets([](const pelmor::PresetLibrary& lib) { return lib.fileUnreadable; }),
                  __LINE__);
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child check failed (line % 250 + 1)";
    const std::string text = readFile(file);
    EXPECT_EQ(text.rfind(original, 0), 0u) << "the user's preset is still first:\n" << text;
    EXPECT_NE(text.find("\tLost?\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tAfter\n"), std::string::npos) << text;
}

// ---- Saves the file does not take ------------------------------------------------------------

pelmor::PresetSaveProblem problemShownFor(pelmor::PresetWriteFailure failure) {
    switch (failure) {
        case pelmor::PresetWriteFailure::FolderNotWritable:
            return pelmor::PresetSaveProblem::ReadOnly;
        case pelmor::PresetWriteFailure::DiskFull:
            return pelmor::PresetSaveProblem::DiskFull;
        case pelmor::PresetWriteFailure::LockUnusable:
            return pelmor::PresetSaveProblem::LockUnusable;
        default:
            return pelmor::PresetSaveProblem::WriteFailed;
    }
}

// How long a save the file did not take waits for its next try.
constexpr auto kRetryWait = std::chrono::milliseconds(1100);

// A save the file does not take is shown as such, with its cause, in the list and the link
// (never as the saved machine preset), the file and the others keep what they had, and the
// failure is said once. Idle passes try again once a second; once the cause is gone the next
// try writes it and it is shown saved.
TEST(PelmorPresets, ASaveTheFileDidNotTakeIsShownUnsavedUntilARetryWritesIt) {
    for (const pelmor::test::SaveFault& fault : pelmor::test::saveFaults()) {
        SCOPED_TRACE(fault.what);
        ConfigHome home;
        const std::string text = pelmor::test::presetFileText(100);
        ASSERT_TRUE(pelmor::test::makeUserFolder(home.dir(), home.dir() + "/Orvotone/Pelmor", text));
        auto p = makePelmor();
        p->OnIdle();
        std::string skip;
        if (!fault.make(home.presetFile(), skip)) {
            if (skip.empty()) ADD_FAILURE() << "could not be made";
            std::cout << "[ SKIPPED  ] " << fault.what << ": " << skip << "\n";
            continue;
        }

        testing::internal::CaptureStderr();
        {
            pelmor::test::AsOrdinaryUser user;
            ASSERT_TRUE(p->savePreset("Mine"));  // as the editor asks: the idle pass carries it out
            p->OnIdle();
            p->OnIdle();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("Pelmor: the presets could not be saved to " + home.presetFile()), std::string::npos) << log;
        pelmor::EditorPresetSummary shown = p->presetSummary();
        ASSERT_EQ(shown.presets.size(), 107u);
        EXPECT_EQ(shown.current, 106);
        EXPECT_EQ(shown.presets[106].name, "Mine");
        EXPECT_TRUE(shown.presets[106].unsaved);
        EXPECT_FALSE(shown.presets[105].unsaved) << "the file's presets are saved";
        EXPECT_EQ(shown.saveProblem, problemShownFor(fault.failure));
        EXPECT_EQ(p->presets().pendingEdits(), 1u);
        EXPECT_EQ(pelmor::test::readFileOr(home.presetFile()), text);

        fault.undo(home.presetFile());
        std::this_thread::sleep_for(kRetryWait);
        {
            pelmor::test::AsOrdinaryUser user;
            p->OnIdle();
        }
        shown = p->presetSummary();
        EXPECT_EQ(shown.saveProblem, pelmor::PresetSaveProblem::None);
        ASSERT_EQ(shown.presets.size(), 107u);
        EXPECT_FALSE(shown.presets[106].unsaved);
        EXPECT_EQ(shown.current, 106);
        EXPECT_EQ(p->presets().pendingEdits(), 0u);
        EXPECT_NE(pelmor::test::readFileOr(home.presetFile()).find("\tMine\n"), std::string::npos);
        fault.cleanup(home.presetFile());
    }
}

// Another process stopped while it holds the writers' lock: a save carried out by the idle
// pass tries the lock once and does not wait, so neither the pass nor a host activating or
// deactivating beside it waits for the lock. Later passes try again at once, and give up (shown
// and said once) when the lock has been held for the bound; once the process goes, the next try
// writes. An instance closing meanwhile does not wait either: it says what it could not save.
TEST(PelmorPresets, ALockHeldByAStoppedProcessStallsNothing) {
    using Clock = std::chrono::steady_clock;
    ConfigHome home;
    ASSERT_EQ(std::system(("mkdir -p '" + home.dir() + "/Orvotone/Pelmor'").c_str()), 0);
    auto p = makePelmor();
    auto watcher = makePelmor();
    idleAll({p.get(), watcher.get()});
    pelmor::test::StoppedLockHolder holder(home.presetFile());
    ASSERT_TRUE(holder.stopped());
    testing::internal::CaptureStderr();

    ASSERT_TRUE(p->savePreset("Mine"));
    auto start = Clock::now();
    p->OnIdle();
    const auto idleTook = Clock::now() - start;
    EXPECT_LT(idleTook, pelmor::PresetStore::kLockWait / 5) << "the pass waited for the lock";
    EXPECT_EQ(p->presetSummary().saveProblem, pelmor::PresetSaveProblem::Waiting);
    EXPECT_TRUE(p->presetSummary().presets.back().unsaved);

    ASSERT_TRUE(p->savePreset("Mine too"));
    std::thread pass([&] { p->OnIdle(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Clock::now();
    p->OnActivate(false);
    p->OnActivate(true);
    const auto hostTook = Clock::now() - start;
    pass.join();
    EXPECT_LT(hostTook, pelmor::PresetStore::kLockWait / 5) << "the host's thread waited for the lock";
    p->OnIdle();  // carries out the second save if the host came first

    // Passes keep trying without waiting until the lock has been held for the bound.
    start = Clock::now();
    while (p->presets().saveProblem() == pelmor::PresetSaveProblem::Waiting &&
           Clock::now() - start < pelmor::PresetStore::kLockWait + std::chrono::seconds(5)) {
        const auto passStart = Clock::now();
        p->OnIdle();
        EXPECT_LT(Clock::now() - passStart, pelmor::PresetStore::kLockWait / 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(p->presets().saveProblem(), pelmor::PresetSaveProblem::Locked);
    EXPECT_EQ(p->presetSummary().saveProblem, pelmor::PresetSaveProblem::Locked);
    EXPECT_EQ(p->presets().pendingEdits(), 2u);
    EXPECT_EQ(pelmor::test::readFileOr(home.presetFile(), ""), "");

    // An instance closing with a save the file did not take does not wait for the given-up lock.
    auto closing = makePelmor();
    closing->OnIdle();
    EXPECT_EQ(closing->presets().savePreset("Lost"), 6);
    EXPECT_EQ(closing->presets().saveProblem(), pelmor::PresetSaveProblem::Locked) << "the lock is known held";
    start = Clock::now();
    closing.reset();
    EXPECT_LT(Clock::now() - start, pelmor::PresetStore::kLockWait / 5) << "closing waited for the lock";
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("lock " + home.presetFile() + ".lock"), std::string::npos) << log;
    EXPECT_NE(log.find("1 preset edit could not be saved"), std::string::npos) << log;

    holder.release();
    std::this_thread::sleep_for(kRetryWait);
    p->OnIdle();
    EXPECT_EQ(p->presets().saveProblem(), pelmor::PresetSaveProblem::None);
    EXPECT_EQ(p->presets().pendingEdits(), 0u);
    EXPECT_EQ(namesInFile(home.presetFile()), (std::multiset<std::string>{"Mine", "Mine too"}));
    watcher->OnIdle();
    EXPECT_EQ(currentName(*watcher), "Mine too") << "the others find the link once the preset is in the file";
}

// An instance closing while another writer holds the lock for a moment waits for it (within
// the bound) and writes what the file did not take yet.
TEST(PelmorPresets, AnInstanceClosingSavesWhatIsPending) {
    ConfigHome home;
    ASSERT_EQ(std::system(("mkdir -p '" + home.dir() + "/Orvotone/Pelmor'").c_str()), 0);
    auto p = makePelmor();
    p->OnIdle();
    pelmor::test::StoppedLockHolder holder(home.presetFile());
    ASSERT_TRUE(holder.stopped());
    EXPECT_EQ(p->presets().savePreset("Kept"), 6);
    EXPECT_EQ(p->presets().saveProblem(), pelmor::PresetSaveProblem::Waiting);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.release();
    });
    p.reset();
    releaser.join();
    EXPECT_EQ(namesInFile(home.presetFile()), (std::multiset<std::string>{"Kept"}));
}

// ---- Several writers ---------------------------------------------------------------------------

// Instances in several processes save, rename and delete at once, each as fast as it can and
// with idle passes in between: every preset any of them saved and did not delete is in the
// file at the end, once, and an instance of the parent process reads them all.
TEST(PelmorPresets, ConcurrentSavesFromSeveralProcessesKeepEveryPreset) {
    ConfigHome home;
    auto watcher = makePelmor();
    watcher->OnIdle();
    EXPECT_EQ(watcher->presets().savePreset("Before"), 6);

    constexpr int kProcesses = 3;
    constexpr int kSteps = 30;
    auto name = [](int w, int k) {
        std::string n = "p";
        n += std::to_string(w);
        n += '-';
        n += std::to_string(k);
        return n;
    };
    std::vector<pid_t> children;
    for (int w = 0; w < kProcesses; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            {
                auto p = makePelmor();
                for (int k = 0; k < kSteps && code == 0; ++k) {
                    if (p->presets().savePreset(name(w, k).c_str()) < 6) code = 10;
                    if (k % 5 == 4) {
                        const int at = userIndexOf(*p, name(w, k - 1));
                        if (at < 0) code = 11;
                        p->presets().renamePreset(at, (name(w, k - 1) + "r").c_str());
                    }
                    if (k % 7 == 6) {
                        const int at = userIndexOf(*p, name(w, k - 2));
                        if (at >= 0) p->presets().deletePreset(at);
                    }
                    if (k % 3 == 0) p->OnIdle();
                }
            }
            _exit(code);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    std::multiset<std::string> expected{"Before"};
    for (int w = 0; w < kProcesses; ++w) {
        std::set<std::string> left;
        for (int k = 0; k < kSteps; ++k) {
            left.insert(name(w, k));
            if (k % 5 == 4 && left.erase(name(w, k - 1)) > 0) left.insert(name(w, k - 1) + "r");
            if (k % 7 == 6) left.erase(name(w, k - 2));
        }
        expected.insert(left.begin(), left.end());
    }
    EXPECT_EQ(namesInFile(home.presetFile()), expected);
    watcher->OnIdle();
    const std::vector<std::string> seen = userNames(*watcher);
    EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()), expected);
}

// An instance that has not read the file since others changed it (not connected, or no idle
// pass yet) edits the file as it is now: its save keeps the others' presets, and a rename or
// delete of a preset that is gone or renamed there changes nothing.
TEST(PelmorPresets, AStaleInstanceEditsTheFileAsItIsNow) {
    struct Case {
        const char* what;
        std::function<void(Pelmor& other)> meanwhile;
        std::function<void(Pelmor& stale)> act;
        std::multiset<std::string> file;
        bool announced;  // the stale instance advanced presetsGen
    };
    const Case cases[] = {
        {"save after ten saves elsewhere",
         [](Pelmor& o) {
             for (char i = '0'; i <= '9'; ++i) o.presets().savePreset(std::string{'O', i}.c_str());
         },
         [](Pelmor& s) { s.presets().savePreset("Mine"); },
         {"U1", "U2", "O0", "O1", "O2", "O3", "O4", "O5", "O6", "O7", "O8", "O9", "Mine"},
         true},
        {"rename of a preset deleted elsewhere",
         [](Pelmor& o) { o.presets().deletePreset(6); },
         [](Pelmor& s) { s.presets().renamePreset(6, "Renamed"); },
         {"U2"},
         false},
        {"delete of a preset renamed elsewhere",
         [](Pelmor& o) { o.presets().renamePreset(7, "V2"); },
         [](Pelmor& s) { s.presets().deletePreset(7); },
         {"U1", "V2"},
         false},
        {"delete of a preset saved over elsewhere",
         [](Pelmor& o) {
             hostSets(o, kParamSag, 0.91, fw::ParamSource::UI);
             o.presets().savePreset("U1");
         },
         [](Pelmor& s) { s.presets().deletePreset(6); },
         {"U2"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigHome home;
        auto stale = makePelmor();
        auto other = makePelmor();
        idleAll({stale.get(), other.get()});
        for (const char* n : {"U1", "U2"}) stale->presets().savePreset(n);
        idleAll({stale.get(), other.get()});
        ASSERT_EQ(userNames(*other), (std::vector<std::string>{"U1", "U2"}));

        c.meanwhile(*other);  // no idle pass for the stale instance
        const uint64_t gen = stale->registryClient().presetsGen();
        c.act(*stale);
        EXPECT_EQ(namesInFile(home.presetFile()), c.file);
        const std::vector<std::string> names = userNames(*stale);
        EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), c.file) << "it shows the file as it is";
        EXPECT_EQ(stale->registryClient().presetsGen(), c.announced ? gen + 1 : gen);
        other->OnIdle();
        const std::vector<std::string> otherNames = userNames(*other);
        EXPECT_EQ(std::multiset<std::string>(otherNames.begin(), otherNames.end()), c.file);
    }
}

// A preset file too large to read is left as it is: the instance shows no user presets,
// saves only in its own list, and once the file is usable again its next save brings those
// presets in with the file's.
TEST(PelmorPresets, AFileTooLargeToReadIsNeverReplaced) {
    ConfigHome home;
    ASSERT_EQ(std::system(("mkdir -p '" + home.dir() + "/Orvotone/Pelmor'").c_str()), 0);
    const std::string line =
        "0 1 0.500000 0.000000 0.450000 4.500000 -0.500000 30.000000 0.000000 0.000000 1.000000\tMy Bus\n";
    std::string big;
    while (big.size() <= pelmor::kMaxPresetFileBytes) big += line;
    writeFile(home.presetFile(), big);

    testing::internal::CaptureStderr();
    auto p = makePelmor();
    p->OnIdle();
    EXPECT_TRUE(userNames(*p).empty());
    EXPECT_EQ(p->presets().savePreset("Kept"), 6);
    EXPECT_EQ(currentName(*p), "Kept");
    EXPECT_FALSE(p->presets().saveUserPresets());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(home.presetFile()), std::string::npos) << log;
    EXPECT_TRUE(readFile(home.presetFile()) == big) << "the large file was changed";

    writeFile(home.presetFile(), line);  // the user trimmed it
    EXPECT_EQ(p->presets().savePreset("After"), 8);
    EXPECT_EQ(userNames(*p), (std::vector<std::string>{"My Bus", "Kept", "After"}));
    EXPECT_EQ(namesInFile(home.presetFile()), (std::multiset<std::string>{"My Bus", "Kept", "After"}));
}

}  // namespace
