/*
 * Detects the processor's instruction sets and hands out the matching kernel table, never one
 * above what the processor runs. bestSimd caches its answer in a function-local static, so the
 * feature query runs once per process.
 */
#include "Kernels.h"

namespace pelmor::kernel {

CpuFeatures cpuFeatures() {
    __builtin_cpu_init();
    CpuFeatures cpu;
    cpu.avx2 = __builtin_cpu_supports("avx2");
    cpu.fma = __builtin_cpu_supports("fma");
    cpu.avx512f = __builtin_cpu_supports("avx512f");
    cpu.avx512dq = __builtin_cpu_supports("avx512dq");
    cpu.avx512vl = __builtin_cpu_supports("avx512vl");
    return cpu;
}

Simd bestSimdFor(const CpuFeatures& cpu) {
    // The AVX-512 build also uses AVX2 and FMA instructions.
    if (!(cpu.avx2 && cpu.fma)) return Simd::Baseline;
    // All three AVX-512 subsets are required; lacking any one of them falls back to AVX2 with FMA.
    if (cpu.avx512f && cpu.avx512dq && cpu.avx512vl) return Simd::Avx512;
    return Simd::Avx2Fma;
}

Simd bestSimd() {
    static const Simd best = bestSimdFor(cpuFeatures());
    return best;
}

Simd supportedSimd(Simd simd) {
    const Simd best = bestSimd();
    // Relies on the enum's rising order: asking for Avx512 on a processor that runs only Avx2Fma
    // returns Avx2Fma.
    return static_cast<int>(simd) <= static_cast<int>(best) ? simd : best;
}

const Table& tableFor(Simd simd, Simd best) {
    // Never hand out code the processor cannot run.
    switch (static_cast<int>(simd) <= static_cast<int>(best) ? simd : best) {
        case Simd::Avx512:
            return avx512::table();
        case Simd::Avx2Fma:
            return avx2::table();
        default:
            return baseline::table();
    }
}

const Table& table(Simd simd) { return tableFor(simd, bestSimd()); }

void phiFor(const Table& t, const double* u, double* out, int n, double power) {
    // The shape is prepared again on the stack for each call, so the table and series are rebuilt
    // every time.
    PhiShape shape;
    t.shape(shape, power);
    t.phi(u, out, n, shape);
}

}  // namespace pelmor::kernel
