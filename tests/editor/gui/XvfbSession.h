#pragma once
// One Xvfb for the whole test program, on a free display, with Mesa's software GL, a private
// registry segment and a private configuration folder; stopped and cleaned up at the end.

#include <string>
#include <vector>

#include <sys/types.h>

namespace guitest {

// One more X server beside the program's own, with extra server options (for instance one
// without the GLX extension); stopped when the object goes.
class ExtraXvfb {
public:
    explicit ExtraXvfb(const std::vector<std::string>& options);
    ~ExtraXvfb();
    ExtraXvfb(const ExtraXvfb&) = delete;
    ExtraXvfb& operator=(const ExtraXvfb&) = delete;
    bool ready() const { return pid_ > 0; }
    // ":N" of this server.
    const std::string& name() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Starts the server once (the first call); false when Xvfb could not be started.
bool startXvfb();
void stopXvfb();
// ":N" of the running server.
const std::string& displayName();

// Runs `command` with the test environment, returns its stdout; exit status in *status.
std::string runCapture(const std::string& command, int* status = nullptr);

}  // namespace guitest
