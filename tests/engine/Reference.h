/*
 * Builds the reference from pieces that nest. curve shapes one sample; Oversampler runs a shaper
 * at up to eight times the rate; Stage follows the curve with a 10 Hz DC blocker and the band
 * behaviour; Chain holds a two-channel set of filters, stages and oversamplers. Engine owns a
 * running Chain and a fading Chain and measures the mid signal every sample. Every interval
 * samples it runs controlStep, which sets targets that linear ramps then follow sample by sample.
 * prepare comes before process, and setMachine and beginShapeCrossfade change settings between
 * blocks.
 */
#pragma once

// Plain, sample-by-sample models of the machine used as references by the tests: the curve with
// std::pow, the oversampler as a literal cascade of biquads, and the whole block loop written
// out in the order of operations, one sample at a time, with no chunking and no vectors.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "BandBehaviour.h"
#include "DriftLine.h"
#include "MachineParams.h"
#include "Oversampler.h"
#include "Section.h"
#include "SharedMachine.h"

namespace ref {

// An odd soft clipper with slope 1 at zero that tends to ±1. For p = 2 and u = 1 it gives
// 1/sqrt(2), about 0.707, and a larger p stays linear longer and bends more sharply.
inline double phi(double u, double p) { return u / std::pow(1.0 + std::pow(std::fabs(u), p), 1.0 / p); }

inline double curve(double x, double drive, double bias, double power, double ceiling) {
    // The floor keeps the divisions below defined when the ceiling is zero or negative.
    const double c = std::max(ceiling, 1e-6);
    // Bias shifts the operating point, and subtracting the curve's value at zero input makes
    // curve(0) exactly 0, so silence stays silent whatever the bias. The output stays within c
    // times (-1 - phi(bias/c), 1 - phi(bias/c)).
    return c * (phi((drive * x + bias) / c, power) - phi(bias / c, power));
}

struct Oversampler {
    // One cascade of six sections per factor-of-two stage, for at most three stages, in each
    // direction.
    pelmor::Section up[3][6];
    pelmor::Section down[3][6];
    // Ring read delay slots behind the write position; delay is at most 9 of its 12 slots.
    double line[12] = {};
    int delay = 0;
    int writePos = 0;
    int stages = 0;
    int quality = 1;

    explicit Oversampler(int q = 1) { prepare(q); }

    void prepare(int q) {
        quality = q;
        for (int s = 0; s < 3; ++s) {
            for (int k = 0; k < 6; ++k) {
                const double* c = pelmor::kOsCoefficients[k];
                // Every section of every stage gets row k of kOsCoefficients, with its last two
                // members starting at zero; down is a copy, so both directions share one design.
                up[s][k] = pelmor::Section{c[0], c[1], c[2], c[3], c[4], 0.0, 0.0};
                down[s][k] = up[s][k];
            }
        }
        setQuality(q);
    }
    void setQuality(int q) {
        quality = q;
        // Quality 0 runs the curve at the base rate, 1 at four times it and any other value at
        // eight times, while the ring delay shrinks from 9 to 2 to 1.
        stages = q == 0 ? 0 : (q == 1 ? 2 : 3);
        delay = q == 0 ? 9 : (q == 1 ? 2 : 1);
        // Only the ring is cleared here; the section states keep running, so a quality change
        // without prepare carries filter history across.
        std::fill(std::begin(line), std::end(line), 0.0);
        writePos = 0;
    }

    static double run(pelmor::Section (&c)[6], double x) {
        for (auto& s : c) x = s.process(x);
        return x;
    }

    template <class Curve>
    double process(double x, Curve&& f) {
        // work and scratch hold at most 8 samples, the count after three doublings.
        double work[8] = {x};
        double scratch[8] = {};
        int count = 1;
        for (int s = 0; s < stages; ++s) {
            for (int i = 0; i < count; ++i) {
                // Zero stuffing: each sample becomes the pair (2x, 0), the factor 2 making up the
                // level lost to the inserted zero. Both samples pass through the same stateful
                // cascade in time order.
                scratch[2 * i] = run(up[s], 2.0 * work[i]);
                scratch[2 * i + 1] = run(up[s], 0.0);
            }
            count *= 2;
            std::copy(scratch, scratch + count, work);
        }
        // The curve runs at the highest rate, so its harmonics meet the downsampling filters
        // before the rate drops again.
        for (int i = 0; i < count; ++i) work[i] = f(work[i]);
        for (int s = stages - 1; s >= 0; --s) {
            for (int i = 0; i < count / 2; ++i) {
                const double even = work[2 * i];
                const double odd = work[2 * i + 1];
                // Both samples of a pair go through the cascade to keep its state in time order,
                // but only the even one's output is kept, halving the rate. After the last stage,
                // work[0] is the single output.
                work[i] = run(down[s], even);
                run(down[s], odd);
            }
            count /= 2;
        }
        // Write, then read: with writePos 3 and delay 9 the read index is -6 + 12 = 6, the slot
        // written nine calls earlier.
        line[writePos] = work[0];
        int rp = writePos - delay;
        if (rp < 0) rp += 12;
        const double y = line[rp];
        writePos = (writePos + 1) % 12;
        return y;
    }
};

struct Stage {
    double bias = 0.05;
    double power = 4.5;
    double dcB0 = 1.0, dcB1 = 0.0, dcA1 = 0.0, dcX1 = 0.0, dcY1 = 0.0;
    pelmor::BandBehaviour band;

    void prepare(double rate) {
        // Bilinear first-order high-pass at 10 Hz. At 48 kHz, t is about 6.5e-4, so dcB0 is about
        // 0.99935 and dcA1 about -0.99869.
        const double t = std::tan(M_PI * 10.0 / rate);
        dcB0 = 1.0 / (1.0 + t);
        dcB1 = -dcB0;
        dcA1 = (t - 1.0) / (1.0 + t);
        dcX1 = dcY1 = 0.0;
        band.sampleRate = rate;
        band.rebuild();
        band.clear();
    }
    double post(double y, double d) {
        // With dcB1 = -dcB0 the input enters only as y - dcX1, so a constant input decays to zero
        // output.
        const double z = dcB0 * y + dcB1 * dcX1 - dcA1 * dcY1;
        dcX1 = y;
        dcY1 = z;
        // The DC-free sample then goes through the band behaviour with amount d, which Engine
        // keeps within 0 to 1.
        return band.process(z, d);
    }
    double process(double x, double drive, double ceiling, double d) {
        return post(curve(x, drive, bias, power, ceiling), d);
    }
};

struct Chain {
    // One complete wet path for both channels; Engine keeps a running one and a second one that
    // plays out the old settings during a crossfade.
    pelmor::Section hpf[2];
    bool hpfOn = false;
    pelmor::TiltFilter tilt[2];
    Stage stage[2];
    Oversampler os[2];
};

// The engine's block loop, one sample at a time.
struct Engine {
    double fs = 48000.0;
    pelmor::MachineParams params;
    double trackDrive = 1.0, mix = 1.0, outDb = 0.0, makeup = 1.0, driveTrim = 1.0;
    bool anchored = false;
    pelmor::ISharedMachine* shared = nullptr;
    Chain run, fade;
    bool xfActive = false, primed = false;
    double xfPos = 1.0, xfInc = 1.0 / 1920.0, xfDrive = 1.0, xfMakeup = 1.0, xfLoudness = 1.0;
    pelmor::DriftLine drift[2];
    pelmor::DriftCurve curveOfDrift;
    // Rings of 1574 samples holding the dry input, written every sample even while Mix is 1, so a
    // later start of the dry filters has history to warm up on.
    std::vector<double> dry[2] = {std::vector<double>(1574), std::vector<double>(1574)};
    int dryDelay = 0, dryPos = 0;
    // The dry signal for Mix through the wet path's linear filters: curve-less oversamplers and
    // a DC blocker, run while Mix is below 1 and for a second after; a start on a running signal
    // first runs them over the dry line's history.
    Oversampler dryOs[2];
    Stage dryStage[2];
    // dryClean is true only from prepare until the first non-empty block; while it is true,
    // starting the dry filters skips the warm-up.
    bool dryRunning = false, dryClean = true;
    long long dryIdle = 0;
    // Samples per control step, rounded from fs / 1000 (48 at 48 kHz); count counts up to it.
    int interval = 48, count = 0;
    double sumSq = 0, peak = 0, follower = 0, sagState = 0, railS1 = 0, railS2 = 0;
    bool followerPrimed = false, railPrimed = false;
    double rms = 0, stepPeak = 0, slowRail = 1;
    double ceil = 1, ceilInc = 0, band = 0, bandInc = 0, loud = 1, loudInc = 0, driftMs = 0, driftInc = 0;
    bool rampsPrimed = false, hostTime = false;
    double clock = 0;
    // Two stage copies run at a quarter rate on the mid signal, one at ceiling 1 and one at
    // slowRail; the ratio of their output powers gives the loudness factor.
    Stage probe[2];
    int probeCounter = 0, probeCount = 0;
    double probeSum[2] = {}, probeS1[2] = {}, probeS2[2] = {};
    bool probePrimed[2] = {};
    double g = 0;

    void prepare(double rate) {
        fs = rate;
        for (int ch = 0; ch < 2; ++ch) {
            run.tilt[ch].prepare(fs);
            run.stage[ch].prepare(fs);
            drift[ch].prepare(fs);
            run.os[ch].prepare(params.quality);
            fade.os[ch].prepare(params.quality);
            dryOs[ch].prepare(params.quality);
            dryStage[ch].prepare(fs);
        }
        dryRunning = false;
        dryClean = true;
        dryIdle = 0;
        dryDelay = static_cast<int>(drift[0].baseDelay) + 9;
        interval = std::max(1, static_cast<int>(std::lround(fs / 1000.0)));
        // The probes run on every fourth sample, so their filters are designed for fs / 4.
        for (auto& p : probe) p.prepare(fs / 4.0);
        setMachine(params);
        clearAll();
    }
    void clearAll() {
        for (int ch = 0; ch < 2; ++ch) {
            run.hpf[ch].clear();
            run.tilt[ch].clear();
            run.stage[ch].dcX1 = run.stage[ch].dcY1 = 0.0;
            run.stage[ch].band.clear();
            drift[ch].clear();
            std::fill(dry[ch].begin(), dry[ch].end(), 0.0);
        }
        dryPos = 0;
    }
    void setMachine(const pelmor::MachineParams& p) {
        params = p;
        driveTrim = pelmor::calibrateDrive(p);
        for (auto& t : run.tilt) t.setTilt(p.tiltDb);
        Stage* st[4] = {&run.stage[0], &run.stage[1], &probe[0], &probe[1]};
        for (Stage* s : st) {
            s->bias = p.bias;
            s->power = p.knee;
            // The band filters are rebuilt only when bump or narrow change, so repeating the same
            // settings leaves their state alone.
            if (s->band.bump != p.bump || s->band.narrow != p.narrow) {
                s->band.bump = p.bump;
                s->band.narrow = p.narrow;
                s->band.rebuild();
            }
        }
        for (auto& os : run.os)
            if (os.quality != p.quality) os.setQuality(p.quality);
        for (auto& os : dryOs)
            if (os.quality != p.quality) os.setQuality(p.quality);
        // At 17 Hz or below the high-pass is bypassed and its coefficients are left as they were.
        run.hpfOn = p.hpfHz > 17.0;
        if (run.hpfOn) {
            const pelmor::Section d = pelmor::designHighPass(p.hpfHz, fs);
            for (auto& h : run.hpf) h.setCoefficients(d.b0, d.b1, d.b2, d.a1, d.a2);
        }
    }
    void beginShapeCrossfade() {
        // Ignored before the first process call and while a fade runs, so a second change during a
        // fade does not restart it.
        if (!primed || xfActive) return;
        for (int ch = 0; ch < 2; ++ch) {
            fade.hpf[ch] = run.hpf[ch];
            fade.tilt[ch] = run.tilt[ch];
            fade.stage[ch] = run.stage[ch];
            // Swapping gives the fade chain the running oversamplers with their exact state, and
            // the running chain carries on with the other pair.
            std::swap(run.os[ch], fade.os[ch]);
        }
        fade.hpfOn = run.hpfOn;
        // Drive, makeup and loudness are frozen for the fading side; a setMachine called after
        // this changes only the running chain.
        xfDrive = driveTrim * params.machineDrive * trackDrive;
        xfMakeup = makeup;
        xfLoudness = loud;
        xfActive = true;
        xfPos = 0.0;
        // 40 ms is 1920 samples at 48 kHz, the same as the initial xfInc.
        xfInc = 1.0 / (0.04 * fs);
    }
    void controlStep() {
        const double L = trackDrive * rms;
        // Peak hold with instant attack and a release constant of 10000 control steps; levels
        // under 1e-5 leave the follower untouched.
        if (L >= 1e-5) {
            if (!followerPrimed) {
                follower = L;
                followerPrimed = true;
            } else if (L > follower) {
                follower = L;
            } else {
                follower = L + (follower - L) * std::exp(-1.0 / 10000.0);
            }
        }
        const double C = std::max(1e-20, follower);
        double R = 0;
        bool ok = false;
        if (shared) {
            pelmor::MachineDemand d{L, C, anchored, params.sag, trackDrive, mix, outDb};
            ok = shared->step(d, R);
        }
        // Without a shared machine, or when it returns false, a local sag model is used. t
        // approaches sag as the level nears its held peak, giving about 0.588 times sag at q = 1.
        // The state rises with a 15-step constant and falls with a 350-step one, which keeps R
        // between 0.1 and 1.
        if (!ok) {
            const double q = L / (C + 1e-20);
            const double t = params.sag * q / (q + 0.7);
            sagState = t + (sagState - t) * (t > sagState ? std::exp(-1.0 / 15.0) : std::exp(-1.0 / 350.0));
            R = 1.0 - std::min(std::max(sagState, 0.0), 0.9);
        }
        const double f = anchored ? 1.0 : R;
        // Two cascaded one-pole smoothers with a 1300-step constant. The first step sets them
        // straight to the target.
        const double rc = std::exp(-1.0 / 1300.0);
        if (!railPrimed) {
            railS1 = railS2 = f;
            railPrimed = true;
        } else {
            railS1 = f + (railS1 - f) * rc;
            railS2 = railS1 + (railS2 - railS1) * rc;
        }
        for (int j = 0; j < 2; ++j) {
            // Mean probe power since the last step, or 0 if no probe sample arrived.
            const double p = probeCount > 0 ? probeSum[j] / probeCount : 0.0;
            if (!probePrimed[j]) {
                probeS1[j] = probeS2[j] = p;
                probePrimed[j] = true;
            } else {
                probeS1[j] = p + (probeS1[j] - p) * rc;
                probeS2[j] = probeS1[j] + (probeS2[j] - probeS1[j]) * rc;
            }
            probeSum[j] = 0;
        }
        probeCount = 0;
        // RMS ratio of the ceiling-1 probe to the slow-rail probe; the 1e-20 terms make it 1 when
        // both are silent.
        const double F = std::sqrt((probeS2[0] + 1e-20) / (probeS2[1] + 1e-20));
        // Step peak in dBFS mapped linearly to 0 at -20 dB and below and 1 at -6 dB and above; a
        // peak of 0.5 gives 1.
        const double D = std::min(std::max((20.0 * std::log10(std::max(stepPeak, 1e-9)) + 20.0) / 14.0, 0.0), 1.0);
        // The shared machine's time is taken only for blocks without a host clock.
        if (shared && !hostTime) {
            double t;
            if (shared->sharedTimeSeconds(t)) clock = t;
        }
        const double K = curveOfDrift.value(clock) * params.drift;
        // The clock moves 1 ms per step whatever interval is.
        clock += 0.001;
        if (rampsPrimed) {
            // Each value reaches its target by a linear ramp over the next interval samples; the
            // first step sets the values directly.
            ceilInc = (f - ceil) / interval;
            bandInc = (D - band) / interval;
            loudInc = (F - loud) / interval;
            driftInc = (K - driftMs) / interval;
        } else {
            ceil = f;
            band = D;
            loud = F;
            driftMs = K;
            ceilInc = bandInc = loudInc = driftInc = 0;
            rampsPrimed = true;
        }
        // The slow-rail probe uses this value until the next step.
        slowRail = railS2;
    }
    void process(double* left, double* right, int n, double clockSeconds) {
        hostTime = clockSeconds >= 0;
        if (hostTime) clock = clockSeconds;
        // Even an empty block sets primed, which allows crossfades.
        primed = true;
        g = driveTrim * params.machineDrive * trackDrive;
        const double o = std::pow(10.0, outDb / 20.0);
        // Empty blocks return before the dry-path bookkeeping, so they neither count idle time nor
        // clear dryClean.
        if (n <= 0) return;
        if (mix < 1.0) {
            if (!dryRunning) {
                for (int ch = 0; ch < 2; ++ch) {
                    dryOs[ch].prepare(params.quality);
                    dryStage[ch].dcX1 = dryStage[ch].dcY1 = 0.0;
                }
                dryRunning = true;
                if (!dryClean) {
                    // Warm-up over the history the dry line holds, up to 1024 samples.
                    const int tap = dryDelay - 9;
                    // The history is capped by what the ring holds behind the tap.
                    const int history = std::min(1024, 1574 - tap);
                    auto at = [&](int rel) { return ((dryPos + rel) % 1574 + 1574) % 1574; };
                    for (int ch = 0; ch < 2; ++ch) {
                        double mean = 0.0;
                        for (int rel = -tap - history; rel < -tap; ++rel) mean += dry[ch][at(rel)];
                        // Priming the DC blocker with the oldest sample, and that sample minus the
                        // history's mean, puts it close to where it would have settled on this
                        // history.
                        dryStage[ch].dcX1 = dry[ch][at(-tap - history)];
                        dryStage[ch].dcY1 = dryStage[ch].dcX1 - mean / history;
                    }
                    for (int rel = -tap - history; rel < -tap; ++rel) {
                        // The warm-up runs the same path as later dry samples, with d = 0 and an
                        // identity curve, and discards the outputs.
                        for (int ch = 0; ch < 2; ++ch)
                            dryOs[ch].process(dryStage[ch].post(dry[ch][at(rel)], 0.0), [](double v) { return v; });
                    }
                }
            }
            dryIdle = 0;
        } else if (dryRunning && dryIdle >= std::llround(1.0 * fs)) {
            dryRunning = false;
        }
        for (int i = 0; i < n; ++i) {
            const double l = left[i], r = right[i];
            double a = run.hpfOn ? run.hpf[0].process(l) : l;
            double b = run.hpfOn ? run.hpf[1].process(r) : r;
            // The level measures use the mid signal after the high-pass and before the tilt.
            const double s = (a + b) / 2;
            sumSq += s * s;
            peak = std::max(peak, std::fabs(s));
            if (++count == interval) {
                rms = std::sqrt(sumSq / interval + 1e-20);
                stepPeak = peak;
                sumSq = peak = 0;
                count = 0;
                controlStep();
            }
            a = run.tilt[0].process(a);
            b = run.tilt[1].process(b);
            ceil += ceilInc;
            band += bandInc;
            loud += loudInc;
            driftMs += driftInc;
            // The ceiling is kept within 0.001 to 1 and the band amount within 0 to 1, even if a
            // ramp overshoots.
            const double c = std::min(std::max(ceil, 0.001), 1.0);
            const double d = std::min(std::max(band, 0.0), 1.0);
            if (probeCounter++ >= 3) {
                probeCounter = 0;
                const double sp = (a + b) / 2;
                const double y1 = probe[0].process(sp, g, 1.0, d);
                const double y2 = probe[1].process(sp, g, slowRail, d);
                probeSum[0] += y1 * y1;
                probeSum[1] += y2 * y2;
                ++probeCount;
            }
            auto runChannel = [&](Chain& ch, int k, double x, double drive) {
                Stage& st = ch.stage[k];
                const double y = ch.os[k].process(x, [&](double v) { return curve(v, drive, st.bias, st.power, c); });
                return st.post(y, d);
            };
            const double runL = runChannel(run, 0, a, g);
            const double runR = runChannel(run, 1, b, g);
            double wl, wr;
            if (xfActive) {
                // The fading chain takes the raw input through its own copies of the high-pass and
                // tilt, but uses this sample's ceiling and band amount.
                double fa = fade.hpfOn ? fade.hpf[0].process(l) : l;
                double fb = fade.hpfOn ? fade.hpf[1].process(r) : r;
                fa = fade.tilt[0].process(fa);
                fb = fade.tilt[1].process(fb);
                const double fadeL = runChannel(fade, 0, fa, xfDrive);
                const double fadeR = runChannel(fade, 1, fb, xfDrive);
                const double q = xfPos;
                // Smoothstep weight 3q^2 - 2q^3: q = 0.25 gives about 0.156 and q = 0.5 gives 0.5,
                // with zero slope at both ends.
                const double w = q * q * (3 - 2 * q);
                wl = w * (runL * makeup * loud) + (1 - w) * (fadeL * xfMakeup * xfLoudness);
                wr = w * (runR * makeup * loud) + (1 - w) * (fadeR * xfMakeup * xfLoudness);
                xfPos += xfInc;
                if (xfPos >= 1.0) {
                    xfPos = 1.0;
                    xfActive = false;
                }
            } else {
                wl = runL * makeup * loud;
                wr = runR * makeup * loud;
            }
            wl = drift[0].process(wl, driftMs);
            wr = drift[1].process(wr, driftMs);
            dry[0][dryPos] = l;
            dry[1][dryPos] = r;
            const int rp = (dryPos - dryDelay + 1574) % 1574;
            double dl = dry[0][rp], dr = dry[1][rp];
            if (dryRunning) {
                // The filtered dry path reads 9 samples later than the plain tap; at quality 0,
                // where dryOs only delays by 9, both land on the same input sample.
                const int tp = (dryPos - (dryDelay - 9) + 1574) % 1574;
                auto same = [](double v) { return v; };
                const double cl = dryOs[0].process(dryStage[0].post(dry[0][tp], 0.0), same);
                const double cr = dryOs[1].process(dryStage[1].post(dry[1][tp], 0.0), same);
                dl = cl;
                dr = cr;
            }
            dryPos = (dryPos + 1) % 1574;
            // o comes from outDb: -6 dB gives about 0.501.
            left[i] = o * (mix * wl + (1 - mix) * dl);
            right[i] = o * (mix * wr + (1 - mix) * dr);
        }
        if (mix >= 1.0) dryIdle += n;
        // Any non-empty block marks the dry line as holding history.
        dryClean = false;
    }
};

// A reproducible test signal: a few tones plus noise, amplitude about `level`.
inline std::vector<double> testSignal(int n, double level, std::uint32_t seed, double fs = 48000.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> x(n);
    // The first tone is 110 Hz plus 31 Hz per step of seed modulo 7, so seed 3 gives 203 Hz. The
    // weights 0.5, 0.3 and 0.2 sum to 1, so |x| never exceeds level.
    const double f1 = 110.0 + (seed % 7) * 31.0;
    for (int i = 0; i < n; ++i) {
        const double t = i / fs;
        x[i] = level * (0.5 * std::sin(2 * M_PI * f1 * t) + 0.3 * std::sin(2 * M_PI * 3137.0 * t) + 0.2 * noise(rng));
    }
    return x;
}

}  // namespace ref
