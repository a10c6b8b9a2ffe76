// A burst of absurd input (the host hands over 1e30 for a tenth of a second; the engine holds it
// at its input limit) must not outlast itself: neither in the track's sound nor in what the track
// writes into the shared machine. The machine a track joins may be fresh or one left behind by an
// earlier render (its rail still sagging); the track recovers as fast on either.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Params.h"
#include "PelmorTestKit.h"

namespace {

using namespace pelmortest;

constexpr int kBlock = 480;           // 10 ms at 48 kHz
constexpr int kBlocksPerWindow = 25;  // levels are compared over 0.25 s windows
constexpr double kBurstAt = 1.0;      // seconds into the measured run
constexpr double kBurstLength = 0.1;

enum class Machine { Fresh, LeftByAClosedRender, LeftByARenderStillJoined };

struct BurstCase {
    const char* label;
    Machine machine;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.label; }

struct Rendered {
    std::vector<double> levelDb;    // output level per window
    std::vector<double> reference;  // reference in the track's slot at the end of each window
};

// Renders `seconds` of two sines into `p`, from sample `start` on; with `burst`, 1e30 on both
// inputs from kBurstAt for kBurstLength.
Rendered render(Pelmor& p, long& start, double seconds, bool burst) {
    Rendered run;
    Block b(kBlock);
    double energy = 0.0;
    const int blocks = static_cast<int>(seconds * 100.0 + 0.5);
    for (int k = 0; k < blocks; ++k) {
        b.sines(start);
        const double t = k / 100.0;
        if (burst && t >= kBurstAt - 1e-9 && t < kBurstAt + kBurstLength - 1e-9) b.fill(1e30, 1e30);
        b.run(p);
        start += kBlock;
        for (int i = 0; i < kBlock; ++i) energy += b.out0[i] * b.out0[i] + b.out1[i] * b.out1[i];
        if ((k + 1) % kBlocksPerWindow == 0) {
            run.levelDb.push_back(10.0 * std::log10(energy / (kBlock * kBlocksPerWindow) + 1e-30));
            energy = 0.0;
            pelmor::SlotLoad published;
            const int slot = p.registryClient().slot();
            const bool read = slot >= 0 && p.registryClient().registry()->slots[slot].load.load(published);
            run.reference.push_back(read ? published.reference : -1.0);
        }
    }
    return run;
}

// One track on the given machine, measured for 9 s after a 1 s lead-in.
Rendered trackOn(Machine machine, bool burst) {
    ScopedRegistry registry;
    std::unique_ptr<Pelmor> earlier;
    if (machine != Machine::Fresh) {
        // The earlier render leaves the machine's rail sagging under its steady track.
        earlier = makePelmor();
        earlier->OnIdle();
        long s = 0;
        render(*earlier, s, 5.0, false);
        earlier->OnIdle();
        if (machine == Machine::LeftByAClosedRender) earlier.reset();
    }
    auto p = makePelmor();
    p->OnIdle();
    EXPECT_TRUE(p->connected());
    long s = 0;
    render(*p, s, 1.0, false);
    return render(*p, s, 9.0, burst);
}

class PelmorBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(PelmorBurst, TrackAndMachineRecoverWithinASecond) {
    const Rendered quiet = trackOn(GetParam().machine, false);
    const Rendered burst = trackOn(GetParam().machine, true);
    ASSERT_EQ(quiet.levelDb.size(), burst.levelDb.size());
    const auto windowOf = [](double seconds) { return static_cast<std::size_t>(seconds * 4.0); };
    const std::size_t before = windowOf(kBurstAt) - 1;
    const std::size_t recovered = windowOf(kBurstAt + kBurstLength + 1.0) + 1;
    double worstDb = 0.0, worstAt = 0.0;
    for (std::size_t w = recovered; w < quiet.levelDb.size(); ++w) {
        const double d = std::fabs(burst.levelDb[w] - quiet.levelDb[w]);
        if (d > worstDb) {
            worstDb = d;
            worstAt = w / 4.0;
        }
    }
    EXPECT_LT(worstDb, 0.25) << "level off by " << worstDb << " dB " << worstAt << " s into the run";
    // What the track tells the shared machine: its reference stays its own level.
    ASSERT_GT(burst.reference[before], 0.0);
    for (std::size_t w = recovered; w < burst.reference.size(); ++w)
        EXPECT_LT(burst.reference[w], 1.5 * quiet.reference[w]) << "published reference, window " << w;
}

INSTANTIATE_TEST_SUITE_P(Machines, PelmorBurst,
                         ::testing::Values(BurstCase{"fresh", Machine::Fresh},
                                           BurstCase{"leftByAClosedRender", Machine::LeftByAClosedRender},
                                           BurstCase{"leftByARenderStillJoined", Machine::LeftByARenderStillJoined}),
                         [](const ::testing::TestParamInfo<BurstCase>& c) { return std::string(c.param.label); });

}  // namespace
