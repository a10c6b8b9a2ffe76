// The floating-point mode of a block: flush-to-zero, denormals-are-zero and all exceptions
// masked while the guard lives, whatever mode the calling host runs in, and the host's mode
// back afterwards.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <limits>

#include "DenormalGuard.h"

namespace {

using pelmor::DenormalGuard;

// MXCSR bits, as the processor defines them.
constexpr unsigned kFlushToZeroAndDenormalsAreZero = 0x8040;
constexpr unsigned kAllExceptionsMasked = 0x1F80;
constexpr unsigned kStickyFlags = 0x3F;  // exception flags raised by earlier arithmetic
constexpr unsigned kRoundingBits = 0x6000;
constexpr unsigned kDivideByZeroMask = 0x0200;
constexpr unsigned kInvalidMask = 0x0080;

// Restores the test program's own mode whatever a case leaves behind.
class FloatingPointMode : public ::testing::Test {
protected:
    void SetUp() override { saved_ = _mm_getcsr(); }
    void TearDown() override { _mm_setcsr(saved_); }

private:
    unsigned saved_ = 0;
};

struct HostMode {
    const char* name;
    unsigned csr;
};

const HostMode kHostModes[] = {
    {"default", kAllExceptionsMasked},
    {"division by zero traps", kAllExceptionsMasked & ~kDivideByZeroMask},
    {"invalid operation traps", kAllExceptionsMasked & ~kInvalidMask},
    {"nothing masked", 0x0000},
    {"already flushing", kAllExceptionsMasked | kFlushToZeroAndDenormalsAreZero},
    {"rounds toward zero", kAllExceptionsMasked | kRoundingBits},
};

TEST_F(FloatingPointMode, EveryHostModeIsFlushedAndMaskedInsideAndRestoredAfter) {
    for (const HostMode& m : kHostModes) {
        _mm_setcsr(m.csr);
        {
            DenormalGuard guard;
            const unsigned inside = _mm_getcsr();
            EXPECT_EQ(inside & kFlushToZeroAndDenormalsAreZero, kFlushToZeroAndDenormalsAreZero) << m.name;
            EXPECT_EQ(inside & kAllExceptionsMasked, kAllExceptionsMasked) << m.name;
            EXPECT_EQ(inside & kRoundingBits, m.csr & kRoundingBits) << m.name << ": rounding is the host's";
        }
        EXPECT_EQ(_mm_getcsr() & ~kStickyFlags, m.csr) << m.name;
    }
}

TEST_F(FloatingPointMode, ArithmeticInsideTheGuardNeitherMakesDenormalsNorTraps) {
    // Unmasked, a division by zero or an invalid operation raises SIGFPE: the test would die.
    _mm_setcsr(kAllExceptionsMasked & ~(kDivideByZeroMask | kInvalidMask));
    // Volatile on both sides keeps the arithmetic between the guard's two MXCSR writes.
    volatile double tiny = std::numeric_limits<double>::min();  // smallest normal
    volatile double zero = 0.0;
    volatile double product = 1.0, quotient = 0.0, invalid = 0.0;
    {
        DenormalGuard guard;
        product = tiny * 0.25;  // would be a denormal
        quotient = 1.0 / zero;
        invalid = zero / zero;
    }
    EXPECT_EQ(static_cast<double>(product), 0.0);
    EXPECT_TRUE(std::isinf(static_cast<double>(quotient)));
    EXPECT_TRUE(std::isnan(static_cast<double>(invalid)));
    volatile double denormalInput = std::numeric_limits<double>::denorm_min();
    volatile double doubled = 1.0;
    {
        DenormalGuard guard;
        doubled = denormalInput * 2.0;  // a denormal operand reads as zero
    }
    EXPECT_EQ(static_cast<double>(doubled), 0.0);
}

TEST_F(FloatingPointMode, NestedGuardsGiveBackTheOuterModeInTurn) {
    const unsigned host = kAllExceptionsMasked | kRoundingBits;
    _mm_setcsr(host);
    {
        DenormalGuard outer;
        const unsigned outerMode = _mm_getcsr();
        {
            DenormalGuard inner;
            EXPECT_EQ(_mm_getcsr() & kFlushToZeroAndDenormalsAreZero, kFlushToZeroAndDenormalsAreZero);
        }
        EXPECT_EQ(_mm_getcsr() & ~kStickyFlags, outerMode & ~kStickyFlags);
    }
    EXPECT_EQ(_mm_getcsr() & ~kStickyFlags, host);
}

}  // namespace
