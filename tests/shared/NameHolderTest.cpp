// What holds the segment's name decides where this user's instances meet: an object or a link
// of another user sends them all to their personal name (said once in the log) for as long as
// it stays; a link or an unreadable object of this user's own is dealt with in place; an object
// whose mode its owner took away keeps the members that map it.

#include "ShmTestSupport.h"

#include <grp.h>
#include <sys/types.h>

#include <vector>

namespace pelmor::test {
namespace {

constexpr uid_t kNobody = 65534;

std::string objectPath(const std::string& name) { return "/dev/shm/" + name; }

std::string personalNameOf(const std::string& name, uid_t uid) { return name + "_u" + std::to_string(uid); }

// Drops a root child's privileges to those of `nobody`.
bool becomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

// A sound registry segment at `name`, made directly (as another user's Pelmor would have), with
// `mode` and owned by `owner`.
bool plantSegment(const std::string& name, mode_t mode, uid_t owner) {
    RawSegment raw;
    if (!raw.create(name, kRegistrySize)) return false;
    raw.reg()->magic = kRegistryMagic;
    raw.reg()->version = kRegistryVersion;
    raw.reg()->creatorMark = kCreatorMark;
    raw.reg()->ready = kRegistryMagic;
    const std::string path = objectPath(name);
    return chmod(path.c_str(), mode) == 0 && chown(path.c_str(), owner, static_cast<gid_t>(-1)) == 0;
}

bool plantLink(const std::string& name, const std::string& target, uid_t owner) {
    const std::string path = objectPath(name);
    return symlink(target.c_str(), path.c_str()) == 0 && lchown(path.c_str(), owner, static_cast<gid_t>(-1)) == 0;
}

struct Entry {
    bool exists = false;
    struct stat st {};
};

Entry entryAt(const std::string& name) {
    Entry e;
    e.exists = lstat(objectPath(name).c_str(), &e.st) == 0;
    return e;
}

// Live slots of the segment at `name` owned by `pid`.
int liveSlotsOf(const std::string& name, pid_t pid) {
    RawSegment raw;
    if (!raw.open(name) || raw.size() < kRegistrySize) return -1;
    int live = 0;
    for (const Slot& s : raw.reg()->slots) live += (s.state == kSlotLive && s.pid == pid) ? 1 : 0;
    return live;
}

// ---- Another user's object at the name -----------------------------------------------------------

enum class Planted { Segment, Link };

struct HeldCase {
    const char* label;
    Planted what;
    mode_t mode;         // of a planted segment
    uid_t owner;         // of what is planted
    bool membersNobody;  // the members run as `nobody` (else as root)
};

class HeldByAnotherUser : public SegmentTest, public ::testing::WithParamInterface<HeldCase> {
protected:
    void TearDown() override {
        removeSegment(personalNameOf(name_, 0));
        removeSegment(personalNameOf(name_, kNobody));
        unlink(objectPath(name_).c_str());
        for (const std::string& log : logs_) unlink(log.c_str());
        SegmentTest::TearDown();
    }
    std::vector<std::string> logs_;
};

// Two processes of one user, two instances each, find the name held by something of another
// user. All four share one machine under the user's personal name, each process says so once in
// its log, and what was planted is left as it was. Once it is gone, they all return to the name.
TEST_P(HeldByAnotherUser, ThisUsersProcessesShareThroughTheirPersonalName) {
    const HeldCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "making another user's object takes root";
    if (c.what == Planted::Segment)
        ASSERT_TRUE(plantSegment(name_, c.mode, c.owner));
    else
        ASSERT_TRUE(plantLink(name_, "/dev/null", c.owner));
    const Entry planted = entryAt(name_);
    const std::string personal = personalNameOf(name_, c.membersNobody ? kNobody : 0);

    Pipe joined, go, back, finish;
    std::vector<std::unique_ptr<Child>> members;
    for (int i = 0; i < 2; ++i) {
        logs_.push_back("/tmp/" + name_ + "_log" + std::to_string(i));
        const std::string log = logs_.back();
        members.push_back(std::make_unique<Child>([&, log, i] {
            CHILD_CHECK(stderrTo(log));
            CHILD_CHECK(!c.membersNobody || becomeNobody());
            PelmorSHM a(name_), b(name_);
            CHILD_CHECK(a.open() && b.open());
            CHILD_CHECK(a.onPersonalName() && b.onPersonalName());
            PelmorSHM::UiSnapshot snap;
            a.uiSnapshot(snap);
            CHILD_CHECK(snap.connected && snap.personalName);
            if (i == 1) {
                MachineState m;
                m.sag = 0.25f;
                CHILD_CHECK(b.publishMachine(m) != 0);
            }
            joined.send();
            CHILD_CHECK(go.receive(20000) != 0);
            CHILD_CHECK(pollUntil(
                [&] {
                    a.keepJoined();
                    b.keepJoined();
                },
                [&] { return !a.onPersonalName() && !b.onPersonalName() && a.holdsSlot() && b.holdsSlot(); }, 10.0));
            back.send();
            CHILD_CHECK(finish.receive(20000) != 0);
            return 0;
        }));
    }
    ASSERT_NE(joined.receive(), 0);
    ASSERT_NE(joined.receive(), 0);

    EXPECT_EQ(liveSlotsOf(personal, members[0]->pid()), 2);
    EXPECT_EQ(liveSlotsOf(personal, members[1]->pid()), 2);
    {
        RawSegment shared;
        ASSERT_TRUE(shared.open(personal));
        MachineState m;
        ASSERT_TRUE(shared.reg()->machine.load(m));
        EXPECT_FLOAT_EQ(m.sag, 0.25f) << "one machine under the personal name";
    }
    const Entry still = entryAt(name_);
    ASSERT_TRUE(still.exists);
    EXPECT_EQ(still.st.st_ino, planted.st.st_ino) << "what was planted stays";
    EXPECT_EQ(still.st.st_uid, c.owner);
    EXPECT_EQ(still.st.st_mode, planted.st.st_mode);
    EXPECT_EQ(still.st.st_size, planted.st.st_size);

    ASSERT_EQ(unlink(objectPath(name_).c_str()), 0);
    go.send();
    go.send();
    EXPECT_NE(back.receive(15000), 0);
    EXPECT_NE(back.receive(15000), 0);
    EXPECT_EQ(liveSlotsOf(name_, members[0]->pid()), 2) << "back under the segment name";
    EXPECT_EQ(liveSlotsOf(name_, members[1]->pid()), 2);
    finish.send();
    finish.send();
    for (auto& m : members) EXPECT_EQ(m->wait(), 0) << "exit code: the failed check's line";

    for (const std::string& log : logs_) {
        const std::vector<std::string> lines = logLines(log);
        ASSERT_EQ(lines.size(), 1u) << "said once per process";
        EXPECT_NE(lines[0].find("\"" + name_ + "\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("\"" + personal + "\""), std::string::npos) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldByAnotherUser,
                         ::testing::Values(HeldCase{"segmentOfAnotherUser0600", Planted::Segment, 0600, kNobody, false},
                                           HeldCase{"segmentOfAnotherUser0644", Planted::Segment, 0644, kNobody, false},
                                           HeldCase{"linkOfAnotherUser", Planted::Link, 0, kNobody, false},
                                           HeldCase{"rootsSegmentSeenByAnotherUser", Planted::Segment, 0644, 0, true},
                                           HeldCase{"rootsLinkSeenByAnotherUser", Planted::Link, 0, 0, true}),
                         CaseLabel());

// ---- This user's own things at the name -----------------------------------------------------------

enum class Own { DanglingLink, LinkToASegment, UnreadableSegment };

struct OwnCase {
    const char* label;
    Own what;
};

class OwnThingAtTheName : public SegmentTest, public ::testing::WithParamInterface<OwnCase> {};

// In a process of an ordinary user (root's privileges would open anything): a link of the user's
// own is removed, not followed, and a segment made there; a segment of the user's own whose mode
// was taken away gets it back and is joined, with its machine. Nothing is logged, and the
// personal name is not used.
TEST_P(OwnThingAtTheName, IsDealtWithInPlace) {
    const OwnCase& c = GetParam();
    const std::string target = name_ + "_target";
    const std::string log = "/tmp/" + name_ + "_log";
    Child user([&] {
        CHILD_CHECK(stderrTo(log));
        CHILD_CHECK(geteuid() != 0 || becomeNobody());
        ino_t before = 0;
        if (c.what == Own::UnreadableSegment) {
            {
                PelmorSHM earlier(name_);
                CHILD_CHECK(earlier.open());
                MachineState m;
                m.sag = 0.4f;
                CHILD_CHECK(earlier.publishMachine(m) != 0);
            }
            before = entryAt(name_).st.st_ino;
            CHILD_CHECK(chmod(objectPath(name_).c_str(), 0) == 0);
        } else {
            CHILD_CHECK(plantSegment(target, 0644, geteuid()));
            CHILD_CHECK(symlink(c.what == Own::DanglingLink ? "/nonexistent/pelmor" : objectPath(target).c_str(),
                                objectPath(name_).c_str()) == 0);
        }
        PelmorSHM a(name_);
        CHILD_CHECK(a.open());
        CHILD_CHECK(!a.onPersonalName());
        const Entry now = entryAt(name_);
        CHILD_CHECK(now.exists && S_ISREG(now.st.st_mode) && (now.st.st_mode & 0777) == 0644);
        if (c.what == Own::UnreadableSegment) {
            CHILD_CHECK(now.st.st_ino == before);
            MachineState m;
            CHILD_CHECK(a.loadMachine(m) && m.sag == 0.4f);
        } else {
            RawSegment t;
            CHILD_CHECK(t.open(target) && t.reg()->slots[0].state == kSlotFree);  // not followed
        }
        CHILD_CHECK(entryAt(personalNameOf(name_, geteuid())).exists == false);
        return 0;
    });
    EXPECT_EQ(user.wait(), 0) << "exit code: the failed check's line";
    EXPECT_TRUE(logLines(log).empty());
    unlink(log.c_str());
    removeSegment(target);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnThingAtTheName,
                         ::testing::Values(OwnCase{"danglingLink", Own::DanglingLink},
                                           OwnCase{"linkToASegment", Own::LinkToASegment},
                                           OwnCase{"unreadableSegment", Own::UnreadableSegment}),
                         CaseLabel());

// ---- The owner takes the mode away while members map it ----------------------------------------

// The name still leads to the same object, and the mapping works: the members keep it, for many
// checks of the segment, and a new instance joins them there.
class ModeTakenAway : public SegmentTest {};

TEST_F(ModeTakenAway, MembersKeepAMappingWhoseObjectsModeWasTakenAway) {
    Child user([&] {
        CHILD_CHECK(geteuid() != 0 || becomeNobody());
        PelmorSHM a(name_), b(name_);
        CHILD_CHECK(a.open() && b.open());
        CHILD_CHECK(chmod(objectPath(name_).c_str(), 0) == 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end) {
            a.keepJoined();
            b.keepJoined();
            CHILD_CHECK(a.holdsSlot() && b.holdsSlot());
            usleep(5000);
        }
        CHILD_CHECK(a.joinCount() == 1 && b.joinCount() == 1);
        PelmorSHM later(name_);
        CHILD_CHECK(later.open());
        CHILD_CHECK(a.registry()->slots[later.slot()].id == later.id());
        return 0;
    });
    EXPECT_EQ(user.wait(), 0) << "exit code: the failed check's line";
}

}  // namespace
}  // namespace pelmor::test
