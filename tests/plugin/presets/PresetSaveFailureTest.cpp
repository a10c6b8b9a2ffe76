// Saves the preset file does not take: each cause leaves the file as it was, says why (to the
// caller and, once, on stderr), and a save after the cause is gone writes everything. A lock
// held by another writer is tried without waiting, and given up on after the bound.

#include "PresetStore.h"
#include "PresetTestSupport.h"
#include "SaveFaults.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace pelmor {
namespace {

using test::AsOrdinaryUser;
using test::readFileOr;
using test::StoppedLockHolder;
using test::TempDir;

PresetEdit saveEdit(const std::string& name) {
    MachineState m;
    m.sag = 0.25f;
    return PresetEdit{PresetEdit::Kind::Save, name, m, {}};
}

// The lines of `log` that start with "Pelmor: ".
std::vector<std::string> logLines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.rfind("Pelmor: ", 0) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A preset file of the ordinary user, 100 presets long, in a private folder.
struct UserFile {
    TempDir tmp;
    std::string dir = tmp / "cfg/Orvotone/Pelmor";
    std::string path = dir + "/presets.txt";
    std::string text = test::presetFileText(100);
    bool ok = test::makeUserFolder(tmp.path(), dir, text);
};

// Every cause: nothing written and the cause named, the file and its folder as they were, one
// report however often it is tried; once the cause is gone the same save writes and says so.
TEST(PresetSaveFailure, EachCauseIsReportedOnceAndTheFileKept) {
    for (const test::SaveFault& fault : test::saveFaults()) {
        SCOPED_TRACE(fault.what);
        UserFile file;
        ASSERT_TRUE(file.ok);
        ASSERT_GT(file.text.size(), test::kFullDiskBytes) << "the file must not fit the full disk";
        const std::shared_ptr<PresetStore> store = PresetStore::forPath(file.path);  // keeps what it reported
        std::string skip;
        if (!fault.make(file.path, skip)) {
            if (skip.empty()) ADD_FAILURE() << "could not be made";
            std::cout << "[ SKIPPED  ] " << fault.what << ": " << skip << "\n";
            continue;
        }

        testing::internal::CaptureStderr();
        {
            AsOrdinaryUser user;
            for (int attempt = 0; attempt < 3; ++attempt) {
                PresetLibrary lib;
                bool written = true;
                EXPECT_EQ(lib.commitEdits(file.path, {saveEdit("Mine")}, written, std::chrono::milliseconds(0)), -1);
                EXPECT_FALSE(written);
                EXPECT_EQ(lib.writeFailure, fault.failure) << "attempt " << attempt;
            }
        }
        const std::vector<std::string> lines = logLines(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(test::tempFiles(file.dir).empty()) << "a temporary file was left";
        fault.undo(file.path);
        ASSERT_EQ(lines.size(), 1u) << "one report for three tries";
        EXPECT_NE(lines[0].find(file.path), std::string::npos) << lines[0];
        if (fault.namesLockFile) {
            EXPECT_NE(lines[0].find(test::lockOf(file.path)), std::string::npos) << lines[0];
        }
        EXPECT_EQ(readFileOr(file.path), file.text);

        testing::internal::CaptureStderr();
        {
            AsOrdinaryUser user;
            PresetLibrary lib;
            bool written = false;
            EXPECT_EQ(lib.commitEdits(file.path, {saveEdit("Mine")}, written, std::chrono::milliseconds(0)), 106);
            EXPECT_TRUE(written);
            EXPECT_EQ(lib.writeFailure, PresetWriteFailure::None);
        }
        const std::vector<std::string> after = logLines(testing::internal::GetCapturedStderr());
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after[0].find("saved to " + file.path + " again"), std::string::npos) << after[0];
        EXPECT_EQ(readFileOr(file.path), file.text + formatPresetLine(Preset{"Mine", saveEdit("Mine").machine}));
        fault.cleanup(file.path);
    }
}

// flock needs no write access: a lock file another user left read-only still serves.
TEST(PresetSaveFailure, AReadOnlyLockFileOfAnotherOwnerStillLocks) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can leave a file of another owner";
    UserFile file;
    ASSERT_TRUE(file.ok);
    const std::string lock = test::lockOf(file.path);
    test::writeFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0444), 0);
    AsOrdinaryUser user;
    if (!user.binding()) GTEST_SKIP() << "file permissions cannot be made to bind here";
    const int writable = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
    if (writable >= 0) ::close(writable);
    ASSERT_LT(writable, 0) << "the ordinary user may not write it";
    PresetLibrary lib;
    bool written = false;
    EXPECT_EQ(lib.commitEdits(file.path, {saveEdit("Mine")}, written, std::chrono::milliseconds(0)), 106);
    EXPECT_TRUE(written);
    EXPECT_EQ(lib.writeFailure, PresetWriteFailure::None);
}

// Tries that do not wait find a held lock busy, and once they have found it held for the
// bound, held for good (said once); the lock's release lets the next try write. A try after
// a long pause starts counting anew.
TEST(PresetSaveFailure, ABusyLockIsGivenUpOnAfterTheBound) {
    UserFile file;
    ASSERT_TRUE(file.ok);
    const std::shared_ptr<PresetStore> store = PresetStore::forPath(file.path);
    StoppedLockHolder holder(file.path);
    ASSERT_TRUE(holder.stopped());

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    PresetLibrary lib;
    bool written = true;
    std::chrono::steady_clock::duration longestTry{};
    PresetWriteFailure failure = PresetWriteFailure::LockBusy;
    while (failure == PresetWriteFailure::LockBusy &&
           std::chrono::steady_clock::now() - start < PresetStore::kLockWait + std::chrono::seconds(5)) {
        const auto tryStart = std::chrono::steady_clock::now();
        lib.commitEdits(file.path, {saveEdit("Mine")}, written, std::chrono::milliseconds(0));
        longestTry = std::max(longestTry, std::chrono::steady_clock::now() - tryStart);
        EXPECT_FALSE(written);
        failure = lib.writeFailure;
        if (failure == PresetWriteFailure::LockBusy) {
            const auto left = store->remainingLockWait();
            EXPECT_LE(left, PresetStore::kLockWait) << "a writer willing to wait waits only for the rest";
            EXPECT_GE(left, PresetStore::kLockWait - (std::chrono::steady_clock::now() - start) -
                                std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto givenUpAfter = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failure, PresetWriteFailure::LockHeld);
    EXPECT_GE(givenUpAfter, PresetStore::kLockWait);
    EXPECT_LT(longestTry, PresetStore::kLockWait / 2) << "a try that must not wait waited";
    EXPECT_EQ(store->remainingLockWait(), std::chrono::milliseconds(0)) << "nothing left to wait for";
    lib.commitEdits(file.path, {saveEdit("Mine")}, written, std::chrono::milliseconds(0));
    EXPECT_EQ(lib.writeFailure, PresetWriteFailure::LockHeld);
    const std::vector<std::string> lines = logLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u) << "busy tries say nothing, the give-up says it once";
    EXPECT_NE(lines[0].find(test::lockOf(file.path)), std::string::npos) << lines[0];
    EXPECT_EQ(readFileOr(file.path), file.text);

    holder.release();
    EXPECT_EQ(lib.commitEdits(file.path, {saveEdit("Mine")}, written, std::chrono::milliseconds(0)), 106);
    EXPECT_TRUE(written);
    EXPECT_EQ(store->remainingLockWait(), PresetStore::kLockWait);
}

}  // namespace
}  // namespace pelmor
