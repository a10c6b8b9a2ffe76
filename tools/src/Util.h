// Small helpers shared by the host: number parsing, text, thread-safe output. (UTF-8/UTF-16
// conversion: Utf.h of pelmor_abi.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace phost {

// Parses the whole of `s` as a finite number.
bool parseDouble(std::string_view s, double& out);
bool parseInt(std::string_view s, long long& out);

std::string toLower(std::string_view s);
// Replaces line breaks so that an error message stays on one line.
std::string oneLine(std::string_view s);
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whole lines to stdout, never interleaved between threads, flushed at once.
void printLine(const std::string& line);

// Error that ends the program with a one-line message and the given exit code.
struct HostError {
    std::string message;
    int exitCode = 1;
};

}  // namespace phost
