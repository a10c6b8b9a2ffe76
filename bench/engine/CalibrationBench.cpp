// What a machine-wide edit of Bias costs the audio thread: 64 engines in one process (one per
// track), 64-frame blocks at 48 kHz, each block starting as the plug-in's does (settings rebuilt
// from the parameter values, the drive calibrated, applied) and then processed. With Bias moving
// every block every instance recalibrates in every block; "steady" leaves Bias alone. Each
// iteration is one block of all 64 instances, timed on the thread's CPU clock (other processes
// on a busy machine do not count); the counters give the mean and the worst block in
// microseconds. "plain" recalibrates with the two 512-point loops the quick calibration replaces.
// "knee" drags Knee instead: every instance then recalibrates and also prepares its curve for the
// new exponent.
//
// BM_Calibrate* time one calibration alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <memory>
#include <vector>

#include "PelmorEngine.h"

namespace {

constexpr int kInstances = 64;
constexpr int kBlock = 64;
constexpr double kRate = 48000.0;

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

enum Mode { Steady = 0, Moving = 1, MovingPlain = 2, KneeMoving = 3 };

double plainTrim(const pelmor::MachineParams& p) {
    const pelmor::CharacterDef& row = pelmor::characterRow(p.character);
    const double t = row.driveScale * pelmor::curveLevel(row.bias, row.knee) / pelmor::curveLevel(p.bias, p.knee);
    return std::clamp(t, 0.05, 9.99);
}

void BM_SixtyFourInstances(benchmark::State& state) {
    const Mode mode = static_cast<Mode>(state.range(0));
    std::vector<std::unique_ptr<pelmor::PelmorEngine>> engines;
    std::vector<pelmor::DriveCalibration> calibrations(kInstances);
    double values[pelmor::param::kCount];
    for (int i = 0; i < pelmor::param::kCount; ++i) values[i] = pelmor::kParamTable[i].def;
    for (int k = 0; k < kInstances; ++k) {
        engines.push_back(std::make_unique<pelmor::PelmorEngine>());
        engines.back()->prepare(kRate, kBlock);
        engines.back()->apply(pelmor::settingsFromValues(values, calibrations[k]));
    }
    std::vector<double> l(kBlock), r(kBlock);
    long block = 0;
    double worst = 0.0;
    double total = 0.0;
    for (auto _ : state) {
        // A slow drag of Bias (or Knee) across its range, a new value every block.
        const double drag = std::sin(0.01 * static_cast<double>(block));
        if (mode == Moving || mode == MovingPlain) values[pelmor::param::kBias] = 0.5 + 0.45 * drag;
        if (mode == KneeMoving) values[pelmor::param::kKnee] = 7.5 + 6.4 * drag;
        const double start = threadSeconds();
        for (int k = 0; k < kInstances; ++k) {
            pelmor::PelmorEngine& e = *engines[k];
            pelmor::EngineSettings s = pelmor::settingsFromValues(values, calibrations[k]);
            if (mode == MovingPlain) {
                s.driveTrim = plainTrim(s.machine);
                s.makeup = pelmor::makeupFor(s.machine.character, s.driveTrim, s.machine.machineDrive, s.trackDrive);
            }
            e.apply(s);
            for (int i = 0; i < kBlock; ++i) {
                const double t = static_cast<double>(block * kBlock + i) / kRate;
                l[i] = 0.3 * std::sin(2.0 * M_PI * (110.0 + k) * t);
                r[i] = 0.25 * std::sin(2.0 * M_PI * (165.0 + k) * t);
            }
            e.process(l.data(), r.data(), kBlock, static_cast<double>(block * kBlock) / kRate);
            benchmark::DoNotOptimize(l.data());
        }
        const double seconds = threadSeconds() - start;
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        total += seconds;
        ++block;
    }
    state.counters["mean_block_us"] = total / static_cast<double>(std::max<long>(block, 1)) * 1e6;
    state.counters["worst_block_us"] = worst * 1e6;
}
BENCHMARK(BM_SixtyFourInstances)
    ->Arg(Steady)
    ->Arg(Moving)
    ->Arg(MovingPlain)
    ->Arg(KneeMoving)
    ->ArgName("mode")
    ->UseManualTime();

void BM_CalibrateQuick(benchmark::State& state) {
    pelmor::MachineParams p;
    double bias = 0.0;
    for (auto _ : state) {
        p.bias = bias;
        benchmark::DoNotOptimize(pelmor::calibrateDrive(p));
        bias = bias > 0.99 ? 0.0 : bias + 0.01;
    }
}
BENCHMARK(BM_CalibrateQuick);

void BM_CalibratePlain(benchmark::State& state) {
    pelmor::MachineParams p;
    double bias = 0.0;
    for (auto _ : state) {
        p.bias = bias;
        benchmark::DoNotOptimize(plainTrim(p));
        bias = bias > 0.99 ? 0.0 : bias + 0.01;
    }
}
BENCHMARK(BM_CalibratePlain);

}  // namespace

BENCHMARK_MAIN();
