#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "PelmorEngine.h"
#include "Reference.h"
#include "TestUtil.h"

using namespace pelmor;
using testutil::availableSimd;
using testutil::simdName;

namespace {

// The machine in its linear region: the default character with Sag and Drift at 0, so that the
// rail, the loudness factor and the drift delay all stay put.
MachineParams linearMachine(int quality) {
    MachineParams p;
    p.sag = 0.0;
    p.drift = 0.0;
    p.quality = quality;
    return p;
}

void setMix(PelmorEngine& e, double mix) {
    e.mix = mix;
    e.makeup = makeupFor(e.params().character, e.driveTrim(), e.params().machineDrive, e.trackDrive);
}

// Complex amplitude of x at f Hz over [from, from + n), n a whole number of cycles of every tone.
std::complex<double> amplitudeAt(const std::vector<double>& x, double f, double fs, int from, int n) {
    const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * f / fs);
    std::complex<double> w = 1.0;
    std::complex<double> acc = 0.0;
    for (int i = 0; i < n; ++i) {
        acc += x[from + i] * w;
        w *= step;
        if ((i & 1023) == 1023) w /= std::abs(w);
    }
    return acc * (2.0 / n);
}

struct Tones {
    std::vector<double> freqs;
    std::vector<double> signal;
};

// Low-level tones on whole-hertz frequencies from 20 Hz up to `top`, each 1e-3 (-60 dBFS), with
// spread phases: the peak stays far below the level at which the band starts to narrow.
Tones lowLevelTones(double fs, double top, int n) {
    Tones t;
    for (double f : {20.0,   31.0,   50.0,   80.0,   125.0,  200.0,   315.0,   500.0,   800.0,   1250.0,
                     2000.0, 3150.0, 5000.0, 6300.0, 8000.0, 10000.0, 12500.0, 14000.0, 15000.0, 16000.0}) {
        if (f <= top) t.freqs.push_back(f);
    }
    t.signal.assign(n, 0.0);
    for (size_t k = 0; k < t.freqs.size(); ++k) {
        const double w = 2.0 * M_PI * t.freqs[k] / fs;
        const double ph = 2.0 * M_PI * (0.137 * k * k + 0.29 * k);
        for (int i = 0; i < n; ++i) t.signal[i] += 1e-3 * std::sin(w * i + ph);
    }
    return t;
}

std::vector<double> render(double fs, int quality, double mix, Simd simd, const std::vector<double>& in) {
    PelmorEngine e;
    e.setSimd(simd);
    e.setMachine(linearMachine(quality));
    e.prepare(fs, 512);
    setMix(e, mix);
    std::vector<double> l = in, r = in;
    const int n = static_cast<int>(in.size());
    for (int at = 0; at < n; at += 512) {
        const int len = std::min(512, n - at);
        e.process(l.data() + at, r.data() + at, len, at / fs);
    }
    return l;
}

}  // namespace

// A parallel blend must not cancel: with the curve in its linear region, the output at Mix 0.5
// has the level of the blend of the wet (Mix 1) and dry (Mix 0) outputs at every frequency, as if
// the two were in phase. Through oversampling filters that the dry signal did not follow, the top
// octaves would come out up to dB below.
TEST(Mix, HalfMixIsTheInPhaseBlendOfWetAndDry) {
    const struct {
        double fs;
        int quality;
        double top;  // highest frequency checked
    } cases[] = {
        {44100.0, 0, 15000.0}, {44100.0, 1, 15000.0}, {44100.0, 2, 15000.0},
        {48000.0, 0, 16000.0}, {48000.0, 1, 16000.0}, {48000.0, 2, 16000.0},
        {96000.0, 0, 16000.0}, {96000.0, 1, 16000.0}, {96000.0, 2, 16000.0},
    };
    for (Simd simd : availableSimd()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.fs << " Hz, quality " << c.quality << ", " << simdName(simd));
            const int settle = static_cast<int>(c.fs / 2);
            const int window = static_cast<int>(c.fs);  // 1 Hz bins: every tone is a whole bin
            const Tones t = lowLevelTones(c.fs, c.top, settle + window);
            const std::vector<double> wet = render(c.fs, c.quality, 1.0, simd, t.signal);
            const std::vector<double> dry = render(c.fs, c.quality, 0.0, simd, t.signal);
            const std::vector<double> half = render(c.fs, c.quality, 0.5, simd, t.signal);
            double worst = 0.0;
            double worstAt = 0.0;
            for (double f : t.freqs) {
                const double w = std::abs(amplitudeAt(wet, f, c.fs, settle, window));
                const double d = std::abs(amplitudeAt(dry, f, c.fs, settle, window));
                const double h = std::abs(amplitudeAt(half, f, c.fs, settle, window));
                // Both paths carry the tone at about its input level.
                ASSERT_GT(w, 0.5e-3) << f;
                ASSERT_GT(d, 0.5e-3) << f;
                const double dev = 20.0 * std::log10(h / (0.5 * w + 0.5 * d));
                EXPECT_NEAR(dev, 0.0, 0.2) << f << " Hz";
                if (std::fabs(dev) > std::fabs(worst)) {
                    worst = dev;
                    worstAt = f;
                }
            }
            std::printf("[ mix      ] %s %6.0f Hz x%d: worst %+.3f dB at %.0f Hz\n", simdName(simd), c.fs,
                        kOsRatio[c.quality], worst, worstAt);
        }
    }
}

namespace {

std::vector<double> tone(double f, double fs, int n, double level) {
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = level * std::sin(2 * M_PI * f / fs * i + 0.7);
    return x;
}

// Largest second difference over [from, to): a click shows as a burst of it.
double roughness(const std::vector<double>& y, int from, int to) {
    double m = 0.0;
    for (int i = std::max(from, 1); i < to && i + 1 < static_cast<int>(y.size()); ++i)
        m = std::max(m, std::fabs(y[i + 1] - 2.0 * y[i] + y[i - 1]));
    return m;
}

}  // namespace

// The dry filters are idle at Mix 1. When Mix moves off 1 on a running signal they start from
// clear states; the start must not click. Against an engine whose dry filters were running all
// along (its Mix a hair below 1), the one starting now may be no rougher after the Mix step
// itself (a cascade starting cold on a running signal rings at the top of the band), and the
// two agree closely from the start and exactly once the DC blocker has settled.
TEST(Mix, LeavingMixOneStartsTheDryFiltersWithoutAClick) {
    const double fs = 48000.0;
    const int n = 96000;
    const int switchAt = 48000;  // a block boundary
    for (int quality : {0, 1, 2}) {
        for (double f : {60.0, 100.0, 250.0}) {
            SCOPED_TRACE(::testing::Message() << "quality " << quality << ", " << f << " Hz");
            const std::vector<double> in = tone(f, fs, n, 0.3);
            PelmorEngine cold, warm;
            for (auto* e : {&cold, &warm}) {
                e->setMachine(linearMachine(quality));
                e->prepare(fs, 512);
            }
            setMix(cold, 1.0);
            setMix(warm, 1.0 - 1e-9);
            std::vector<double> a = in, ar = in, b = in, br = in;
            for (int at = 0; at < n; at += 64) {
                if (at == switchAt) {
                    EXPECT_FALSE(cold.coherentDryRunning());
                    EXPECT_TRUE(warm.coherentDryRunning());
                    setMix(cold, 0.5);
                    setMix(warm, 0.5);
                }
                cold.process(a.data() + at, ar.data() + at, 64, at / fs);
                warm.process(b.data() + at, br.data() + at, 64, at / fs);
            }
            EXPECT_TRUE(cold.coherentDryRunning());
            const int window = static_cast<int>(0.05 * fs);
            EXPECT_LE(roughness(a, switchAt + 2, switchAt + window),
                      1.2 * roughness(b, switchAt + 2, switchAt + window));
            double early = 0.0;
            for (int i = switchAt; i < switchAt + window; ++i) early = std::max(early, std::fabs(a[i] - b[i]));
            EXPECT_LT(early, 0.3 * 0.02);
            EXPECT_LT(std::fabs(a[n - 1] - b[n - 1]), 1e-9);
        }
    }
}

// The dry filters run while Mix is below 1 and for the hold time after it returned to 1; then
// they stop, and Mix 1's output is the wet signal whether or not they run.
TEST(Mix, DryFiltersStopAfterTheHoldAtMixOne) {
    const double fs = 48000.0;
    PelmorEngine e;
    e.setMachine(linearMachine(1));
    e.prepare(fs, 512);
    EXPECT_FALSE(e.coherentDryRunning());
    std::vector<double> x = tone(440.0, fs, 512, 0.2), y = x;
    setMix(e, 0.7);
    e.process(x.data(), y.data(), 512, 0.0);
    EXPECT_TRUE(e.coherentDryRunning());
    setMix(e, 1.0);
    const int hold = static_cast<int>(PelmorEngine::kCoherentHoldSeconds * fs);
    int done = 0;
    while (done + 512 <= hold) {
        x = tone(440.0, fs, 512, 0.2);
        e.process(x.data(), y.data(), 512, 0.0);
        done += 512;
        ASSERT_TRUE(e.coherentDryRunning()) << done;
    }
    x = tone(440.0, fs, 512, 0.2);
    e.process(x.data(), y.data(), 512, 0.0);
    x = tone(440.0, fs, 512, 0.2);
    e.process(x.data(), y.data(), 512, 0.0);
    EXPECT_FALSE(e.coherentDryRunning());
    // A reset stops them too.
    setMix(e, 0.2);
    e.process(x.data(), y.data(), 512, 0.0);
    EXPECT_TRUE(e.coherentDryRunning());
    e.reset();
    EXPECT_FALSE(e.coherentDryRunning());
}

// The dry filters' whole life against the plain per-sample model: Mix leaves 1 on a running
// signal (start with the warm-up over the dry line's history), returns to 1 for longer than the
// hold (stop), leaves it again (a second start), at every quality and instruction set, in
// blocks of odd sizes.
TEST(Mix, DryFiltersStartAndStopAsThePlainModelSays) {
    const double fs = 48000.0;
    const int n = static_cast<int>(3.2 * fs);
    const std::vector<double> inL = ref::testSignal(n, 0.6, 5);
    const std::vector<double> inR = ref::testSignal(n, 0.4, 6);
    const struct {
        double from;  // seconds
        double mix;
    } schedule[] = {{0.0, 1.0}, {0.4, 0.6}, {0.9, 1.0}, {2.3, 0.3}, {2.9, 0.0}};
    for (Simd simd : availableSimd()) {
        for (int quality : {0, 1, 2}) {
            SCOPED_TRACE(::testing::Message() << "quality " << quality << ", " << simdName(simd));
            MachineParams p = linearMachine(quality);
            p.sag = 0.55;
            p.drift = 0.3;
            PelmorEngine e;
            e.setSimd(simd);
            e.setMachine(p);
            e.prepare(fs, 512);
            ref::Engine r;
            r.params = p;
            r.prepare(fs);
            std::vector<double> al = inL, ar = inR, bl = inL, br = inR;
            const int sizes[] = {333, 512, 1, 64, 700, 5};
            bool sawRunning = false;
            bool sawStopped = false;
            for (int at = 0, k = 0; at < n; ++k) {
                const int len = std::min(sizes[k % 6], n - at);
                double mix = 1.0;
                for (const auto& s : schedule)
                    if (at >= s.from * fs) mix = s.mix;
                setMix(e, mix);
                r.mix = mix;
                r.makeup = e.makeup;
                e.process(al.data() + at, ar.data() + at, len, at / fs);
                r.process(bl.data() + at, br.data() + at, len, at / fs);
                if (at > 0.5 * fs && at < 0.9 * fs) sawRunning |= e.coherentDryRunning();
                if (at > 2.0 * fs && at < 2.3 * fs) sawStopped |= !e.coherentDryRunning();
                at += len;
            }
            EXPECT_TRUE(sawRunning);
            EXPECT_TRUE(sawStopped);
            double worst = 0.0;
            for (int i = 0; i < n; ++i) worst = std::max({worst, std::fabs(al[i] - bl[i]), std::fabs(ar[i] - br[i])});
            EXPECT_LT(worst, 1e-9);
        }
    }
}

// The hold runs from the end of the last block below Mix 1, whatever came before the dip: a
// long stretch at Mix 1 (the filters idle), a stretch still inside an earlier hold, a dip of a
// single sample, a long last block below 1. Block by block the filters run exactly as the plain
// per-sample model says, and they stop at the first block that starts a whole hold (48000
// samples) after the dip ended, not a block earlier or later; the output follows the model
// throughout.
TEST(Mix, DryFiltersStopOneHoldAfterTheLastBlockBelowOne) {
    const double fs = 48000.0;
    struct Run {
        int frames;
        int block;
        double mix;
    };
    const struct {
        const char* what;
        std::vector<Run> runs;
        long long stopsAt;  // the first sample of the first block without the filters
    } cases[] = {
        // dip ends at 97536; 94 blocks of 512 (48128) later
        {"a dip after two seconds at Mix 1", {{96000, 512, 1.0}, {1536, 512, 0.5}, {72000, 512, 1.0}}, 145664},
        // dip ends at 38464; 145 blocks of 333 (48285) later
        {"a dip inside an earlier hold",
         {{9600, 512, 0.5}, {28800, 512, 1.0}, {64, 64, 0.7}, {72000, 333, 1.0}},
         86749},
        // dip ends at 96001; 69 blocks of 700 (48300) later
        {"a one-sample dip after two seconds at Mix 1", {{96000, 480, 1.0}, {1, 1, 0.9}, {60000, 700, 1.0}}, 144301},
        // dip ends at 60700; 750 blocks of 64 (exactly 48000) later
        {"a long last block below 1", {{60000, 333, 1.0}, {700, 700, 0.3}, {60000, 64, 1.0}}, 108700},
        // the second dip ends at 97536; 94 blocks of 512 later
        {"two dips, the hold from the second",
         {{96000, 512, 1.0}, {512, 512, 0.6}, {512, 512, 1.0}, {512, 512, 0.6}, {72000, 512, 1.0}},
         145664},
    };
    const long long hold = std::llround(PelmorEngine::kCoherentHoldSeconds * fs);
    ASSERT_EQ(hold, 48000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        for (const Run& run : c.runs) n += run.frames;
        const std::vector<double> inL = ref::testSignal(n, 0.6, 7);
        const std::vector<double> inR = ref::testSignal(n, 0.4, 8);
        MachineParams p = linearMachine(1);
        p.sag = 0.55;
        p.drift = 0.3;
        PelmorEngine e;
        e.setMachine(p);
        e.prepare(fs, 1024);
        ref::Engine r;
        r.params = p;
        r.prepare(fs);
        std::vector<double> al = inL, ar = inR, bl = inL, br = inR;
        long long at = 0;
        long long lastDipEnd = -1;  // none yet
        long long stoppedAt = -1;
        for (const Run& run : c.runs) {
            for (int done = 0; done < run.frames;) {
                const int len = std::min(run.block, run.frames - done);
                setMix(e, run.mix);
                r.mix = run.mix;
                r.makeup = e.makeup;
                e.process(al.data() + at, ar.data() + at, len, at / fs);
                r.process(bl.data() + at, br.data() + at, len, at / fs);
                if (run.mix < 1.0) lastDipEnd = at + len;
                const bool expected = lastDipEnd >= 0 && (run.mix < 1.0 || at - lastDipEnd < hold);
                ASSERT_EQ(r.dryRunning, expected) << "block at " << at;
                ASSERT_EQ(e.coherentDryRunning(), expected) << "block at " << at;
                if (lastDipEnd >= 0 && !expected && stoppedAt < 0) stoppedAt = at;
                at += len;
                done += len;
            }
        }
        EXPECT_EQ(stoppedAt, c.stopsAt);
        double worst = 0.0;
        for (int i = 0; i < n; ++i) worst = std::max({worst, std::fabs(al[i] - bl[i]), std::fabs(ar[i] - br[i])});
        EXPECT_LT(worst, 1e-9);
    }
}
