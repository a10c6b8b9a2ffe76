// Flush-to-zero and denormals-are-zero, with every floating-point exception masked, for the
// lifetime of the guard; the caller's MXCSR comes back on every exit. Denormals in the feedback
// paths cost a hundredfold on x86, and a host that unmasked an exception must not turn a NaN
// or an overflow inside a block into a trap.
#pragma once

#include <xmmintrin.h>

namespace pelmor {

class DenormalGuard {
public:
    static constexpr unsigned kFlushToZero = 0x8000;       // FTZ
    static constexpr unsigned kDenormalsAreZero = 0x0040;  // DAZ
    static constexpr unsigned kAllExceptionsMasked = 0x1F80;
    static constexpr unsigned kMode = kFlushToZero | kDenormalsAreZero | kAllExceptionsMasked;

    DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kMode); }
    ~DenormalGuard() { _mm_setcsr(saved_); }
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
    unsigned saved_;
};

}  // namespace pelmor
