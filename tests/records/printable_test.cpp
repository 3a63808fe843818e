/*
 * Checks printableName against a table of raw names and the text it should show for each. Every
 * row runs through two tests: one compares the exact output, and one checks that no byte below
 * 0x20 and no 0x7F is left in it. The rows show that ordinary ASCII and the accented and
 * other-script row pass unchanged. A backslash is doubled. Control bytes, lone or encoded C1
 * bytes, invisible or layout-changing characters and malformed UTF-8 are all written as \xHH, one
 * escape per byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/printable.hpp"
#include "tests/support/expect.hpp"

namespace tarnwick {
namespace {

struct PrintableCase {
    const char* name;
    std::string raw;
    std::string shown;
};

// Doubling the backslash keeps a name that already holds the text \x1B apart from one whose byte
// was escaped, as the backslash_doubled row shows.
const PrintableCase printableCases[] = {
    {"plain_path", "Contents/Resources/pack.bin", "Contents/Resources/pack.bin"},
    {"spaces_and_punctuation", "Tarnwick Beta/a (1)~.txt", "Tarnwick Beta/a (1)~.txt"},
    {"accented_and_other_scripts", "R\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "R\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
    {"backslash_doubled", "a\\x1B", "a\\\\x1B"},
    {"escape_sequence", "evil\x1B[2J\x1B]0;owned\x07", "evil\\x1B[2J\\x1B]0;owned\\x07"},
    {"line_breaks_and_tab", "a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
    {"nul_and_delete", std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
    {"eight_bit_csi_as_a_lone_byte", "a\x9B" "31m", "a\\x9B31m"},
    {"eight_bit_csi_as_a_character", "a\xC2\x9B" "31m", "a\\xC2\\x9B31m"},
    {"right_to_left_override", "gnp.\xE2\x80\xAE" "exe", "gnp.\\xE2\\x80\\xAEexe"},
    {"zero_width_space", "pa\xE2\x80\x8Bth", "pa\\xE2\\x80\\x8Bth"},
    {"no_break_space", "a\xC2\xA0" "b", "a\\xC2\\xA0b"},
    {"line_separator", "a\xE2\x80\xA8" "b", "a\\xE2\\x80\\xA8b"},
    {"private_use", "a\xEE\x80\x80", "a\\xEE\\x80\\x80"},
    {"truncated_sequence", "a\xE6\x97", "a\\xE6\\x97"},
    {"overlong_slash", "a\xC0\xAF" "b", "a\\xC0\\xAFb"},
    {"encoded_surrogate", "a\xED\xA0\x80", "a\\xED\\xA0\\x80"},
};

class PrintableName : public testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableName, KeepsVisibleTextAndEscapesEverythingElse) {
    EXPECT_EQ(printableName(GetParam().raw), GetParam().shown);
}

// This only looks for C0 controls and 0x7F, so bytes of 0x80 and above pass it; the exact
// comparison in the test above covers those.
TEST_P(PrintableName, LeavesNoByteATerminalActsOn) {
    for (const char c : printableName(GetParam().raw)) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << static_cast<unsigned>(byte);
    }
}

// RowName names each generated test after the row's name field.
INSTANTIATE_TEST_SUITE_P(Names, PrintableName, testing::ValuesIn(printableCases), test::RowName());

}  // namespace
}  // namespace tarnwick
