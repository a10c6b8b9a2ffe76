// Preloaded into a preset writer by the durability test: logs, in call order, every fsync,
// fdatasync and rename the process makes, one line each, to the file named by
// PELMOR_SYSCALL_LOG ("fsync <path>", "fdatasync <path>", "rename <from> <to>"), then makes
// the real call. The wrappers are exported whatever the build's default visibility.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void logLine(const char* what, const char* a, const char* b) {
    const char* logPath = getenv("PELMOR_SYSCALL_LOG");
    if (logPath == nullptr) return;
    char line[3 * PATH_MAX];
    const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b != nullptr ? " " : "", b != nullptr ? b : "");
    if (n <= 0) return;
    // Raw system calls: the log must not go through anything this shim wraps.
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd < 0) return;
    (void)syscall(SYS_write, fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    syscall(SYS_close, fd);
}

void logFd(const char* what, int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    logLine(what, target, nullptr);
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int fsync(int fd) {
    logFd("fsync", fd);
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
    logFd("fdatasync", fd);
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
    logLine("rename", from, to);
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

__attribute__((visibility("default"))) int renameat(int fromDir, const char* from, int toDir, const char* to) {
    logLine("rename", from, to);
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(fromDir, from, toDir, to);
}

}  // extern "C"
