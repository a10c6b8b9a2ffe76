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
        // Xvfb picks a free display itself and writes its number to the pipe, so two programs
        // starting servers at once never race for the same number.
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 1);
            dup2(devNull, 2);
            char fd[16];
            std::snprintf(fd, sizeof fd, "%d", fds[1]);
            // -noreset: without it the server resets when the readiness probe below disconnects,
            // and a client connecting during the reset is refused.
            execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char number[16] = {};
        size_t got = 0;
        while (got + 1 < sizeof number) {
            const ssize_t n = read(fds[0], number + got, 1);
            if (n <= 0 || number[got] == '\n') break;
            ++got;
        }
        close(fds[0]);
        number[got] = '\0';
        if (got == 0 || number[got - 1] == '\n') return;
        name_ = std::string(":") + number;
        // Ready once a client can connect.
        for (int i = 0; i < 200 && !ready_; ++i) {
            if (Display* d = XOpenDisplay(name_.c_str())) {
                XCloseDisplay(d);
                ready_ = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
