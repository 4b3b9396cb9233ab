/*
 * Checks the text trimming of the decoder and its per-code-point significance test against the
 * linked ICU data. The table cases run through one parameterised suite that compares exact output
 * bytes. Separate tests check that well-formed input comes back as a view into the argument, and
 * that isSignificant agrees with ICU's categories for every code point below 256. The version
 * check comes first because some cases hold only for one Unicode release.
 */
#include "converter/decoder.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "converter/unicode.h"

namespace converter {
namespace {

// Cases such as UnassignedIn15 depend on which code points are assigned, so the table and the ICU
// comparison hold only with Unicode 15.0 data.
TEST(Unicode, LinkedIcuIsUnicode15) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    EXPECT_EQ(v[0], 15);
    EXPECT_EQ(v[1], 0);
}

struct TrimCase {
    const char* name;
    std::string_view in, out;
};

// Lets gtest print a failing case by its name instead of as raw bytes, which may be ill-formed.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

// Characters at either end are dropped when they are white space, format characters, private-use
// or unassigned, while the same characters inside a run stay. Ill-formed UTF-8 comes back as
// U+FFFD (EF BF BD), one per bad byte in these rows: the five bytes of OverlongAndSurrogate give
// five replacements, and the cut E2 82 gives two.
const TrimCase kTrimCases[] = {
    {"Empty", "", ""},
    {"Spaces", "   ", ""},
    {"LineFeedTab", "\n\t", ""},
    {"IdeographicSpaces", "\u3000\u3000\u3000", ""},
    {"FormatOnly", "\u200B\uFEFF", ""},
    {"InnerRunStays", " x  y\n", "x  y"},
    {"NoBreakSpaceEdges", "\u00A0word\u00A0", "word"},
    {"IdeographicSpaceEdges", "\u3000word\u3000", "word"},
    {"NoBreakSpaceInside", "a\u00A0b", "a\u00A0b"},
    {"LeadingByteOrderMark", "\uFEFFab", "ab"},
    {"InnerByteOrderMark", "a\uFEFFb", "a\uFEFFb"},
    {"SoftHyphenEdges", "\u00ADa\u00AD", "a"},
    {"TrailingLineSeparator", "a\u2028", "a"},
    {"TrailingNextLine", "a\u0085", "a"},
    {"OtherSpaceSeparators", "\u1680\u2000\u200A\u202F\u205Fa\u2029", "a"},
    {"ZeroWidthJoiners", "\u200C\u200D\u2060a\u200B", "a"},
    {"LeadingCombiningMark", "\u0301a", "\u0301a"},
    {"BraillePatternBlank", "\u2800", "\u2800"},
    {"HangulFiller", "\u3164", "\u3164"},
    {"PrivateUseEdges", "\uE000a\U000F0000", "a"},
    {"PrivateUseInside", "a\uE000b", "a\uE000b"},
    {"UnassignedIn15", "\u0378a\U0002EBF0", "a"},
    {"C1AndDelete", "\x7F\u0080a\u009F", "a"},
    {"Latin1Edges", "\u00A1\u00FF", "\u00A1\u00FF"},
    {"ReplacementStays", "\uFFFD", "\uFFFD"},
    {"SupplementaryLetter", " \U0001D400 ", "\U0001D400"},
    {"WellFormedUnchanged", "x\t\u2028\x01y", "x\t\u2028\x01y"},
    {"IllFormedByte", "\xFF", "\xEF\xBF\xBD"},
    {"CutSequenceInside", "a\xE2\x82" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
    {"CutSequenceAtEnd", " a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"StrayContinuationAfterSequence", "\u20AC\x80 ", "\u20AC\xEF\xBF\xBD"},
    {"OverlongAndSurrogate", "\xC0\x80\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, ExactBytes) {
    const TrimCase& c = GetParam();
    // The one-argument overload's result is compared byte for byte with the expected text.
    EXPECT_EQ(trimNonGraphic(c.in), c.out);
}

// Names each instance after its case, for example Decoder/Trim.ExactBytes/Empty.
INSTANTIATE_TEST_SUITE_P(Decoder, Trim, testing::ValuesIn(kTrimCases),
                         [](const auto& i) { return std::string(i.param.name); });

// With a scratch string supplied and well-formed input, the result points into the argument
// itself. The two leading ASCII spaces put its start at offset 2.
TEST(Trim, WellFormedResultIsAViewOfTheArgument) {
    std::string scratch;
    const std::string_view text = "  \u00E9t\u00E9 ";
    const std::string_view got = trimNonGraphic(text, scratch);
    EXPECT_EQ(got, "\u00E9t\u00E9");
    EXPECT_EQ(got.data(), text.data() + 2);
}

// Below 256, graphic means letter, mark, number, punctuation, symbol or space separator.
// Significant means graphic and not White_Space, so U+00A0 (a space separator but white space) and
// U+00AD (a format character) are both not significant.
TEST(Trim, SignificanceBelow256MatchesIcu) {
    for (char32_t cp = 0; cp < 0x100; ++cp) {
        const auto c = static_cast<UChar32>(cp);
        const bool graphic = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK |
                                                 U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK)) != 0;
        // On a mismatch, the failing code point is printed in hex.
        EXPECT_EQ(isSignificant(cp), graphic && !u_isUWhiteSpace(c)) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

}  // namespace
}  // namespace converter
