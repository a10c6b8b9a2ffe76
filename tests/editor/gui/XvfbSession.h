#pragma once
// One Xvfb for the whole test program, on a free display, with Mesa's software GL, a private
// registry segment and a private configuration folder; stopped and cleaned up at the end.

#include <string>

namespace guitest {

// Starts the server once (the first call); false when Xvfb could not be started.
bool startXvfb();
void stopXvfb();
// ":N" of the running server.
const std::string& displayName();

// Runs `command` with the test environment, returns its stdout; exit status in *status.
std::string runCapture(const std::string& command, int* status = nullptr);

}  // namespace guitest
