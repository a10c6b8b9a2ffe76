/*
 * Unit tests for three low-level helpers: the ByteChunk byte buffer, the UTF-8/UTF-16 converters
 * and the fixed-capacity EventRing queue. The ByteChunk tests pin down the return conventions,
 * which are the new total size after put, the offset after a read for get, and -1 on any bad
 * argument. The Utf tests check round trips, replacement of broken input with U+FFFD and
 * truncation rules. The EventRing tests check FIFO order, refusal when full, and ordering under
 * many producers with one consumer holding the consumer guard.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Utf.h"
#include "core/ByteChunk.h"
#include "core/EventRing.h"

namespace {

// put returns the chunk's running size, 4 after the int32 and 12 after the double. get takes a
// start offset and returns the offset just past what it read.
TEST(ByteChunk, ValuesRoundTripInLittleEndianOrder) {
    fw::ByteChunk c;
    const int32_t i = 0x50454C4D;
    const double d = -1.25;
    EXPECT_EQ(c.put(&i), 4);
    EXPECT_EQ(c.put(&d), 12);
    // Checks that the first stored byte is the low byte 0x4D of i, which fixes the stored byte
    // order independently of the host.
    EXPECT_EQ(c.getData()[0], 0x4D) << "little-endian: least significant byte first";
    int32_t i2 = 0;
    double d2 = 0;
    EXPECT_EQ(c.get(&i2, 0), 4);
    EXPECT_EQ(c.get(&d2, 4), 12);
    EXPECT_EQ(i2, i);
    EXPECT_EQ(d2, d);
}

// After one 8-byte double, a read starting at 1 would end at 9 and one starting at 8 has no bytes
// left. Negative and huge starts must also return -1, and none of these may write to out.
TEST(ByteChunk, ReadsThatDoNotFitFailWithoutTouchingTheOutput) {
    fw::ByteChunk c;
    const double d = 3.0;
    c.put(&d);
    struct Case {
        int start;
        const char* what;
    };
    for (const Case& k : {Case{1, "straddles the end"}, Case{8, "at the end"}, Case{-1, "negative start"},
                          Case{1 << 30, "far beyond"}}) {
        double out = 7.0;
        EXPECT_EQ(c.get(&out, k.start), -1) << k.what;
        EXPECT_EQ(out, 7.0) << k.what;
    }
    // Null destination, null source and negative length each return -1, and the size staying 8
    // shows that the failed puts appended nothing.
    EXPECT_EQ(c.getBytes(nullptr, 1, 0), -1);
    EXPECT_EQ(c.putBytes(nullptr, 4), -1);
    EXPECT_EQ(c.putBytes(&d, -1), -1);
    EXPECT_EQ(c.size(), 8);
}

struct UtfCase {
    const char* utf8;
    std::vector<uint16_t> utf16;
};

TEST(Utf, ConvertsBothWaysIncludingSurrogatePairs) {
    const UtfCase cases[] = {
        {"Drums", {'D', 'r', 'u', 'm', 's'}},
        {"", {}},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         {'G', 'r', 0xFC, 0xDF, 'e'}},
        {"\xE2\x99\xAA", {0x266A}},
        {"\xF0\x9D\x84\x9E", {0xD834, 0xDD1E}},  // U+1D11E, a surrogate pair
    };
    for (const UtfCase& c : cases) {
        int16_t buf[64];
        // The return value counts the UTF-16 units written without the terminator, which is placed
        // at buf[n]. utf16ToUtf8 stops at that terminator or at 64 units.
        const int n = fw::utf8ToUtf16(c.utf8, buf, 64);
        ASSERT_EQ(n, static_cast<int>(c.utf16.size())) << c.utf8;
        for (int i = 0; i < n; ++i) EXPECT_EQ(static_cast<uint16_t>(buf[i]), c.utf16[static_cast<size_t>(i)]);
        EXPECT_EQ(buf[n], 0);
        EXPECT_EQ(fw::utf16ToUtf8(buf, 64), c.utf8);
    }
}

// A lone high surrogate followed by a normal unit, and a lone low surrogate, each become the
// three-byte UTF-8 replacement sequence.
TEST(Utf, BrokenInputBecomesReplacementCharacters) {
    const int16_t lone[] = {'a', static_cast<int16_t>(0xD800), 'b', static_cast<int16_t>(0xDC00), 0};
    EXPECT_EQ(fw::utf16ToUtf8(lone, 5),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    const int16_t unterminated[] = {'x', 'y', 'z'};
    EXPECT_EQ(fw::utf16ToUtf8(unterminated, 2), "xy") << "stops at the unit limit";
    // An invalid byte and a lead byte cut off at the end of the string each become one 0xFFFD
    // unit, and the conversion carries on with the following characters.
    int16_t buf[8];
    fw::utf8ToUtf16(
        "a\xFF"
        "b\xC3",
        buf, 8);
    EXPECT_EQ(static_cast<uint16_t>(buf[1]), 0xFFFD);
    EXPECT_EQ(buf[2], 'b');
    EXPECT_EQ(static_cast<uint16_t>(buf[3]), 0xFFFD) << "truncated sequence at the end";
    EXPECT_EQ(fw::utf16ToUtf8(nullptr, 4), "");
}

// The capacity counts the terminator. With 3 units, 'a' uses one, and the two-unit pair plus
// terminator would need three more, so conversion stops after 'a' and returns 1. A capacity of 0
// writes nothing and returns 0.
TEST(Utf, TruncationNeverSplitsASurrogatePair) {
    int16_t buf[3];
    // Room for two units plus the terminator: 'a' fits, the pair (two units) does not.
    EXPECT_EQ(fw::utf8ToUtf16("a\xF0\x9D\x84\x9E", buf, 3), 1);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(fw::utf8ToUtf16("abc", buf, 0), 0);
}

// A ring of capacity 4 holds exactly four items. The fifth push returns false instead of
// overwriting, and peek returns null once every item is popped.
TEST(EventRing, FifoUntilFullThenRefuses) {
    fw::EventRing<int, 4> ring;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(i));
    EXPECT_FALSE(ring.push(99));
    for (int i = 0; i < 4; ++i) {
        const int* v = ring.peek();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, i);
        EXPECT_EQ(*ring.peek(), i) << "peeking does not consume";
        ring.pop();
    }
    EXPECT_EQ(ring.peek(), nullptr);
    EXPECT_TRUE(ring.push(5)) << "space is reused after popping";
}

// Four producers each push 20000 values through 256 slots, yielding and retrying when the ring is
// full. Each value encodes its producer as value / kEach, so the consumer can check that every
// producer's values arrive strictly increasing and all of them arrive. The go flag releases all
// producers at once so their pushes overlap.
TEST(EventRing, ManyProducersLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    fw::EventRing<int, 256> ring;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go.load()) {}
            for (int i = 0; i < kEach; ++i)
                while (!ring.push(p * kEach + i)) std::this_thread::yield();
        });
    }
    std::vector<int> lastSeen(kProducers, -1);
    std::vector<int> counts(kProducers, 0);
    go.store(true);
    int received = 0;
    while (received < kProducers * kEach) {
        // This thread is the only consumer, so the guard must be free on every pass. It is
        // released after each drain so producers keep making progress.
        ASSERT_TRUE(ring.tryLockConsumer());
        while (const int* v = ring.peek()) {
            const int p = *v / kEach;
            EXPECT_GT(*v, lastSeen[static_cast<size_t>(p)]) << "each producer's values arrive in order";
            lastSeen[static_cast<size_t>(p)] = *v;
            ++counts[static_cast<size_t>(p)];
            ring.pop();
            ++received;
        }
        ring.unlockConsumer();
    }
    for (auto& t : producers) t.join();
    for (int c : counts) EXPECT_EQ(c, kEach);
}

// The consumer guard is not re-entrant: a second tryLockConsumer fails even from the thread that
// holds it, until unlockConsumer is called.
TEST(EventRing, ConsumerGuardAdmitsOneAtATime) {
    fw::EventRing<int, 4> ring;
    ASSERT_TRUE(ring.tryLockConsumer());
    EXPECT_FALSE(ring.tryLockConsumer());
    ring.unlockConsumer();
    EXPECT_TRUE(ring.tryLockConsumer());
    ring.unlockConsumer();
}

}  // namespace
