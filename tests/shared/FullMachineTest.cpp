// A machine with every place taken: what a client that finds it full says, and who gets the
// places that free.

#include "ShmTestSupport.h"

#include <memory>
#include <vector>

namespace pelmor::test {
namespace {

class FullMachine : public SegmentTest {
protected:
    // Takes every place of the machine with clients of this process.
    void fill() {
        for (int i = 0; i < kRegistrySlots; ++i) {
            holders_.push_back(std::make_unique<PelmorSHM>(name_));
            ASSERT_TRUE(holders_.back()->open()) << "place " << i;
        }
    }
    // Runs the idle pass's care of the membership about every 20 ms until `done` or `millis`.
    static void keepTrying(
        std::vector<std::unique_ptr<PelmorSHM>>& clients, int millis,
        const std::function<bool()>& done = [] { return false; }) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (std::chrono::steady_clock::now() < end && !done()) {
            for (auto& c : clients) c->keepJoined();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<std::unique_ptr<PelmorSHM>> holders_;
};

TEST_F(FullMachine, ClientKnowsTheMachineIsFullUntilItJoinsAFreedPlace) {
    fill();
    std::vector<std::unique_ptr<PelmorSHM>> waiting;
    waiting.push_back(std::make_unique<PelmorSHM>(name_));
    PelmorSHM& w = *waiting.back();
    EXPECT_FALSE(w.machineFull()) << "before any join";
    EXPECT_FALSE(w.open());
    EXPECT_TRUE(w.machineFull());
    keepTrying(waiting, 300);
    EXPECT_TRUE(w.machineFull()) << "still full after retries";
    w.close();
    EXPECT_FALSE(w.machineFull()) << "closed: waits for nothing";
    EXPECT_FALSE(w.open());
    EXPECT_TRUE(w.machineFull());

    holders_[17]->close();
    keepTrying(waiting, 4000, [&] { return w.opened(); });
    EXPECT_TRUE(w.opened()) << "joins the freed place within a few retries";
    EXPECT_EQ(w.slot(), 17);
    EXPECT_FALSE(w.machineFull());
}

TEST_F(FullMachine, OtherFailuresAreNotAFullMachine) {
    PelmorSHM badName("a/b");
    EXPECT_FALSE(badName.open());
    EXPECT_FALSE(badName.machineFull());
}

// Said on stderr once, not by every instance that finds it full nor at every retry.
TEST_F(FullMachine, SaysSoOnceOnStderr) {
    fill();
    std::vector<std::unique_ptr<PelmorSHM>> waiting;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<PelmorSHM>(name_));
        EXPECT_FALSE(waiting.back()->open());
    }
    keepTrying(waiting, 2500);
    const std::string said = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t at = said.find("Pelmor: "); at != std::string::npos; at = said.find("Pelmor: ", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << said;
    EXPECT_NE(said.find("full"), std::string::npos) << said;
    EXPECT_NE(said.find(name_), std::string::npos) << "names the machine: " << said;
}

// Two processes each have instances waiting when a batch of places frees at once: neither
// process loses the race for all of them. Their waiters started out of step with each other,
// as two hosts started at different times are.
TEST_F(FullMachine, FreedPlacesGoToWaitersOfEveryProcess) {
    constexpr int kWaiters = 8;
    fill();
    struct Side {
        Pipe ready, counted, stop;
        std::unique_ptr<Child> child;
    };
    Side sides[2];
    const std::string name = name_;
    auto body = [name](Side& side) {
        return [name, &side] {
            std::vector<std::unique_ptr<PelmorSHM>> clients;
            for (int i = 0; i < kWaiters; ++i) {
                clients.push_back(std::make_unique<PelmorSHM>(name));
                CHILD_CHECK(!clients.back()->open());
            }
            side.ready.send();
            while (!side.stop.ready()) {
                for (auto& c : clients) c->keepJoined();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            side.stop.receive();
            int joined = 0;
            for (auto& c : clients) joined += c->opened() ? 1 : 0;
            side.counted.send(static_cast<char>('0' + joined));
            side.stop.receive();  // keep the places until the parent has counted
            return 0;
        };
    };
    for (int k = 0; k < 2; ++k) {
        sides[k].child = std::make_unique<Child>(body(sides[k]));
        ASSERT_EQ(sides[k].ready.receive(), 'x');
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    for (int i = 0; i < kWaiters; ++i) holders_[static_cast<std::size_t>(i) * 3]->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (Side& side : sides) side.stop.send();
    int joined[2] = {};
    for (int k = 0; k < 2; ++k) {
        const char c = sides[k].counted.receive();
        ASSERT_GE(c, '0');
        joined[k] = c - '0';
    }
    for (Side& side : sides) {
        side.stop.send();
        EXPECT_EQ(side.child->wait(), 0);
    }
    RecordProperty("firstProcess", joined[0]);
    RecordProperty("secondProcess", joined[1]);
    EXPECT_EQ(joined[0] + joined[1], kWaiters) << "every freed place is taken";
    EXPECT_GE(joined[0], 1) << "the first process got " << joined[0] << ", the second " << joined[1];
    EXPECT_GE(joined[1], 1) << "the first process got " << joined[0] << ", the second " << joined[1];
}

}  // namespace
}  // namespace pelmor::test
