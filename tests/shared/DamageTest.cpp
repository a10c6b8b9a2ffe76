// A damaged or lost segment never crashes, hangs or splits the machine for good: a segment
// shrunk under running instances, one overwritten or replaced by a file nobody can use, a
// member reaped while it stood still, dead members still weighing on the rail, and segments
// that make every join wait.

#include "MappingGuard.h"
#include "ShmTestSupport.h"

#include <climits>
#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace pelmor::test {
namespace {

class Damage : public SegmentTest {};

std::int64_t wallSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The identity of the object the name leads to now, 0 when there is none.
ino_t objectAt(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0;
    ::close(fd);
    return ok ? st.st_ino : 0;
}

// Puts a new object with `size` bytes of `fill` (or random bytes) under the name in place of
// the present one, as a careless program could.
bool replaceObject(const std::string& name, std::size_t size, int fill) {
    shm_unlink(("/" + name).c_str());
    RawSegment raw;
    if (!raw.create(name, size)) return size == 0 && objectAt(name) != 0;
    std::mt19937 random(7);
    for (std::size_t i = 0; i < size; ++i)
        raw.bytes()[i] = static_cast<std::uint8_t>(fill >= 0 ? fill : static_cast<int>(random() & 0xFF));
    return true;
}

// ---- A segment shrunk while instances render --------------------------------------------------

struct ShrinkCase {
    const char* label;
    off_t size;
};

class Shrunk : public SegmentTest, public ::testing::WithParamInterface<ShrinkCase> {};

// Another process cuts the segment short while a process renders on it: no SIGBUS kills it,
// the rail stays finite and in range throughout, and the idle pass leaves the lost mapping
// and joins a sound segment in place of the short one.
TEST_P(Shrunk, WhileRenderingTheProcessSurvivesAndJoinsASoundSegment) {
    Pipe running, cut, finished;
    Child renderer([&] {
        PelmorSHM a(name_), b(name_);
        CHILD_CHECK(a.open() && b.open());
        std::atomic<bool> stop{false};
        std::atomic<long> badRails{0}, steps{0};
        // The audio thread: one control tick of each track every 250 µs.
        std::thread audio([&] {
            while (!stop.load()) {
                for (PelmorSHM* shm : {&a, &b}) {
                    double rail = 0.5;
                    shm->step(demandOf(1.0, 1.0, 0.8), rail);
                    if (!(std::isfinite(rail) && rail >= 0.1 && rail <= 1.0)) badRails.fetch_add(1);
                }
                steps.fetch_add(1);
                usleep(250);
            }
        });
        const auto idle = [&] {
            for (PelmorSHM* shm : {&a, &b}) {
                shm->keepJoined();
                shm->writeHeartbeat();
            }
        };
        for (int i = 0; i < 20; ++i, usleep(5000)) idle();
        running.send();
        CHILD_CHECK(cut.receive() != 0);
        const long before = steps.load();
        const bool rejoined = pollUntil(
            idle,
            [&] {
                const PelmorRegistry* reg = a.registry();
                return steps.load() > before + 200 && a.joinCount() >= 2 && b.joinCount() >= 2 && a.holdsSlot() &&
                       b.holdsSlot() && reg != nullptr && reg->slots[b.slot()].id == b.id();
            },
            10.0);
        stop = true;
        audio.join();
        CHILD_CHECK(badRails.load() == 0);
        CHILD_CHECK(rejoined);
        CHILD_CHECK(!a.mappingLost() && !b.mappingLost());
        finished.send();
        CHILD_CHECK(running.receive(30000) != 0);  // held until the parent looked
        return 0;
    });
    ASSERT_NE(running.receive(), 0);
    const ino_t before = objectAt(name_);
    ASSERT_TRUE(truncateObject(name_, GetParam().size));
    cut.send();
    ASSERT_NE(finished.receive(15000), 0) << "the renderer did not come back: exit " << renderer.wait(1000);
    RawSegment now;
    ASSERT_TRUE(now.open(name_));
    EXPECT_NE(objectAt(name_), before) << "a sound segment took the short one's place";
    EXPECT_EQ(now.size(), kRegistrySize);
    EXPECT_EQ(now.reg()->ready, kRegistryMagic);
    int live = 0;
    std::string slots;
    for (const Slot& s : now.reg()->slots) {
        live += (s.state == kSlotLive && s.pid == renderer.pid()) ? 1 : 0;
        if (s.state != kSlotFree || s.id != 0)
            slots += " [state " + std::to_string(s.state) + " pid " + std::to_string(s.pid) + " id " +
                     std::to_string(s.id) + "]";
    }
    EXPECT_EQ(live, 2) << "both tracks joined the sound segment; renderer " << renderer.pid() << ", slots" << slots;
    running.send();
    EXPECT_EQ(renderer.wait(), 0) << "128 + " << SIGBUS << " is death by SIGBUS";
}

INSTANTIATE_TEST_SUITE_P(Cases, Shrunk,
                         ::testing::Values(ShrinkCase{"toNothing", 0}, ShrinkCase{"toOnePage", 4096},
                                           ShrinkCase{"toHalf", static_cast<off_t>(kRegistrySize / 2)}),
                         CaseLabel());

// The guard itself, in this process: a guarded mapping of an object cut short reads zeros past
// the cut (and before it: the whole range is replaced), its flag tells, and other guarded
// ranges are left as they are.
TEST_F(Damage, GuardedRangeReadsZerosOnceLost) {
    RawSegment cut, intact;
    const std::string other = name_ + "_intact";
    ASSERT_TRUE(cut.create(name_, 3 * 4096));
    ASSERT_TRUE(intact.create(other, 4096));
    cut.bytes()[10] = 0x5A;
    intact.bytes()[10] = 0x77;
    const int cutToken = MappingGuard::guard(cut.bytes(), cut.size());
    const int intactToken = MappingGuard::guard(intact.bytes(), intact.size());
    ASSERT_GE(cutToken, 0);
    ASSERT_GE(intactToken, 0);
    EXPECT_FALSE(MappingGuard::lost(cutToken));
    const std::uint64_t faults = MappingGuard::faultsHandled();
    ASSERT_TRUE(truncateObject(name_, 4096));
    volatile std::uint8_t* bytes = cut.bytes();
    EXPECT_EQ(bytes[2 * 4096 + 1], 0) << "past the cut: zeros instead of SIGBUS";
    EXPECT_TRUE(MappingGuard::lost(cutToken));
    EXPECT_EQ(MappingGuard::faultsHandled(), faults + 1);
    EXPECT_EQ(bytes[10], 0) << "the whole range went over to zero pages";
    bytes[20] = 1;  // writable, and private now
    EXPECT_FALSE(MappingGuard::lost(intactToken));
    EXPECT_EQ(intact.bytes()[10], 0x77);
    MappingGuard::release(cutToken);
    MappingGuard::release(intactToken);
    EXPECT_FALSE(MappingGuard::lost(cutToken)) << "a released entry is not lost";
    removeSegment(other);
}

// A fault outside every guarded mapping is not swallowed: it still ends the process as before.
TEST_F(Damage, BusErrorsOutsideTheSegmentStillKill) {
    Child faulting([&] {
        PelmorSHM a(name_);
        CHILD_CHECK(a.open());  // the guard is installed
        const std::string other = name_ + "_other";
        RawSegment raw;
        CHILD_CHECK(raw.create(other, 8192));
        volatile std::uint8_t* bytes = raw.bytes();
        CHILD_CHECK(truncateObject(other, 0));
        removeSegment(other);
        bytes[5000] = 1;  // past the end of a mapping nobody guards
        return 0;
    });
    EXPECT_EQ(faulting.wait(), 128 + SIGBUS);
}

// ---- Garbage live slots ------------------------------------------------------------------------

struct StaleCase {
    const char* label;
    std::int64_t (*heartbeat)();  // every other slot's heartbeat
    bool joins;                   // the 65th instance finds a slot
};

class GarbageSlots : public SegmentTest, public ::testing::WithParamInterface<StaleCase> {};

// Garbage made all 64 slots look live. Heartbeats no live owner could have written (11 s old,
// 11 s or more in the future, nonsense) are reaped at the next join; recent ones are left.
TEST_P(GarbageSlots, ImplausibleHeartbeatsAreReapedAtAJoin) {
    const StaleCase& c = GetParam();
    {
        PelmorSHM creator(name_);
        ASSERT_TRUE(creator.open());
    }
    RawSegment raw;
    ASSERT_TRUE(raw.open(name_));
    for (int i = 0; i < kRegistrySlots; ++i) {
        Slot& s = raw.reg()->slots[i];
        s.id = 0xDEADBEEF00000000ull + static_cast<std::uint64_t>(i);
        s.pid = 999999;
        s.heartbeat = c.heartbeat();
        s.state = kSlotLive;
    }
    PelmorSHM joiner(name_);
    EXPECT_EQ(joiner.open(), c.joins);
    int live = 0;
    for (const Slot& s : raw.reg()->slots) live += s.state == kSlotLive ? 1 : 0;
    EXPECT_EQ(live, c.joins ? 1 : kRegistrySlots);
}

INSTANTIATE_TEST_SUITE_P(Cases, GarbageSlots,
                         ::testing::Values(StaleCase{"recent", [] { return wallSeconds(); }, false},
                                           StaleCase{"fiveSecondsAhead", [] { return wallSeconds() + 5; }, false},
                                           StaleCase{"aMinuteAhead", [] { return wallSeconds() + 60; }, true},
                                           StaleCase{"farFuture", [] { return std::int64_t{INT64_MAX}; }, true},
                                           StaleCase{"beforeTheEpoch", [] { return std::int64_t{INT64_MIN}; }, true},
                                           StaleCase{"aMinuteOld", [] { return wallSeconds() - 60; }, true}),
                         CaseLabel());

// ---- A segment overwritten or replaced -----------------------------------------------------------

struct ReplacementCase {
    const char* label;
    std::size_t size;    // of the file put in the segment's place; 0 with `scribbleMagic`
    int fill;            // byte value, -1 for random bytes
    bool scribbleMagic;  // instead: garbage over the magic word of the segment in use
};

class Replaced : public SegmentTest, public ::testing::WithParamInterface<ReplacementCase> {};

// Members of a segment that became unusable under them (its magic word hit, or another file put
// in its place) follow to a sound segment: a later process joins that same one, and an edit of
// the machine in one reaches the other.
TEST_P(Replaced, MembersFollowToASoundSegmentAndEditsCrossAgain) {
    const ReplacementCase& c = GetParam();
    Pipe joined, edited, done;
    PelmorSHM member(name_);
    ASSERT_TRUE(member.open());
    if (c.scribbleMagic) {
        RawSegment raw;
        ASSERT_TRUE(raw.open(name_));
        raw.reg()->magic = 0x0BADF00Du;
    } else {
        ASSERT_TRUE(replaceObject(name_, c.size, c.fill));
    }
    // The member notices within a few idle passes and ends joined to a sound segment.
    ASSERT_TRUE(
        pollUntil([&] { member.keepJoined(); }, [&] { return member.holdsSlot() && member.joinCount() == 2; }, 5.0));
    ASSERT_NE(member.registry(), nullptr);
    EXPECT_EQ(member.registry()->magic, kRegistryMagic);

    Child later([&] {
        PelmorSHM other(name_);
        CHILD_CHECK(other.open());
        joined.send();
        MachineState m;
        m.sag = 0.25f;
        CHILD_CHECK(other.publishMachine(m) != 0);
        edited.send();
        CHILD_CHECK(done.receive() != 0);
        return 0;
    });
    ASSERT_NE(joined.receive(), 0);
    ASSERT_NE(edited.receive(), 0);
    int liveHere = 0;
    for (const Slot& s : member.registry()->slots) liveHere += s.state == kSlotLive ? 1 : 0;
    EXPECT_EQ(liveHere, 2) << "the later process joined the member's segment";
    MachineState seen;
    ASSERT_TRUE(member.loadMachine(seen));
    EXPECT_FLOAT_EQ(seen.sag, 0.25f) << "the other process's edit arrived";
    done.send();
    EXPECT_EQ(later.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Replaced,
                         ::testing::Values(ReplacementCase{"magicWordHit", 0, 0, true},
                                           ReplacementCase{"zeroFilledFile", kRegistrySize, 0, false},
                                           ReplacementCase{"randomBytes", kRegistrySize, -1, false},
                                           ReplacementCase{"wrongSize", 4096, 0, false},
                                           ReplacementCase{"emptyFile", 0, 0, false}),
                         CaseLabel());

// Garbage over the version word of a segment in use: its members put it back at their next check
// of the segment instead of leaving it. Nobody leaves, the machine is not split, and a process
// starting meanwhile joins the same segment.
TEST_F(Damage, VersionWordHitIsPutBackWithoutAnybodyLeaving) {
    Pipe joined, hit, kept, done;
    Child other([&] {
        PelmorSHM b(name_);
        CHILD_CHECK(b.open());
        joined.send();
        CHILD_CHECK(hit.receive() != 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end) {
            b.keepJoined();
            usleep(5000);
        }
        CHILD_CHECK(b.holdsSlot() && b.joinCount() == 1);
        kept.send();
        CHILD_CHECK(done.receive() != 0);
        return 0;
    });
    PelmorSHM a(name_);
    ASSERT_TRUE(a.open());
    ASSERT_NE(joined.receive(), 0);
    RawSegment raw;
    ASSERT_TRUE(raw.open(name_));
    const ino_t object = objectAt(name_);
    const auto t0 = std::chrono::steady_clock::now();
    raw.reg()->version = 0x7A3F11C2u;
    hit.send();
    ASSERT_TRUE(pollUntil([&] { a.keepJoined(); }, [&] { return raw.reg()->version == kRegistryVersion; }, 10.0));
    RecordProperty("healedAfterSeconds",
                   std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
    EXPECT_EQ(a.joinCount(), 1u) << "nobody left the segment";
    EXPECT_TRUE(a.holdsSlot());
    ASSERT_NE(kept.receive(), 0) << "the other process kept its membership: exit " << other.wait(1000);
    PelmorSHM later(name_);
    ASSERT_TRUE(later.open());
    EXPECT_EQ(objectAt(name_), object);
    EXPECT_EQ(raw.reg()->slots[later.slot()].id, later.id());
    int live = 0;
    for (const Slot& s : raw.reg()->slots) live += s.state == kSlotLive ? 1 : 0;
    EXPECT_EQ(live, 3) << "one machine";
    done.send();
    EXPECT_EQ(other.wait(), 0);
}

// A segment removed by hand while members use it: they follow to the one the name leads to.
TEST_F(Damage, RemovedSegmentIsRecreatedAndFollowed) {
    PelmorSHM a(name_), b(name_);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    removeSegment(name_);
    ASSERT_TRUE(pollUntil(
        [&] {
            a.keepJoined();
            b.keepJoined();
        },
        [&] { return a.joinCount() == 2 && b.joinCount() == 2 && a.holdsSlot() && b.holdsSlot(); }, 5.0));
    EXPECT_EQ(a.registry()->slots[b.slot()].id, b.id()) << "both on one segment";
    EXPECT_NE(objectAt(name_), 0u);
}

// A sound segment is left alone: the idle pass of a healthy member does not rejoin.
TEST_F(Damage, SoundSegmentKeepsItsMembers) {
    PelmorSHM a(name_);
    ASSERT_TRUE(a.open());
    const ino_t object = objectAt(name_);
    for (int i = 0; i < 40; ++i, usleep(10000)) EXPECT_FALSE(a.keepJoined());
    EXPECT_EQ(a.joinCount(), 1u);
    EXPECT_EQ(objectAt(name_), object);
    a.close();
    EXPECT_FALSE(a.keepJoined()) << "a closed client stays closed";
    EXPECT_FALSE(a.opened());
}

// ---- Reaped while stopped ----------------------------------------------------------------------

// A process stood still (stopped, suspended) long enough to be reaped by a joiner. At its next
// idle pass it notices and joins again, in a free slot, without disturbing the joiner.
TEST_F(Damage, ReapedMemberRejoinsAtItsNextIdlePass) {
    Pipe claimed, reaped, back;
    Child stalled([&] {
        PelmorSHM s(name_);
        CHILD_CHECK(s.open() && s.slot() == 0);
        claimed.send();
        CHILD_CHECK(reaped.receive() != 0);
        CHILD_CHECK(!s.holdsSlot());
        CHILD_CHECK(s.keepJoined());
        CHILD_CHECK(s.holdsSlot() && s.slot() == 1);
        back.send();
        CHILD_CHECK(claimed.receive() != 0);
        return 0;
    });
    ASSERT_NE(claimed.receive(), 0);
    RawSegment raw;
    ASSERT_TRUE(raw.open(name_));
    raw.reg()->slots[0].heartbeat = wallSeconds() - 12;
    PelmorSHM joiner(name_);
    ASSERT_TRUE(joiner.open());
    ASSERT_EQ(joiner.slot(), 0) << "the stalled slot was reaped";
    reaped.send();
    ASSERT_NE(back.receive(), 0);
    EXPECT_EQ(raw.reg()->slots[0].id, joiner.id());
    EXPECT_EQ(raw.reg()->slots[1].state, kSlotLive);
    EXPECT_EQ(raw.reg()->slots[1].pid, stalled.pid());
    claimed.send();
    EXPECT_EQ(stalled.wait(), 0);
}

// ---- Dead members and the rail -------------------------------------------------------------------

struct DeadCase {
    const char* label;
    std::int64_t age;  // seconds since the dead member's last heartbeat
    bool reaped;
};

class DeadMember : public SegmentTest, public ::testing::WithParamInterface<DeadCase> {};

// A process died with a loud track. The leader's idle pass reaps its slot by the join's age rule,
// so the rail stops counting a load nobody plays.
TEST_P(DeadMember, LeaderReapsItAndItsLoadLeavesTheRail) {
    const DeadCase& c = GetParam();
    PelmorSHM leader(name_);
    ASSERT_TRUE(leader.open());
    double rail = 0;
    ASSERT_TRUE(leader.step(demandOf(1.0, 1.0, 0.8), rail));  // leads before the other joins
    Child dead([&] {
        PelmorSHM loud(name_);
        CHILD_CHECK(loud.open());
        double loudRail = 0;
        for (int i = 0; i < 10; ++i) CHILD_CHECK(loud.step(demandOf(4.0, 1.0, 0.8), loudRail));
        _exit(0);  // dies without leaving
    });
    ASSERT_EQ(dead.wait(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(leader.step(demandOf(1.0, 1.0, 0.8), rail));
    ASSERT_EQ(leader.leaderId(), leader.id());
    EXPECT_FLOAT_EQ(leader.registry()->sumLoad, 5.0f) << "the dead track still counts";

    leader.registry()->slots[1].heartbeat = wallSeconds() - c.age;
    leader.writeHeartbeat();
    leader.keepJoined();
    ASSERT_TRUE(leader.step(demandOf(1.0, 1.0, 0.8), rail));
    EXPECT_EQ(leader.registry()->slots[1].state, c.reaped ? kSlotFree : kSlotLive);
    EXPECT_FLOAT_EQ(leader.registry()->sumLoad, c.reaped ? 1.0f : 5.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeadMember,
                         ::testing::Values(DeadCase{"elevenSeconds", 11, true}, DeadCase{"nineSeconds", 9, false},
                                           DeadCase{"anHourAhead", -3600, true}),
                         CaseLabel());

// Only the leader reaps in its idle pass; the others leave it to the leader and to joins.
TEST_F(Damage, FollowersDoNotReapInTheirIdlePass) {
    PelmorSHM leader(name_);
    ASSERT_TRUE(leader.open());
    double rail = 0;
    ASSERT_TRUE(leader.step(demandOf(1.0, 1.0, 0.8), rail));
    Child dead([&] {
        PelmorSHM gone(name_);
        CHILD_CHECK(gone.open());
        _exit(0);
    });
    ASSERT_EQ(dead.wait(), 0);
    PelmorSHM follower(name_);
    ASSERT_TRUE(follower.open());
    ASSERT_TRUE(leader.step(demandOf(1.0, 1.0, 0.8), rail));
    ASSERT_TRUE(follower.step(demandOf(1.0, 1.0, 0.8), rail));
    ASSERT_EQ(leader.leaderId(), leader.id());
    leader.registry()->slots[1].heartbeat = wallSeconds() - 60;
    follower.keepJoined();
    EXPECT_EQ(leader.registry()->slots[1].state, kSlotLive);
    leader.keepJoined();
    EXPECT_EQ(leader.registry()->slots[1].state, kSlotFree);
}

// ---- Waiting on unusable segments -----------------------------------------------------------------

struct UnusableCase {
    const char* label;
    std::size_t size;         // of the file in the segment's place
    bool mutexHeldByStopped;  // instead: a sound segment whose mutex a stopped process holds
    bool joins;               // the instances end up joined (the segment was replaced)
};

class Unusable : public SegmentTest, public ::testing::WithParamInterface<UnusableCase> {};

// Sixteen instances of one process created (and destroyed) against a segment that makes joins
// wait: the process waits about once, not once per instance. A hang check, so the bound is loose.
TEST_P(Unusable, SixteenInstancesWaitAboutOnceNotOncePerInstance) {
    const UnusableCase& c = GetParam();
    std::unique_ptr<Child> holder;
    Pipe held, released;
    if (c.mutexHeldByStopped) {
        holder = std::make_unique<Child>(holdRegistryMutex(name_, held, released, 60000000));
        ASSERT_NE(held.receive(), 0);
        holder->kill(SIGSTOP);
    } else {
        ASSERT_TRUE(replaceObject(name_, c.size, 0));
    }
    const auto t0 = std::chrono::steady_clock::now();
    int joined = 0;
    {
        std::vector<std::unique_ptr<PelmorSHM>> instances;
        for (int i = 0; i < 16; ++i) {
            instances.push_back(std::make_unique<PelmorSHM>(name_));
            joined += instances.back()->open() ? 1 : 0;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("seconds", std::to_string(seconds));
    EXPECT_LT(seconds, 3.0);
    EXPECT_EQ(joined, c.joins ? 16 : 0);
    if (holder) holder->kill(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Cases, Unusable,
                         ::testing::Values(UnusableCase{"zeroFilled", kRegistrySize, false, true},
                                           UnusableCase{"empty", 0, false, true},
                                           UnusableCase{"mutexHeldByAStoppedProcess", 0, true, false}),
                         CaseLabel());

// After the wait ran out, the other instances of the process still join at once when the
// segment becomes usable (a single try each), and idle passes retry about once a second.
TEST_F(Damage, StoppedMutexHolderResumingLetsTheNextAttemptJoin) {
    Pipe held, released;
    Child holder(holdRegistryMutex(name_, held, released, 1500000));
    ASSERT_NE(held.receive(), 0);
    holder.kill(SIGSTOP);
    PelmorSHM first(name_), second(name_);
    EXPECT_FALSE(first.open());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.open());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200)) << "no second wait";
    holder.kill(SIGCONT);
    ASSERT_NE(released.receive(), 0);
    EXPECT_TRUE(pollUntil([&] { second.keepJoined(); }, [&] { return second.holdsSlot(); }, 5.0))
        << "the idle pass joins once the mutex is free";
    EXPECT_TRUE(first.open());
    EXPECT_EQ(holder.wait(), 0);
}

// ---- When a failed join is retried ---------------------------------------------------------------

struct RetryCase {
    const char* label;
    bool joinedBefore;  // the client was a member until the segment became unusable
};

class RejoinRetry : public SegmentTest, public ::testing::WithParamInterface<RetryCase> {};

// A segment of another layout, touched a moment ago, holds the name: no join can succeed. Idle
// passes come every few milliseconds, but a failed join is retried about once a second, not at
// every pass; and it is retried.
TEST_P(RejoinRetry, FailedJoinsAreRetriedAboutOnceASecond) {
    const RetryCase& c = GetParam();
    const auto foreignLayout = [&] {
        shm_unlink(("/" + name_).c_str());
        RawSegment raw;
        if (!raw.create(name_, kRegistrySize)) return false;
        raw.reg()->magic = kRegistryMagic;
        raw.reg()->version = kRegistryVersion + 1;
        raw.reg()->creatorMark = kCreatorMark;
        raw.reg()->ready = kRegistryMagic;
        raw.reg()->lastTouched = wallSeconds();
        return true;
    };
    PelmorSHM a(name_);
    if (c.joinedBefore) {
        ASSERT_TRUE(a.open());
        ASSERT_TRUE(foreignLayout());
        // Left at the next check of the segment, with a first attempt to join again.
        ASSERT_TRUE(pollUntil([&] { a.keepJoined(); }, [&] { return !a.opened(); }, 5.0));
    } else {
        ASSERT_TRUE(foreignLayout());
        ASSERT_FALSE(a.open());
    }
    const std::uint64_t first = a.joinAttempts();
    const auto t0 = std::chrono::steady_clock::now();
    long passes = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2500)) {
        EXPECT_FALSE(a.keepJoined());
        ++passes;
        usleep(2000);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t retries = a.joinAttempts() - first;
    RecordProperty("retries", std::to_string(retries));
    EXPECT_GT(passes, 100);
    EXPECT_GE(retries, 1u) << "a failed join is retried";
    EXPECT_LE(static_cast<double>(retries), seconds + 1.0)
        << "retried at " << passes << " passes in " << seconds << " s";
    EXPECT_FALSE(a.opened());
}

INSTANTIATE_TEST_SUITE_P(Cases, RejoinRetry,
                         ::testing::Values(RetryCase{"neverJoined", false}, RetryCase{"afterLeaving", true}),
                         CaseLabel());

}  // namespace
}  // namespace pelmor::test
