#include "XvfbSession.h"

// Google Test first: Xlib defines macros (None, Bool) that its headers use as names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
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

bool waitForServer(pid_t pid, const std::string& name) {
    for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(name.c_str())) {
            XCloseDisplay(d);
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Starts Xvfb with `options` on a display it picks itself; the pid, or -1.
pid_t launchXvfb(const std::vector<std::string>& options, std::string& name) {
    // Xvfb picks a free display itself and writes its number to the pipe. Choosing a number here
    // and starting a server on it races with other test programs doing the same: a server that
    // loses the race exits, and connecting to the number then reaches the other program's server.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        // Everything the child needs is made before the fork: only async-signal-safe calls may
        // follow it in a process with threads.
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd",   fd,        "-nolisten", "tcp", "-screen",
                                         "0",    "2400x1600x24", "-noreset"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return -1;
        }
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        name = ":" + number;
        if (!number.empty() && waitForServer(pid, name)) return pid;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

class XvfbEnvironment : public ::testing::Environment {
public:
    void TearDown() override { stopXvfb(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

bool startXvfb() {
    if (serverPid > 0) return true;
    serverPid = launchXvfb({}, display);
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

ExtraXvfb::ExtraXvfb(const std::vector<std::string>& options) { pid_ = launchXvfb(options, display_); }

ExtraXvfb::~ExtraXvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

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
