#include "Kernels.h"

namespace pelmor::kernel {

Simd bestSimd() {
    static const Simd best = [] {
        __builtin_cpu_init();
        if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) return Simd::Baseline;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl"))
            return Simd::Avx512;
        return Simd::Avx2Fma;
    }();
    return best;
}

Simd supportedSimd(Simd simd) {
    const Simd best = bestSimd();
    return static_cast<int>(simd) <= static_cast<int>(best) ? simd : best;
}

const Table& table(Simd simd) {
    // Never hand out code the processor cannot run.
    switch (supportedSimd(simd)) {
        case Simd::Avx512:
            return avx512::table();
        case Simd::Avx2Fma:
            return avx2::table();
        default:
            return baseline::table();
    }
}

void phiFor(const Table& t, const double* u, double* out, int n, double power) {
    PhiShape shape;
    t.shape(shape, power);
    t.phi(u, out, n, shape);
}

}  // namespace pelmor::kernel
