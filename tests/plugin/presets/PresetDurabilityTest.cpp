// The writers make the new file durable before it takes the old one's place: the temporary
// file is synced to disk before the rename, and the folder after it. Watched from outside: a
// probe program writes the file with a preloaded shim logging its fsync and rename calls.

#include "PresetTestSupport.h"

#include <spawn.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>

extern char** environ;

namespace pelmor {
namespace {

using test::readFileOr;
using test::TempDir;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs the probe with the shim preloaded; returns its exit code (-1 when it did not run).
int runProbe(const std::string& writer, const std::string& file, const std::string& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "PELMOR_SYSCALL_LOG=", 19) != 0 &&
            std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.emplace_back(*e);
    }
    env.push_back(std::string("LD_PRELOAD=") + PELMOR_SYSCALL_SHIM);
    env.push_back("PELMOR_SYSCALL_LOG=" + log);
    // A sanitizer build's probe would refuse a preloaded library ahead of its runtime.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string probe = PELMOR_WRITE_PROBE;
    std::string writerArg = writer;
    std::string fileArg = file;
    char* argv[] = {probe.data(), writerArg.data(), fileArg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PresetFileDurability, TheTemporaryFileIsSyncedBeforeTheRenameAndTheFolderAfter) {
    for (const char* writer : {"whole", "merge"}) {
        SCOPED_TRACE(writer);
        TempDir tmp;
        char real[PATH_MAX];
        ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
        const std::string dir = std::string(real) + "/Orvotone/Pelmor";
        const std::string file = dir + "/presets.txt";
        const std::string log = std::string(real) + "/calls.log";
        ASSERT_EQ(runProbe(writer, file, log), 0);
        ASSERT_NE(readFileOr(file).find("\tProbe\n"), std::string::npos) << "the probe wrote the file";

        const std::vector<std::string> calls = lines(readFileOr(log, ""));
        std::string all;
        for (const std::string& c : calls) all += c + "\n";
        // The one rename onto the file, from a temporary file beside it.
        std::size_t renameAt = calls.size();
        std::string temp;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string suffix = " " + file;
            const std::string& c = calls[i];
            if (c.rfind("rename ", 0) == 0 && c.size() > suffix.size() &&
                c.compare(c.size() - suffix.size(), suffix.size(), suffix) == 0) {
                EXPECT_EQ(renameAt, calls.size()) << "one rename onto the file:\n" << all;
                renameAt = i;
                temp = c.substr(7, c.size() - 7 - suffix.size());
            }
        }
        ASSERT_LT(renameAt, calls.size()) << "no rename onto the file:\n" << all;
        EXPECT_EQ(temp.rfind(dir + "/", 0), 0u) << temp;

        bool tempSynced = false;
        for (std::size_t i = 0; i < renameAt; ++i) {
            tempSynced = tempSynced || calls[i] == "fsync " + temp || calls[i] == "fdatasync " + temp;
        }
        EXPECT_TRUE(tempSynced) << "the temporary file was not synced before the rename:\n" << all;
        bool dirSynced = false;
        for (std::size_t i = renameAt + 1; i < calls.size(); ++i) dirSynced = dirSynced || calls[i] == "fsync " + dir;
        EXPECT_TRUE(dirSynced) << "the folder was not synced after the rename:\n" << all;
    }
}

}  // namespace
}  // namespace pelmor
