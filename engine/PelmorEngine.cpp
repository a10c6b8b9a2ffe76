/*
 * Runs the stereo saturation chain block by block. Each block is split into chunks, and the first
 * pass cleans the input, high-passes it and meters it. Every control interval of about 1 ms,
 * controlStep turns the metered load into targets for ceiling, band amount, loudness and drift,
 * and the chain ramps toward them linearly per sample. The second pass runs the oversampled curve
 * and the stage filters, plus a second "fade" chain while a shape crossfade is running. The output
 * kernel then blends makeup, drift, the dry path and mix. Settings enter through apply or
 * setMachine, which sanitise them and calibrate the drive; prepare must run before process.
 */
#include "PelmorEngine.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>

#include "DenormalGuard.h"

namespace pelmor {

namespace {

// Finite values beyond the limit are clamped to ±kInputLimit, but any non-finite value, including
// ±infinity, becomes 0. The negated test also catches NaN.
inline double cleanSample(double x) {
    if (!(std::fabs(x) <= PelmorEngine::kInputLimit)) {
        return std::isfinite(x) ? (x > 0.0 ? PelmorEngine::kInputLimit : -PelmorEngine::kInputLimit) : 0.0;
    }
    return x;
}

}  // namespace

// Recomputes only on the first call or when the character row, bias or knee changes, since
// calibrateDrive depends on nothing else; computed_ counts the recomputations. Characters that map
// to the same row share the cached trim.
double DriveCalibration::operator()(const MachineParams& p) {
    const int row = characterIndex(p.character);
    if (!valid_ || row != row_ || p.bias != bias_ || p.knee != knee_) {
        trim_ = calibrateDrive(p);
        row_ = row;
        bias_ = p.bias;
        knee_ = p.knee;
        valid_ = true;
        ++computed_;
    }
    return trim_;
}

// A fresh cache, so this overload always calibrates.
EngineSettings settingsFromValues(const double values[param::kCount]) {
    DriveCalibration calibration;
    return settingsFromValues(values, calibration);
}

// Order matters: the machine record must exist before calibration, and makeup needs both the trim
// and the clamped track drive. Anchor is on at 0.5 and above.
EngineSettings settingsFromValues(const double values[param::kCount], DriveCalibration& calibration) {
    EngineSettings s;
    s.machine = machineParamsFromValues(values);
    s.driveTrim = calibration(s.machine);
    s.trackDrive = clampToParam(param::kDrive, values[param::kDrive]);
    s.mix = clampToParam(param::kMix, values[param::kMix]);
    s.outDb = clampToParam(param::kOut, values[param::kOut]);
    s.anchored = values[param::kAnchor] >= 0.5;
    s.makeup = makeupFor(s.machine.character, s.driveTrim, s.machine.machineDrive, s.trackDrive);
    return s;
}

// The dry delay buffers get their full capacity once here, so prepare and reset only refill them.
PelmorEngine::PelmorEngine() {
    for (auto& b : dryBuf_) b.assign(kDryCapacity, 0.0);
    setSimd(kernel::bestSimd());
}

// kernels_ points at the kernel table for the chosen level, and every later kernel call goes
// through it.
void PelmorEngine::setSimd(Simd simd) {
    simd_ = kernel::supportedSimd(simd);
    kernels_ = &kernel::table(simd_);
}

// Example: a base delay of 12.7 samples gives 12 + kOsTotalDelay.
int PelmorEngine::latencySamples() const {
    return static_cast<int>(std::floor(driftLine_[0].baseDelay)) + kOsTotalDelay;
}

// A non-finite or non-positive rate falls back to 48 kHz before the clamp.
void PelmorEngine::prepare(double fs, int /*maxBlockSize*/) {
    if (!std::isfinite(fs) || fs <= 0.0) fs = 48000.0;
    fs = std::clamp(fs, kMinSampleRate, kMaxSampleRate);
    sampleRate_ = fs;
    for (int ch = 0; ch < 2; ++ch) {
        run_.tilt[ch].prepare(fs);
        run_.stage[ch].prepare(fs);
        dryStage_[ch].prepare(fs);
        driftLine_[ch].prepare(fs);
    }
    for (Oversampler* pair : {run_.os, fade_.os, dryOs_}) {
        for (int ch = 0; ch < 2; ++ch) {
            pair[ch].quality = params_.quality;
            pair[ch].prepare();
        }
    }
    const int dry =
        std::clamp(static_cast<int>(std::floor(driftLine_[0].baseDelay)) + kOsTotalDelay, 0, kDryCapacity - 1);
    for (int ch = 0; ch < 2; ++ch) {
        dryDelay_[ch] = dry;
        std::fill(dryBuf_[ch].begin(), dryBuf_[ch].end(), 0.0);
        dryPos_[ch] = 0;
    }
    // Samples per control step: 48 at 48 kHz and lround(44.1) = 44 at 44.1 kHz, at least 1. The
    // time constants below count control steps, so at 1 ms per step the follower takes about 10 s,
    // sag attack 15 ms, sag release 350 ms and the rail 1.3 s.
    controlInterval_ = std::max(1, static_cast<int>(std::lround(fs / 1000.0)));
    sumSq_ = 0.0;
    peak_ = 0.0;
    sampleCount_ = 0;
    followerCoef_ = std::exp(-1.0 / 10000.0);
    followerPrimed_ = false;
    sagAttack_ = std::exp(-1.0 / 15.0);
    sagRelease_ = std::exp(-1.0 / 350.0);
    sagState_ = 0.0;
    railCoef_ = std::exp(-1.0 / 1300.0);
    railS1_ = railS2_ = 0.0;
    railPrimed_ = false;
    for (int j = 0; j < 2; ++j) {
        // The probes receive every fourth sample in backPart, hence a quarter of the rate.
        probe_[j].prepare(fs / 4.0);
        probeCoef_[j] = std::exp(-1.0 / 1300.0);
        probeS1_[j] = probeS2_[j] = 0.0;
        probePrimed_[j] = false;
    }
    // The filter designs depend on sampleRate_, so the machine is reapplied before reset clears
    // all states.
    setMachine(params_);
    reset();
}

// Calibrates every time; there is no cache here.
void PelmorEngine::setMachine(const MachineParams& p) {
    const MachineParams s = sanitized(p);
    applyMachine(s, calibrateDrive(s));
}

void PelmorEngine::apply(const EngineSettings& in) {
    const MachineParams s = sanitized(in.machine);
    double trim = in.driveTrim;
    // A trim outside the clamp range of calibrateDrive, or NaN, is replaced by a fresh
    // calibration. The track fields below are copied as given and clamped at the start of each
    // process call.
    if (!(trim >= 0.05 && trim <= 9.99)) trim = calibrateDrive(s);
    if (!(s == params_) || trim != driveTrim_) applyMachine(s, trim);
    trackDrive = in.trackDrive;
    mix = in.mix;
    outDb = in.outDb;
    anchored = in.anchored;
    makeup = in.makeup;
}

// The probes take the same bias and knee as the running stages. Bands are rebuilt only when bump
// or narrow actually change. The fade chain's oversamplers are left alone here;
// beginShapeCrossfade adjusts the pair it swaps in.
void PelmorEngine::applyMachine(const MachineParams& p, double trim) {
    params_ = p;
    driveTrim_ = trim;
    for (int ch = 0; ch < 2; ++ch) run_.tilt[ch].setTilt(p.tiltDb);
    Stage* stages[4] = {&run_.stage[0], &run_.stage[1], &probe_[0], &probe_[1]};
    for (Stage* st : stages) {
        st->bias = p.bias;
        st->power = p.knee;
        if (st->band.bump != p.bump || st->band.narrow != p.narrow) {
            st->band.bump = p.bump;
            st->band.narrow = p.narrow;
            st->band.rebuild();
        }
    }
    for (Oversampler* pair : {run_.os, dryOs_}) {
        for (int ch = 0; ch < 2; ++ch) {
            if (pair[ch].quality != p.quality) pair[ch].setQuality(p.quality);
        }
    }
    // The default of 16 Hz leaves the filter off. When off, the filters keep their old
    // coefficients but are not run.
    run_.hpfOn = p.hpfHz > 17.0;
    if (run_.hpfOn) {
        const Section design = designHighPass(p.hpfHz, sampleRate_);
        for (auto& h : run_.hpf) h.setCoefficients(design.b0, design.b1, design.b2, design.a1, design.a2);
    }
}

void PelmorEngine::reset() {
    for (int ch = 0; ch < 2; ++ch) {
        run_.hpf[ch].clear();
        run_.tilt[ch].clear();
        run_.stage[ch].clear();
        driftLine_[ch].clear();
        std::fill(dryBuf_[ch].begin(), dryBuf_[ch].end(), 0.0);
        dryPos_[ch] = 0;
    }
    for (Oversampler* pair : {run_.os, fade_.os, dryOs_}) {
        for (int ch = 0; ch < 2; ++ch) pair[ch].clear();
    }
    for (auto& st : dryStage_) st.clear();
    dryRunning_ = false;
    // The dry buffer is all zeros again, so startCoherentDry can skip its warm-up.
    dryHistoryClean_ = true;
    dryIdle_ = 0;
    sumSq_ = 0.0;
    peak_ = 0.0;
    sampleCount_ = 0;
    follower_ = 0.0;
    followerPrimed_ = false;
    absurdSteps_ = 0;
    sagState_ = 0.0;
    railS1_ = railS2_ = 0.0;
    railPrimed_ = false;
    for (int j = 0; j < 2; ++j) {
        probe_[j].clear();
        probeS1_[j] = probeS2_[j] = 0.0;
        probePrimed_[j] = false;
        probeSumSq_[j] = 0.0;
    }
    probeCounter_ = 0;
    probeCount_ = 0;
    rms_ = 0.0;
    stepPeak_ = 0.0;
    ceilTarget_ = 1.0;
    slowRail_ = 1.0;
    bandTarget_ = 0.0;
    loudnessTarget_ = 1.0;
    ceil_ = 1.0;
    loudness_ = 1.0;
    bandAmount_ = 0.0;
    driftMs_ = 0.0;
    ceilInc_ = bandAmountInc_ = loudnessInc_ = driftInc_ = 0.0;
    rampsPrimed_ = false;
    xfActive_ = false;
    xfPos_ = 1.0;
    primed_ = false;
}

void PelmorEngine::beginShapeCrossfade() {
    // No-op before the first process call or while a fade is already running.
    if (!primed_ || xfActive_) return;
    for (int ch = 0; ch < 2; ++ch) {
        fade_.hpf[ch] = run_.hpf[ch];
        fade_.tilt[ch] = run_.tilt[ch];
        fade_.stage[ch] = run_.stage[ch];
        // Swapping, not copying, lets the old oversampler and its state keep running in the fading
        // chain, while the running chain continues with copies of the other filter states.
        std::swap(run_.os[ch], fade_.os[ch]);
        // The pair taken over may have run at another quality; the running chain always runs
        // at the machine's.
        if (run_.os[ch].quality != params_.quality) run_.os[ch].setQuality(params_.quality);
    }
    fade_.hpfOn = run_.hpfOn;
    // The fading chain keeps the drive, makeup and loudness frozen at their values when the fade
    // began.
    xfDrive_ = driveTrim_ * params_.machineDrive * clampToParam(param::kDrive, trackDrive);
    xfMakeup_ = clampOr(makeup, 0.0, 64.0, 1.0);
    xfLoudness_ = loudness_;
    xfActive_ = true;
    xfPos_ = 0.0;
    // A 40 ms fade: 1920 samples at 48 kHz, also used as a fallback when no rate is set.
    xfInc_ = sampleRate_ > 0.0 ? 1.0 / (0.04 * sampleRate_) : 1.0 / 1920.0;
}

// Example: Out -6 dB gives about 0.501.
double PelmorEngine::outGain() const { return std::pow(10.0, outDb / 20.0); }
double PelmorEngine::staticGain() const { return std::pow(10.0, outDb / 20.0); }

void PelmorEngine::process(double* left, double* right, int n, double clockSeconds, double* dryLeft, double* dryRight,
                           bool blendedDry) {
    // In-place variant: the output buffers also serve as the input.
    process(left, right, left, right, n, clockSeconds, dryLeft, dryRight, blendedDry);
}

void PelmorEngine::process(const double* inLeft, const double* inRight, double* left, double* right, int n,
                           double clockSeconds, double* dryLeft, double* dryRight, bool blendedDry) {
    DenormalGuard denormals;
    // Any clock outside 0..1e15 leaves driftClock_ to run on from controlStep or the shared time.
    hostTimeGiven_ = clockSeconds >= 0.0 && clockSeconds < 1e15;  // NaN and +inf: no clock
    if (hostTimeGiven_) driftClock_ = clockSeconds;
    // Set even when the block is empty, so a crossfade may begin after any process call.
    primed_ = true;

    trackDrive = clampToParam(param::kDrive, trackDrive);
    mix = clampToParam(param::kMix, mix);
    outDb = clampToParam(param::kOut, outDb);
    makeup = clampOr(makeup, 0.0, 64.0, 1.0);
    blockTrackDrive_ = trackDrive;
    // Drive is fixed for the whole block; changes to trackDrive during the block take effect next
    // block.
    const double drive = driveTrim_ * params_.machineDrive * trackDrive;
    const double o = std::pow(10.0, outDb / 20.0);
    if (n <= 0 || left == nullptr || right == nullptr || inLeft == nullptr || inRight == nullptr) return;

    // The filtered dry signal is needed below Mix 1; it keeps running for a while at Mix 1 so
    // that automation hovering near 1 does not restart it every time.
    if (mix < 1.0) {
        if (!dryRunning_) startCoherentDry();
        dryIdle_ = 0;
    } else if (dryRunning_ && dryIdle_ >= std::llround(kCoherentHoldSeconds * sampleRate_)) {
        dryRunning_ = false;
    }

    for (int off = 0; off < n; off += kChunk) {
        const int len = std::min(kChunk, n - off);
        processChunk(inLeft + off, inRight + off, left + off, right + off, len, dryLeft ? dryLeft + off : nullptr,
                     dryRight ? dryRight + off : nullptr, blendedDry, drive, mix, o);
    }
    if (mix >= 1.0) dryIdle_ += n;
    // The dry buffer now holds real input, so the next start needs the warm-up.
    dryHistoryClean_ = false;
}

// The coherent filters add the oversampler's delay themselves, so they read the dry line that much
// less far back; the result is floored at 0.
int PelmorEngine::coherentTap() const { return std::max(0, dryDelay_[0] - kOsTotalDelay); }

void PelmorEngine::startCoherentDry() {
    // From clear states. After a reset the input so far was silence and the filters are exactly
    // where they would be. Otherwise they start on a running signal: they first run over the dry
    // delay line's history (up to kCoherentWarmup samples), so that the cascade's start-up
    // ringing has died away before anything is heard.
    for (int ch = 0; ch < 2; ++ch) {
        dryOs_[ch].clear();
        dryStage_[ch].clear();
    }
    dryRunning_ = true;
    if (dryHistoryClean_) return;
    const int tap = coherentTap();
    // History is limited so that it and the tap together fit within the buffer.
    const int history = std::min(kCoherentWarmup, kDryCapacity - tap);
    // The DC blocker starts as if its input had always sat at the history's mean plus the
    // wiggle of its first sample, which leaves it little to settle.
    {
        // k is the first sample of the history window, wrapped into the circular buffer.
        int k = dryPos_[0] - tap - history;
        while (k < 0) k += kDryCapacity;
        double mean[2] = {0.0, 0.0};
        for (int i = 0, j = k; i < history; ++i) {
            mean[0] += dryBuf_[0][j];
            mean[1] += dryBuf_[1][j];
            if (++j >= kDryCapacity) j = 0;
        }
        for (int ch = 0; ch < 2; ++ch) {
            const double first = dryBuf_[ch][k];
            dryStage_[ch].dcX1 = first;
            // This DC blocker state would be reached if the input had always been the history's
            // mean plus the first sample's offset from it.
            dryStage_[ch].dcY1 = first - mean[ch] / history;
        }
    }
    // Runs the window in kChunk pieces, ending just before the tap point, so the filters arrive at
    // the state they need for coherentDry.
    for (int from = -tap - history; from < -tap; from += kChunk) {
        const int len = std::min(kChunk, -tap - from);
        int k = dryPos_[0] + from;
        while (k < 0) k += kDryCapacity;
        for (int i = 0; i < len; ++i) {
            dryInL_[i] = dryBuf_[0][k];
            dryInR_[i] = dryBuf_[1][k];
            if (++k >= kDryCapacity) k = 0;
        }
        runCoherentFilters(len);
    }
}

void PelmorEngine::runCoherentFilters(int n) {
    // DC blocker first (the filters are linear: the order does not change the result, and the
    // blocker can then be started from the input's own history).
    kernels_->stagePost(dryStage_[0], dryStage_[1], dryInL_, dryInR_, bandA_, n);
    // Drive 1, bias 0, no shape and the final flag set distinguish this run from the wet chain's;
    // the ceiling ramps are those of the current chunk.
    kernel::CurveRun cr{{&dryOs_[0], &dryOs_[1]},
                        {dryOs_[0].delayLine.data(), dryOs_[1].delayLine.data()},
                        {dryInL_, dryInR_},
                        ceilA_,
                        1.0,
                        0.0,
                        nullptr,
                        n,
                        {cohL_, cohR_},
                        true};
    kernels_->oversampledCurve(cr);
}

void PelmorEngine::coherentDry(int n) {
    // The filters add the oversampler's fixed delay; the rest comes from the dry delay line (the
    // samples before this chunk) or from this chunk's input.
    const int tap = coherentTap();
    const int pos = dryPos_[0];
    // For example, with tap 10, i = 3 reads 7 samples before the buffer's write position. This
    // works only because the output kernel advances dryPos_ after this runs.
    for (int i = 0; i < n; ++i) {
        const int src = i - tap;
        if (src >= 0) {
            dryInL_[i] = rawL_[src];
            dryInR_[i] = rawR_[src];
        } else {
            int k = pos + src;
            while (k < 0) k += kDryCapacity;
            dryInL_[i] = dryBuf_[0][k];
            dryInR_[i] = dryBuf_[1][k];
        }
    }
    runCoherentFilters(n);
}

void PelmorEngine::controlStep() {
    // A level under the follower's threshold (silence measures 1e-10 through the RMS floor) is
    // no load: against a reference that never saw a real level it would otherwise make the
    // ratio enormous and sag the whole machine to its deepest while nothing plays.
    const double measured = blockTrackDrive_ * rms_;
    double L = measured >= 1e-5 ? measured : 0.0;
    // Input held at the input limit is garbage, not a level (see kAbsurdLoad).
    if (L > kAbsurdLoad) absurdSteps_ = kAbsurdSettleSteps + 1;
    const bool absurd = absurdSteps_ > 0;
    if (absurd) {
        --absurdSteps_;
        L = followerPrimed_ ? follower_ : 0.0;
    }
    // The peak follower jumps up at once and decays with followerCoef_, so C tracks the loudest
    // recent load.
    if (L >= 1e-5 && !absurd) {
        if (!followerPrimed_) {
            follower_ = L;
            followerPrimed_ = true;
        } else if (L > follower_) {
            follower_ = L;
        } else {
            follower_ = L + (follower_ - L) * followerCoef_;
        }
    }
    const double C = std::max(1e-20, follower_);

    double R = 1.0;
    bool fromShared = false;
    if (shared != nullptr) {
        MachineDemand demand;
        demand.load = L;
        demand.reference = C;
        demand.anchor = anchored;
        demand.sag = params_.sag;
        demand.drive = blockTrackDrive_;
        demand.mix = mix;
        demand.out = outDb;
        double rail = 1.0;
        if (shared->step(demand, rail)) {
            fromShared = true;
            // Whatever comes back, the ceiling stays a number inside 0..1.
            R = std::isfinite(rail) ? std::clamp(rail, 0.0, 1.0) : 1.0;
        }
    }
    if (!fromShared) {
        // Example: with the load at the reference, q = 1; with sag 0.55, t = 0.55 / 1.7 ≈ 0.324,
        // so the settled rail is about 0.676. Deep sag is capped so the rail never falls below
        // 0.1.
        const double q = L / (C + 1e-20);
        const double t = params_.sag * q / (q + 0.7);
        const double k = t > sagState_ ? sagAttack_ : sagRelease_;
        sagState_ = t + (sagState_ - t) * k;
        R = 1.0 - std::min(std::max(sagState_, 0.0), 0.9);
    }

    const double f = anchored ? 1.0 : R;

    // Two cascaded one-poles smooth the rail into P, which the probes use as their slow ceiling;
    // the first step starts both at f without a glide.
    if (!railPrimed_) {
        railS1_ = railS2_ = f;
        railPrimed_ = true;
    } else {
        railS1_ = f + (railS1_ - f) * railCoef_;
        railS2_ = railS1_ + (railS2_ - railS1_) * railCoef_;
    }
    const double P = railS2_;

    for (int j = 0; j < 2; ++j) {
        const double p = probeCount_ > 0 ? probeSumSq_[j] / probeCount_ : 0.0;
        // During absurd steps a primed probe drops its sums without updating its smoothers.
        if (absurd && probePrimed_[j]) {
            probeSumSq_[j] = 0.0;
            continue;
        }
        if (!probePrimed_[j]) {
            probeS1_[j] = probeS2_[j] = p;
            probePrimed_[j] = true;
        } else {
            probeS1_[j] = p + (probeS1_[j] - p) * probeCoef_[j];
            probeS2_[j] = probeS1_[j] + (probeS2_[j] - probeS1_[j]) * probeCoef_[j];
        }
        probeSumSq_[j] = 0.0;
    }
    probeCount_ = 0;
    // Loudness compensation is the RMS ratio of the unsagged probe to the sagged one; the 1e-20
    // terms give 1 for two silent probes.
    const double F = std::sqrt((probeS2_[0] + 1e-20) / (probeS2_[1] + 1e-20));

    // Maps the step's peak from -20 dB to 0 and from -6 dB to 1: a peak of 0.1 gives 0, a peak of
    // 0.5 gives about 0.999.
    const double D = std::min(std::max((20.0 * std::log10(std::max(stepPeak_, 1e-9)) + 20.0) / 14.0, 0.0), 1.0);

    if (shared != nullptr && !hostTimeGiven_) {
        double t = 0.0;
        if (shared->sharedTimeSeconds(t) && std::isfinite(t)) driftClock_ = t;
    }
    const double K = driftCurve_.value(driftClock_) * params_.drift;
    // The drift clock advances by 0.001 per step, treating each step as one millisecond.
    driftClock_ += 0.001;

    if (rampsPrimed_) {
        const double ci = static_cast<double>(controlInterval_);
        // Per-sample increments that reach the new targets after controlInterval_ samples. The
        // first step after a reset jumps straight to the targets instead.
        ceilInc_ = (f - ceil_) / ci;
        bandAmountInc_ = (D - bandAmount_) / ci;
        loudnessInc_ = (F - loudness_) / ci;
        driftInc_ = (K - driftMs_) / ci;
    } else {
        ceil_ = f;
        bandAmount_ = D;
        loudness_ = F;
        driftMs_ = K;
        ceilInc_ = bandAmountInc_ = loudnessInc_ = driftInc_ = 0.0;
        rampsPrimed_ = true;
    }
    ceilTarget_ = f;
    slowRail_ = P;
    bandTarget_ = D;
    loudnessTarget_ = F;
}

// The second half of pass 1 for samples [from, to): tilt, ramps, probe inputs and the fading
// chain's own high-pass and tilt. The probes' curve runs batched at the end; the control step
// that follows needs their sums.
void PelmorEngine::backPart(int from, int to, double drive, int& nFade) {
    int np = 0;
    for (int i = from; i < to; ++i) {
        const double a = run_.tilt[0].process(preL_[i]);
        const double b = run_.tilt[1].process(preR_[i]);
        preL_[i] = a;
        preR_[i] = b;
        ceil_ += ceilInc_;
        bandAmount_ += bandAmountInc_;
        loudness_ += loudnessInc_;
        driftMs_ += driftInc_;
        const double d = std::min(std::max(bandAmount_, 0.0), 1.0);
        ceilA_[i] = std::min(std::max(ceil_, 0.001), 1.0);
        bandA_[i] = d;
        loudA_[i] = loudness_;
        driftA_[i] = driftMs_;
        // The counter runs 0..3, so every fourth sample feeds the probes, across chunk boundaries
        // as well.
        if (probeCounter_++ >= 3) {
            probeCounter_ = 0;
            probeX_[np] = (a + b) / 2.0;
            probeD_[np] = d;
            ++np;
        }
        if (xfActive_) {
            const double l = rawL_[i];
            const double r = rawR_[i];
            // The fading chain starts from the cleaned raw input and runs its own copies of the
            // high-pass and tilt.
            double fa = l;
            double fb = r;
            if (fade_.hpfOn) {
                fa = fade_.hpf[0].process(l);
                fb = fade_.hpf[1].process(r);
            }
            fpreL_[i] = fade_.tilt[0].process(fa);
            fpreR_[i] = fade_.tilt[1].process(fb);
            const double q = xfPos_;
            // A smoothstep weight: q = 0.25 gives 0.15625 and q = 0.5 gives 0.5. Once it reaches 1
            // the fade ends, so fading samples always form a prefix of the chunk, counted by
            // nFade.
            xfW_[i] = q * q * (3.0 - 2.0 * q);
            xfPos_ += xfInc_;
            if (xfPos_ >= 1.0) {
                xfPos_ = 1.0;
                xfActive_ = false;
            }
            nFade = i + 1;
        }
    }
    if (np == 0) return;

    // Both probes' curve arguments, then phi(e/c) of each, through one batched phi.
    const double e = probe_[0].bias;
    const double c2 = slowRail_ > 1e-6 ? slowRail_ : 1e-6;
    double* u = probeU_;
    for (int k = 0; k < np; ++k) {
        const double x = drive * probeX_[k] + e;
        u[2 * k] = x / 1.0;
        // Probe 1 runs the curve under the sagged rail c2 and scales the result back by c2, while
        // probe 0 runs at the full rail. Their level ratio feeds F in controlStep.
        u[2 * k + 1] = x / c2;
    }
    u[2 * np] = e / 1.0;
    u[2 * np + 1] = e / c2;
    kernels_->phi(u, u, 2 * np + 2, shapeFor(runShape_, probe_[0].power));
    const double k1 = u[2 * np];
    const double k2 = u[2 * np + 1];
    for (int k = 0; k < np; ++k) {
        const double y1 = probe_[0].band.process(probe_[0].dcBlock(1.0 * (u[2 * k] - k1)), probeD_[k]);
        const double y2 = probe_[1].band.process(probe_[1].dcBlock(c2 * (u[2 * k + 1] - k2)), probeD_[k]);
        probeSumSq_[0] += y1 * y1;
        probeSumSq_[1] += y2 * y2;
    }
    probeCount_ += np;
}

void PelmorEngine::processChunk(const double* inL, const double* inR, double* outL, double* outR, int n, double* dryL,
                                double* dryR, bool blendedDry, double drive, double m, double o) {
    // Pass 1, sequential: input clean-up, high-pass and metering for every sample; at each control
    // step, first the rest of pass 1 for the samples before it (they still use the old ramps),
    // then the step itself.
    int nFade = 0;
    int backStart = 0;
    for (int i = 0; i < n;) {
        // Samples up to the next control step (or the end of the chunk), with the metering sums
        // in locals.
        const int end = std::min(n, i + (controlInterval_ - sampleCount_));
        double sum = sumSq_;
        double pk = peak_;
        if (run_.hpfOn) {
            // Working on local copies of the filter sections keeps them out of memory in the hot
            // loop; they are written back afterwards.
            Section h0 = run_.hpf[0];
            Section h1 = run_.hpf[1];
            for (int j = i; j < end; ++j) {
                const double l = cleanSample(inL[j]);
                const double r = cleanSample(inR[j]);
                rawL_[j] = l;
                rawR_[j] = r;
                const double a = h0.process(l);
                const double b = h1.process(r);
                preL_[j] = a;
                preR_[j] = b;
                const double sm = (a + b) / 2.0;
                sum += sm * sm;
                pk = std::max(pk, std::fabs(sm));
            }
            run_.hpf[0] = h0;
            run_.hpf[1] = h1;
        } else {
            for (int j = i; j < end; ++j) {
                const double l = cleanSample(inL[j]);
                const double r = cleanSample(inR[j]);
                rawL_[j] = l;
                rawR_[j] = r;
                preL_[j] = l;
                preR_[j] = r;
                const double sm = (l + r) / 2.0;
                sum += sm * sm;
                pk = std::max(pk, std::fabs(sm));
            }
        }
        sumSq_ = sum;
        peak_ = pk;
        sampleCount_ += end - i;
        i = end;
        if (sampleCount_ >= controlInterval_) {
            // The interval's last sample is left for the next backPart call, so it already uses
            // the ramps set by this step.
            backPart(backStart, end - 1, drive, nFade);
            backStart = end - 1;
            // Silence measures sqrt(1e-20) = 1e-10, below the 1e-5 gate in controlStep.
            rms_ = std::sqrt(sumSq_ / controlInterval_ + 1e-20);
            stepPeak_ = peak_;
            sumSq_ = 0.0;
            peak_ = 0.0;
            sampleCount_ = 0;
            controlStep();
        }
    }
    backPart(backStart, n, drive, nFade);

    // Pass 2: the running chain (and the fading chain for the samples it still runs).
    {
        // The running chain's curve runs over the whole chunk at the block drive, with the
        // per-sample ceilings from pass 1.
        kernel::CurveRun cr{{&run_.os[0], &run_.os[1]},
                            {run_.os[0].delayLine.data(), run_.os[1].delayLine.data()},
                            {preL_, preR_},
                            ceilA_,
                            drive,
                            run_.stage[0].bias,
                            &shapeFor(runShape_, run_.stage[0].power),
                            n,
                            {runL_, runR_},
                            false};
        kernels_->oversampledCurve(cr);
        kernels_->stagePost(run_.stage[0], run_.stage[1], runL_, runR_, bandA_, n);
    }
    // The fading chain runs only over the samples it still covers, at its frozen drive.
    if (nFade > 0) {
        kernel::CurveRun cr{{&fade_.os[0], &fade_.os[1]},
                            {fade_.os[0].delayLine.data(), fade_.os[1].delayLine.data()},
                            {fpreL_, fpreR_},
                            ceilA_,
                            xfDrive_,
                            fade_.stage[0].bias,
                            &shapeFor(fadeShape_, fade_.stage[0].power),
                            nFade,
                            {fadeL_, fadeR_},
                            false};
        kernels_->oversampledCurve(cr);
        kernels_->stagePost(fade_.stage[0], fade_.stage[1], fadeL_, fadeR_, bandA_, nFade);
    }

    // The dry signal for the blend, through the same linear filters as the wet one.
    const bool cohOn = dryRunning_;
    // Must run before the output kernel, which advances the dry buffer's position.
    if (cohOn) coherentDry(n);

    // Pass 3: makeup and loudness, crossfade blend, drift, dry path, mix and trim. Both drift
    // lines and both dry delays share their geometry and position.
    int linePos = driftLine_[0].writePos;
    int dryPos = dryPos_[0];
    kernel::OutputRun out{n,
                          {runL_, runR_},
                          loudA_,
                          makeup,
                          nFade,
                          {fadeL_, fadeR_},
                          xfW_,
                          xfMakeup_,
                          xfLoudness_,
                          driftA_,
                          {driftLine_[0].buffer.data(), driftLine_[1].buffer.data()},
                          driftLine_[0].length,
                          driftLine_[0].baseDelay,
                          driftLine_[0].sampleRate / 1000.0,
                          &linePos,
                          {rawL_, rawR_},
                          {dryBuf_[0].data(), dryBuf_[1].data()},
                          kDryCapacity,
                          dryDelay_[0],
                          &dryPos,
                          {dryL, dryR},
                          blendedDry,
                          {cohOn ? cohL_ : nullptr, cohOn ? cohR_ : nullptr},
                          m,
                          o,
                          {outL, outR}};
    const bool ok = kernels_->output(out);
    driftLine_[0].writePos = driftLine_[1].writePos = linePos;
    dryPos_[0] = dryPos_[1] = dryPos;
    if (!ok) reset();  // a state went bad: start clean rather than ring on garbage
}

// ---------------------------------------------------------------------------------------------
// Display measurements.

void PelmorEngine::measureShape(float* out, int n) const { measureShape(params_, out, n); }
void PelmorEngine::measureHarmonics(float* out) const { measureHarmonics(params_, out); }
void PelmorEngine::measureResponse(float* r0, float* r1, int n) const {
    measureResponse(params_, sampleRate_, r0, r1, n);
}

// n points span the bias ±1.8. For example, n = 3 gives e - 1.8, e and e + 1.8, with the middle
// point exactly 0. The output is scaled by 0.92.
void PelmorEngine::measureShape(const MachineParams& mp, float* out, int n) {
    if (out == nullptr || n < 2) return;
    const MachineParams p = sanitized(mp);
    const double e = p.bias;
    const double k0 = curvePhi(e, p.knee);
    for (int i = 0; i < n; ++i) {
        const double x = e + (i * 3.6 / (n - 1) - 1.8);
        out[i] = static_cast<float>((curvePhi(x, p.knee) - k0) * 0.92);
    }
}

// A 1024-point sine through the curve and a direct DFT of bins 1 to 8. out[0..6] are harmonics 2
// to 8 in dB relative to the fundamental, floored at 1e-7 (-140 dB); out needs room for 7 values.
void PelmorEngine::measureHarmonics(const MachineParams& mp, float* out) {
    if (out == nullptr) return;
    const MachineParams p = sanitized(mp);
    const double e = p.bias;
    const double k0 = curvePhi(e, p.knee);
    double y[1024];
    for (int i = 0; i < 1024; ++i) y[i] = curvePhi(std::sin(2.0 * std::numbers::pi * i / 1024.0) + e, p.knee) - k0;
    double mag[9] = {};
    for (int k = 1; k <= 8; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int i = 0; i < 1024; ++i) {
            const double ph = 2.0 * std::numbers::pi * k * i / 1024.0;
            re += y[i] * std::cos(ph);
            im -= y[i] * std::sin(ph);
        }
        mag[k] = std::sqrt(re * re + im * im);
    }
    const double a1 = std::max(mag[1], 1e-9);
    for (int j = 0; j < 7; ++j) out[j] = static_cast<float>(20.0 * std::log10(std::max(mag[j + 2] / a1, 1e-7)));
}

// The curves are for band amount 0 and 1, each normalised to its own level at 1 kHz.
void PelmorEngine::measureResponse(const MachineParams& mp, double fs, float* r0, float* r1, int n) {
    if (r0 == nullptr || r1 == nullptr || n <= 1) return;
    const MachineParams p = sanitized(mp);
    if (!(fs > 0.0) || !std::isfinite(fs)) fs = 48000.0;
    const bool hpfOn = p.hpfHz > 17.0;
    const Section hpf = hpfOn ? designHighPass(p.hpfHz, fs) : Section{};
    TiltFilter tilt;
    tilt.prepare(fs);
    tilt.setTilt(p.tiltDb);
    BandBehaviour band;
    band.sampleRate = fs;
    band.bump = p.bump;
    band.narrow = p.narrow;
    band.rebuild();
    auto H = [&](double w, double d) {
        std::complex<double> h = band.transferAt(w, d);
        if (hpfOn) h *= hpf.response(w);
        h *= tilt.response(w);
        return h;
    };
    const double w1k = 2.0 * std::numbers::pi * 1000.0 / fs;
    const double ref0 = std::abs(H(w1k, 0.0));
    const double ref1 = std::abs(H(w1k, 1.0));
    for (int i = 0; i < n; ++i) {
        // A logarithmic sweep from 20 Hz to 20 kHz: n = 4 gives 20, 200, 2000 and 20000 Hz. Values
        // above fs/2 - 1 are capped there, so at 32 kHz the last point is 15999 Hz.
        const double f = std::min(20.0 * std::pow(1000.0, static_cast<double>(i) / (n - 1)), fs / 2.0 - 1.0);
        const double w = 2.0 * std::numbers::pi * f / fs;
        r0[i] = static_cast<float>(20.0 * std::log10(std::max(std::abs(H(w, 0.0)), 1e-9) / std::max(ref0, 1e-9)));
        r1[i] = static_cast<float>(20.0 * std::log10(std::max(std::abs(H(w, 1.0)), 1e-9) / std::max(ref1, 1e-9)));
    }
}

}  // namespace pelmor
