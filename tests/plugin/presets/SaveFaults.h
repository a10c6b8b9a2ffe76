#pragma once
// Ways a save of the user preset file fails, each put in place and taken away again around one
// preset file: a folder that cannot be written, a full disk, and what may stand at the place
// of the writers' lock file. Saves are made as an ordinary user (AsOrdinaryUser), so that
// permissions bind when the tests run as root; the folder belongs to that user.

#include "PresetLibrary.h"
#include "PresetTestSupport.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace pelmor::test {

struct SaveFault {
    const char* what;
    PresetWriteFailure failure;
    // Puts the fault in place for the preset file `path`, whose folder exists; false, with the
    // reason in `skip`, when this machine cannot make it.
    std::function<bool(const std::string& path, std::string& skip)> make;
    std::function<void(const std::string& path)> undo;
    bool namesLockFile = false;  // the report names the lock file
    // Run when the case is over, after the save that followed undo().
    std::function<void(const std::string& path)> cleanup = [](const std::string&) {};
};

inline std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
inline std::string lockOf(const std::string& path) { return path + ".lock"; }

// A preset file of `count` presets "File<n>", about 100 bytes each.
inline std::string presetFileText(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        MachineState m;
        m.sag = static_cast<float>(i % 100) / 100.0f;
        text += formatPresetLine(Preset{"File" + std::to_string(i), m});
    }
    return text;
}

// The folder `dir` (made) and the preset file in it (`text`), all belonging to the ordinary
// user and reachable by it from the temporary directory `root`.
inline bool makeUserFolder(const std::string& root, const std::string& dir, const std::string& text) {
    if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return false;
    writeFile(dir + "/presets.txt", text);
    if (::geteuid() != 0) return true;
    for (std::string d = dir; d.size() >= root.size(); d = folderOf(d)) {
        if (::chmod(d.c_str(), 0755) != 0) return false;
        if (d == root) break;
    }
    return ::chown(dir.c_str(), kNobody, kNobody) == 0 &&
           ::chown((dir + "/presets.txt").c_str(), kNobody, kNobody) == 0;
}

// The file size limit a full disk is played with: below the preset files the tests write.
inline constexpr rlim_t kFullDiskBytes = 4096;

// Mounts made from here on are this thread's alone (a mount namespace of its own, private).
// False, with the reason in `skip`, where that is not allowed (no CAP_SYS_ADMIN).
inline bool privateMounts(std::string& skip) {
    static const bool ok =
        ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!ok) skip = "mounts cannot be made here (no CAP_SYS_ADMIN)";
    return ok;
}

// A small file system over `dir` holding the preset file and then filled up; undo() frees
// room for one more preset file.
inline bool mountFullDisk(const std::string& path, std::string& skip) {
    const std::string dir = folderOf(path);
    const std::string text = readFileOr(path);
    if (!privateMounts(skip)) return false;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=32k,mode=0777") != 0) return false;
    writeFile(path, text);
    if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0) return false;
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(512, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {}
    ::close(fd);
    return readFileOr(path) == text;
}

inline std::vector<SaveFault> saveFaults() {
    // Made by root (the tests' process), so "another owner" for the ordinary user saving.
    const auto rootFile = [](const std::string& file, mode_t mode) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return false;
        ::close(fd);
        return ::chmod(file.c_str(), mode) == 0;
    };
    const auto permissionsBind = [](std::string& skip) {
        AsOrdinaryUser user;
        if (!user.binding()) skip = "file permissions cannot be made to bind here (no CAP_SETUID)";
        return user.binding();
    };
    return {
        {"a read-only folder", PresetWriteFailure::FolderNotWritable,
         [=](const std::string& path, std::string& skip) {
             return permissionsBind(skip) && ::chmod(folderOf(path).c_str(), 0555) == 0;
         },
         [](const std::string& path) { ::chmod(folderOf(path).c_str(), 0755); }},
        {"a read-only folder with the lock file in it", PresetWriteFailure::FolderNotWritable,
         [=](const std::string& path, std::string& skip) {
             return permissionsBind(skip) && rootFile(lockOf(path), 0644) && ::chmod(folderOf(path).c_str(), 0555) == 0;
         },
         [](const std::string& path) { ::chmod(folderOf(path).c_str(), 0755); }},
        {"a read-only file system", PresetWriteFailure::FolderNotWritable,
         [](const std::string& path, std::string& skip) {
             const std::string dir = folderOf(path);
             return privateMounts(skip) && ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
         },
         [](const std::string& path) { ::umount2(folderOf(path).c_str(), MNT_DETACH); }},
        {"a full disk", PresetWriteFailure::DiskFull, mountFullDisk,
         [](const std::string& path) { ::unlink((folderOf(path) + "/filler").c_str()); }, false,
         [](const std::string& path) { ::umount2(folderOf(path).c_str(), MNT_DETACH); }},
        {"a full disk (the file size limit)", PresetWriteFailure::DiskFull,
         [](const std::string&, std::string&) {
             // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit limit{};
             ::getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = kFullDiskBytes;
             return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
         },
         [](const std::string&) {
             rlimit limit{};
             ::getrlimit(RLIMIT_FSIZE, &limit);
             limit.rlim_cur = limit.rlim_max;
             ::setrlimit(RLIMIT_FSIZE, &limit);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
        {"a directory at the lock file's place", PresetWriteFailure::LockUnusable,
         [](const std::string& path, std::string&) { return ::mkdir(lockOf(path).c_str(), 0777) == 0; },
         [](const std::string& path) { ::rmdir(lockOf(path).c_str()); }, true},
        {"a FIFO at the lock file's place", PresetWriteFailure::LockUnusable,
         [](const std::string& path, std::string&) { return ::mkfifo(lockOf(path).c_str(), 0666) == 0; },
         [](const std::string& path) { ::unlink(lockOf(path).c_str()); }, true},
        {"a dangling link at the lock file's place", PresetWriteFailure::LockUnusable,
         [](const std::string& path, std::string&) {
             return ::symlink("gone/presets.txt.lock", lockOf(path).c_str()) == 0;
         },
         [](const std::string& path) { ::unlink(lockOf(path).c_str()); }, true},
        {"a lock file of another owner that only it may read", PresetWriteFailure::LockUnusable,
         [=](const std::string& path, std::string& skip) {
             if (::geteuid() != 0) skip = "only root can leave a file of another owner";
             return ::geteuid() == 0 && permissionsBind(skip) && rootFile(lockOf(path), 0600);
         },
         [](const std::string& path) { ::unlink(lockOf(path).c_str()); }, true},
    };
}

}  // namespace pelmor::test
