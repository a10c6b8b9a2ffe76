/*
 * Number parsing that rejects partial or out-of-range text, ASCII-only text helpers, printf-style
 * formatting into a std::string, and a stdout writer whose lines are kept whole by a
 * function-local mutex.
 */
#include "Util.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace phost {

bool parseDouble(std::string_view s, double& out) {
    // Input longer than 64 characters is refused before copying. The copy gives strtod the
    // terminating NUL that a string_view lacks.
    if (s.empty() || s.size() > 64) return false;
    std::string tmp(s);
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(tmp.c_str(), &end);
    // Trailing text fails the parse: for "1.5x", end stops at 'x'. Leading whitespace is skipped
    // by strtod, so " 1.5" parses.
    if (end != tmp.c_str() + tmp.size() || errno == ERANGE || !std::isfinite(d)) return false;
    out = d;
    return true;
}

bool parseInt(std::string_view s, long long& out) {
    if (s.empty() || s.size() > 32) return false;
    std::string tmp(s);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(tmp.c_str(), &end, 10);
    if (end != tmp.c_str() + tmp.size() || errno == ERANGE) return false;
    out = v;
    return true;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string oneLine(std::string_view s) {
    std::string out;
    for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string fmt(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass measures the length with a null buffer and consumes ap, so the second pass
    // uses the copy ap2. Its size+1 covers the NUL that std::string already keeps. A negative n
    // gives an empty string.
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, ap2);
    va_end(ap2);
    return out;
}

void printLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace phost
