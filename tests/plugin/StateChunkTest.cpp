// The state chunk's header as a plain record: written and read without an instance, every
// layout a project may hold, and the fields a damaged chunk may carry.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PelmorTestKit.h"
#include "StateChunk.h"

namespace {

using pelmortest::ChunkWriter;

// A header of `version` at `at` zero bytes into the chunk, each field present up to `fields`
// (0 magic and version only, 1 + name, 2 + size, 3 + preset, 4 + A/B), then `values` doubles.
fw::ByteChunk layout(uint32_t version, int fields, int values = 18, int at = 0) {
    ChunkWriter w;
    // The `at` leading zero bytes shift the whole header, so a layout read from `start` 40 reports
    // its values at 40 + 172 = 212.
    for (int i = 0; i < at; ++i) w.chunk.putBytes("\0", 1);
    w.u32(0x50454C4Du).u32(version);
    if (fields >= 1) w.text("Vox");
    if (fields >= 2) w.i32(1200).i32(700);
    if (fields >= 3) w.text("Tape Room");
    // A slot is drive 1.5, anchor 1, valid; B slot is drive 9, anchor 7, not valid; active slot 1.
    // The B values are out of range on purpose, and the range test below expects them clamped.
    if (fields >= 4) w.f32(1.5f).i32(1).i32(1).f32(9.0f).i32(7).i32(0).i32(1);
    // The value doubles come after the header and are not part of it. With `values` 0 and `fields`
    // 0, the chunk is only the 8 bytes of magic and version.
    for (int i = 0; i < values; ++i) w.f64(0.5);
    return w.chunk;
}

fw::ByteChunk cut(const fw::ByteChunk& c, int n) {
    fw::ByteChunk out;
    // Copies the first `n` bytes, so `n` must not exceed the size of `c`. Every case below cuts
    // inside a full 172-byte header.
    out.putBytes(c.getData(), n);
    return out;
}

struct ReadCase {
    const char* what;
    fw::ByteChunk chunk;
    int start;
    int valuesAt;  // what readStateHeader returns
    bool name, size, preset, ab;
};

TEST(StateChunk, ReadsEveryLayoutAndReportsWhereTheValuesBegin) {
    ChunkWriter headerless;
    // The chunk starts with a double rather than the magic, so the reader expects the values to
    // begin right at `start`.
    headerless.f64(3).f64(0.5);
    const ReadCase cases[] = {
        {"headerless", headerless.chunk, 0, 0, false, false, false, false},
        {"version 0", layout(0, 0), 0, 8, false, false, false, false},
        {"version 1", layout(1, 2), 0, 80, true, true, false, false},
        {"version 2", layout(2, 3), 0, 144, true, true, true, false},
        {"version 3", layout(3, 4), 0, 172, true, true, true, true},
        {"version 9 reads as 3", layout(9, 4), 0, 172, true, true, true, true},
        {"version 3 at 40", layout(3, 4, 18, 40), 40, 212, true, true, true, true},
        {"only magic and version", layout(3, 0, 0), 0, -1, true, false, false, false},
        {"name cut short", cut(layout(3, 4), 50), 0, -1, true, false, false, false},
        {"size cut short", cut(layout(3, 4), 76), 0, 72, true, false, false, false},
        {"A/B block cut short", cut(layout(3, 4), 160), 0, 144, true, true, true, false},
        {"magic cut short", cut(layout(3, 4), 6), 0, -1, false, false, false, false},
        {"three bytes", cut(layout(3, 4), 3), 0, 0, false, false, false, false},
        {"start past the end", layout(3, 4), 400, 400, false, false, false, false},
    };
    for (const ReadCase& c : cases) {
        pelmor::StateHeader h;
        h.hasName = true;  // whatever the record held before is replaced
        EXPECT_EQ(pelmor::readStateHeader(c.chunk, c.start, h), c.valuesAt) << c.what;
        EXPECT_EQ(h.hasName, c.name) << c.what;
        EXPECT_EQ(h.hasSize, c.size) << c.what;
        EXPECT_EQ(h.hasPreset, c.preset) << c.what;
        EXPECT_EQ(h.hasAb, c.ab) << c.what;
        if (c.size) {
            EXPECT_EQ(h.width, 1200) << c.what;
            EXPECT_EQ(h.height, 700) << c.what;
        }
        if (c.preset) {
            EXPECT_EQ(h.presetName, "Tape Room") << c.what;
        }
        // The custom name is checked only when the read succeeded. A name cut short still reports
        // `hasName` but returns -1, so its text is not compared.
        if (c.name && c.valuesAt > 0) {
            EXPECT_EQ(h.customName, "Vox") << c.what;
        }
    }
}

TEST(StateChunk, FieldsOutOfRangeAreBroughtIntoIt) {
    pelmor::StateHeader h;
    // 172 = 8 (magic, version) + 64 (name) + 8 (size) + 64 (preset) + 28 (seven 4-byte A/B
    // fields).
    ASSERT_EQ(pelmor::readStateHeader(layout(3, 4), 0, h), 172);
    EXPECT_EQ(h.ab[0].drive, 1.5f);
    EXPECT_EQ(h.ab[0].anchor, 1);
    EXPECT_TRUE(h.abValid[0]);
    EXPECT_EQ(h.ab[1].drive, 2.0f) << "drive 9 clamped";
    EXPECT_EQ(h.ab[1].anchor, 1) << "any non-zero anchor is on";
    EXPECT_FALSE(h.abValid[1]);
    EXPECT_EQ(h.ab[0].mix, 1.0f) << "not stored";
    EXPECT_EQ(h.ab[0].out, 0.0f);
    EXPECT_EQ(h.abActive, 1);

    struct Size {
        int32_t w, h;
        bool taken;
    };
    // Width 99, height 8001 and negative sizes are rejected, while 100 x 8000 is kept. Every case
    // still returns 80, because a refused size does not stop the read.
    for (const Size& s : {Size{99, 600, false}, Size{960, 8001, false}, Size{100, 8000, true}, Size{-5, -5, false}}) {
        ChunkWriter w;
        // A version 1 header with an empty name, so only the size is under test.
        w.u32(0x50454C4Du).u32(1).text("").i32(s.w).i32(s.h);
        pelmor::StateHeader r;
        EXPECT_EQ(pelmor::readStateHeader(w.chunk, 0, r), 80);
        EXPECT_EQ(r.hasSize, s.taken) << s.w << " x " << s.h;
    }

    ChunkWriter garbage;
    // Both text fields are filled to all 64 bytes with no terminating zero.
    garbage.u32(0x50454C4Du).u32(3).text(std::string(64, 'n')).i32(960).i32(600).text(std::string(64, 'p'));
    // Slot A's drive is NaN, slot B's drive is -1, and the active slot is -3, which is neither 0
    // nor 1.
    garbage.f32(std::nanf("")).i32(0).i32(1).f32(-1.0f).i32(0).i32(1).i32(-3);
    pelmor::StateHeader r;
    ASSERT_EQ(pelmor::readStateHeader(garbage.chunk, 0, r), 172);
    EXPECT_EQ(r.customName, std::string(63, 'n')) << "an unterminated field gives 63 bytes";
    EXPECT_EQ(r.presetName, std::string(63, 'p'));
    EXPECT_EQ(r.ab[0].drive, 1.0f) << "NaN takes the default";
    EXPECT_EQ(r.ab[1].drive, 0.0f);
    EXPECT_EQ(r.abActive, 0) << "neither 0 nor 1 reads as 0";
}

TEST(StateChunk, WritesTheVersion3HeaderAndReadsItBack) {
    pelmor::StateHeader h;
    // The name ends in a two-byte UTF-8 character, which must round-trip unchanged.
    h.customName = "Lead \xc3\xa9";
    h.width = 1500;
    h.height = 900;
    h.presetName = std::string(80, 'x');
    h.ab[0] = {0.25f, 1, 0.5f, 3.0f};
    h.ab[1] = {1.75f, 0, 0.5f, 3.0f};
    h.abValid[1] = true;
    h.abActive = 1;
    fw::ByteChunk chunk;
    ASSERT_TRUE(pelmor::writeStateHeader(h, chunk));
    // The writer emits only the 172-byte header; the parameter values are not part of it.
    ASSERT_EQ(chunk.size(), 172);

    pelmor::StateHeader r;
    ASSERT_EQ(pelmor::readStateHeader(chunk, 0, r), 172);
    EXPECT_EQ(r.customName, h.customName);
    EXPECT_EQ(r.width, 1500);
    EXPECT_EQ(r.height, 900);
    EXPECT_EQ(r.presetName, std::string(63, 'x')) << "cut at 63 bytes";
    EXPECT_EQ(r.ab[0].drive, 0.25f);
    EXPECT_EQ(r.ab[0].anchor, 1);
    EXPECT_EQ(r.ab[1].drive, 1.75f);
    EXPECT_TRUE(r.abValid[0] && r.abValid[1]);
    EXPECT_EQ(r.abActive, 1);

    // Sizes a chunk could not be read back with are written as the design size.
    h.width = 50;
    // An active slot of 7 is written and then read back as 0. A width of 50 is written as the
    // design width 960, while the valid height 900 is kept.
    h.abActive = 7;
    fw::ByteChunk odd;
    ASSERT_TRUE(pelmor::writeStateHeader(h, odd));
    ASSERT_EQ(pelmor::readStateHeader(odd, 0, r), 172);
    EXPECT_EQ(r.width, 960);
    EXPECT_EQ(r.height, 900);
    EXPECT_EQ(r.abActive, 0);
}

}  // namespace
