#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TextField.h"

namespace {

struct CutCase {
    const char* label;
    std::string source;
    std::string kept;
};

// An 8-byte field keeps 7 bytes of text at most.
class TextFieldCut : public testing::TestWithParam<CutCase> {};

TEST_P(TextFieldCut, KeepsWholeCharactersAndTerminates) {
    const CutCase& c = GetParam();
    char field[8];
    std::memset(field, 'x', sizeof field);
    copyTextField(field, c.source.c_str());
    EXPECT_EQ(std::string(field), c.kept);
    for (std::size_t i = c.kept.size(); i < sizeof field; ++i) EXPECT_EQ(field[i], '\0') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextFieldCut,
    testing::Values(CutCase{"fits", "Bass", "Bass"}, CutCase{"exactly_full", "Vocals1", "Vocals1"},
                    CutCase{"ascii_cut", "Drums bus", "Drums b"},
                    // "Bässe" + "ß": the two-byte ß would straddle the limit and is left out whole.
                    CutCase{"two_byte_straddles", "Bässeß!", "Bässe"}, CutCase{"two_byte_ends_exactly", "Bäsß", "Bäsß"},
                    // A three-byte character (€) starting at byte 6 of 7.
                    CutCase{"three_byte_straddles", "Synth €1", "Synth "},
                    // A four-byte character cut after its first byte.
                    CutCase{"four_byte_straddles", "Pads ab\xF0\x9F\x8E\xB9", "Pads ab"},
                    CutCase{"four_byte_cut_late", "Pads \xF0\x9F\x8E\xB9", "Pads "}, CutCase{"empty", "", ""}),
    [](const testing::TestParamInfo<CutCase>& p) { return std::string(p.param.label); });

TEST(TextField, NullCopiesAsEmpty) {
    char field[4] = {'a', 'b', 'c', 'd'};
    copyTextField(field, nullptr);
    EXPECT_EQ(std::string(field), "");
    EXPECT_EQ(field[3], '\0');
}

}  // namespace
