#pragma once
// A private Xvfb for one test program: started on a display nobody uses, stopped at the end.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <X11/Xlib.h>

namespace displaytest {

class PrivateDisplay {
public:
    PrivateDisplay() {
        char lock[64], sock[64], name[16];
        for (int n = 150; n < 400; ++n) {
            std::snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
            std::snprintf(sock, sizeof sock, "/tmp/.X11-unix/X%d", n);
            std::snprintf(name, sizeof name, ":%d", n);
            if (access(lock, F_OK) != 0 && access(sock, F_OK) != 0) break;
        }
        name_ = name;
        pid_ = fork();
        if (pid_ == 0) {
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execlp("Xvfb", "Xvfb", name_.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once a client can connect.
        for (int i = 0; i < 200 && !ready_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Display* d = XOpenDisplay(name_.c_str())) {
                XCloseDisplay(d);
                ready_ = true;
            }
        }
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace displaytest
