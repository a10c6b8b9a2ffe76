#pragma once

// The engine's per-sample hot loops, compiled three times: for the x86-64 baseline (SSE2), for
// AVX2 with FMA, and for AVX-512 (F, DQ, VL; the curve then runs on 8 lanes). The engine picks
// the best one the processor offers at run time.

namespace pelmor {

struct Oversampler;
struct SaturationStage;

// In rising order: each set includes the ones before it.
enum class Simd { Baseline, Avx2Fma, Avx512 };

namespace kernel {

// Largest number of base-rate samples one kernel call handles.
inline constexpr int kMaxRun = 128;

// Mantissa intervals of the table in PhiShape.
inline constexpr int kPhiTable = 128;

// What the curve phi_p needs for one exponent p, prepared once per p (Table::shape). With
// a = |u|, L = log2 a and w = 2^-|p L|, phi_p(u) = sign(u) min(a, 1) (1 + w)^(-1/p): the last
// factor comes from this table and a short series instead of a further log2 and exp2.
struct PhiShape {
    double power = 0.0;     // the p the rest was built for; 0, never a knee, until it is built
    double series[6] = {};  // binomial coefficients of (1 + r)^(-1/p) for r^1 .. r^6
    // Per interval j of [1, 2): 1/c and c^(-1/p) at its centre c = 1 + (j + 0.5)/kPhiTable.
    double entry[kPhiTable][2] = {};
};

// One run of both channels of a chain through the oversamplers and the curve.
struct CurveRun {
    Oversampler* os[2];     // left, right (same quality)
    double* delayLine[2];   // the oversamplers' added-delay lines
    const double* in[2];    // base-rate input (after high-pass and tilt), n samples each
    const double* ceiling;  // per-sample ceiling, already held inside 0.001..1
    double drive;
    double bias;
    const PhiShape* shape;  // the curve's exponent; unused when linear
    int n;                  // 0..kMaxRun
    double* out[2];         // curve output after the added delay, n samples each
    // No curve: the input goes up and straight back down. The dry signal takes this path so that
    // its phase follows the filters the wet signal passes.
    bool linear;
};

// The end of the block loop for one run: makeup and loudness, crossfade blend, drift lines,
// latency-aligned dry signal, mix and trim.
struct OutputRun {
    int n;
    const double* run[2];    // running chain after DC blocker and band
    const double* loudness;  // per-sample loudness factor
    double makeup;
    int nFade;                 // samples of the run still crossfading
    const double* fade[2];     // fading chain, nFade samples
    const double* fadeWeight;  // weight of the running chain per fading sample
    double fadeMakeup;
    double fadeLoudness;
    const double* driftMs;  // per-sample drift modulation
    double* line[2];        // drift lines, sharing the geometry below
    int lineLength;
    double baseDelay;
    double msToSamples;
    int* lineWritePos;     // shared write position (both lines)
    const double* raw[2];  // cleaned input
    double* dryLine[2];
    int dryLength;
    int dryDelay;
    int* dryWritePos;
    double* dryOut[2];   // may be null
    bool dryOutBlended;  // dryOut takes the dry signal as blended below, not the delayed input
    // The dry signal to blend, phase-aligned with the wet one (null: the delayed input).
    const double* coherent[2];
    double mix;
    double gain;  // output trim
    double* out[2];
};

struct Table {
    // Up-sampling cascade, curve, down-sampling cascade and added delay.
    void (*oversampledCurve)(const CurveRun& run);
    // DC blocker and band of both stages, in place, band amount per sample.
    void (*stagePost)(SaturationStage& left, SaturationStage& right, double* yl, double* yr, const double* amount,
                      int n);
    // out[i] = phi_p(u[i]) for n values (any n), p as prepared in `shape`.
    void (*phi)(const double* u, double* out, int n, const PhiShape& shape);
    // Prepares `shape` for the exponent `power` (at least 1; the curve's knee).
    void (*shape)(PhiShape& shape, double power);
    // Writes every sample of the run. A sample pair whose output is not a number or is beyond
    // 1e9 in magnitude is written as 0 (the rest of the run as computed), and the call then
    // returns false: the engine resets after such a chunk.
    bool (*output)(const OutputRun& run);
};

// The processor features the builds above need.
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
    bool avx512dq = false;
    bool avx512vl = false;
};
// This processor's features (as the processor and the operating system enable them).
CpuFeatures cpuFeatures();
// The fastest set a processor with these features runs.
Simd bestSimdFor(const CpuFeatures& cpu);
// The build of `simd` if it is at most `best` (the fastest set the processor runs), else `best`'s.
const Table& tableFor(Simd simd, Simd best);

// tableFor with this processor's best set.
const Table& table(Simd simd);
// phi_power over n values with a shape prepared on the stack: for occasional calls; the engine
// keeps its shapes.
void phiFor(const Table& table, const double* u, double* out, int n, double power);
// The fastest instruction set this processor supports.
Simd bestSimd();
// `simd` if this processor runs it, else the best one below it that it does run.
Simd supportedSimd(Simd simd);

namespace baseline {
const Table& table();
}
namespace avx2 {
const Table& table();
}
namespace avx512 {
const Table& table();
}

}  // namespace kernel
}  // namespace pelmor
