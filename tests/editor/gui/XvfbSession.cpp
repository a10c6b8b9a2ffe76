#include "XvfbSession.h"

// Google Test first: Xlib defines macros (None, Bool) that its headers use as names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace guitest {
namespace {

pid_t serverPid = -1;
std::string display;
std::string configDir;
std::string registryName;

bool displayFree(int n) {
    struct stat st {};
    char lock[64];
    char socket[64];
    std::snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
    std::snprintf(socket, sizeof socket, "/tmp/.X11-unix/X%d", n);
    return stat(lock, &st) != 0 && stat(socket, &st) != 0;
}

bool waitForServer() {
    for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(display.c_str())) {
            XCloseDisplay(d);
            return true;
        }
        int status = 0;
        if (waitpid(serverPid, &status, WNOHANG) == serverPid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class XvfbEnvironment : public ::testing::Environment {
public:
    void TearDown() override { stopXvfb(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

bool startXvfb() {
    if (serverPid > 0) return true;
    // A display number unlikely to meet another test program's.
    for (int n = 100 + static_cast<int>(getpid() % 400); n < 1000; ++n) {
        if (!displayFree(n)) continue;
        char name[16];
        std::snprintf(name, sizeof name, ":%d", n);
        display = name;
        serverPid = fork();
        if (serverPid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "2400x1600x24", "-noreset",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (serverPid < 0) return false;
        if (waitForServer()) break;
        kill(serverPid, SIGKILL);
        waitpid(serverPid, nullptr, 0);
        serverPid = -1;
    }
    if (serverPid < 0) return false;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    char registry[64];
    std::snprintf(registry, sizeof registry, "pelmor_guitest_%d", static_cast<int>(getpid()));
    registryName = registry;
    setenv("PELMOR_REGISTRY_NAME", registryName.c_str(), 1);
    char tmpl[] = "/tmp/pelmor-guitest-XXXXXX";
    if (const char* dir = mkdtemp(tmpl)) {
        configDir = dir;
        setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
    }
    return true;
}

void stopXvfb() {
    if (serverPid > 0) {
        kill(serverPid, SIGTERM);
        waitpid(serverPid, nullptr, 0);
        serverPid = -1;
    }
    if (!registryName.empty()) std::filesystem::remove(std::filesystem::path("/dev/shm") / registryName);
    if (!configDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(configDir, ec);
    }
}

const std::string& displayName() { return display; }

std::string runCapture(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace guitest
