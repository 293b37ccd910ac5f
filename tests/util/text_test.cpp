// Figures shown to the user and the Unicode rules used to compare and cut names.
#include "util/text.h"

#include <gtest/gtest.h>

#include <climits>

namespace halvane {
namespace {

TEST(GroupThousands, PutsACommaBetweenGroupsOfThree) {
    struct Case {
        long long value;
        const char* expected;
    };
    // The sign does not count as a digit: -999 has no comma and -1000 has one. LLONG_MIN is listed
    // because its magnitude does not fit in a long long, so simply negating the value before
    // grouping would overflow.
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {-999, "-999"},
        {-1000, "-1,000"},
        {-1234567, "-1,234,567"},
        {LLONG_MAX, "9,223,372,036,854,775,807"},
        {LLONG_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) EXPECT_EQ(group_thousands(c.value), c.expected) << c.value;
}

TEST(HumanBytes, WalksTheUnitsUpToTerabytes) {
    struct Case {
        double value;
        const char* expected;
    };
    // Plain bytes have no decimal, larger units have one. 5637144576 is exactly 5.25 GB, another
    // tie that goes to the even digit, giving 5.2. Terabytes are the last unit, so 2^50 bytes stay
    // 1024.0 TB.
    const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25 exactly: the tie goes to the even digit
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},  // the unit is chosen before rounding
        {1572864, "1.5 MB"},
        {1073741824, "1.0 GB"},
        {5637144576, "5.2 GB"},
        {1099511627776, "1.0 TB"},
        {1125899906842624, "1024.0 TB"},
        {2251799813685248, "2048.0 TB"},
        {1152921504606846976.0, "1048576.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_bytes(c.value), c.expected) << c.expected;
}

TEST(Casefold, AppliesFullUnicodeFolding) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Folding may lengthen a text: ß and ẞ become "ss", and the ligature ﬁ becomes two letters. A
    // sigma at the end of a word folds to the ordinary σ. The hyphen after \xff is needed because
    // a hex escape takes in every hex digit that follows, and B is one.
    const Case cases[] = {
        {"Documents", "documents"},
        {"Straße", "strasse"},
        {"ẞ", "ss"},
        {"ΣΑΣ", "σασ"},
        {"ﬁle", "file"},
        {"İ", "i\u0307"},  // i and a combining dot above
        {"ÄÖÜ", "äöü"},
        {"E\u0301", "e\u0301"},  // no normalisation
        {"😀 A", "😀 a"},
        {"bad\xff-BYTE", "bad\xff-byte"},  // invalid bytes stay
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(casefold(c.text), c.expected) << c.text;
}

TEST(Lower, LowersEachCodePoint) {
    EXPECT_EQ(lower("MiXeD Case 123"), "mixed case 123");
    EXPECT_EQ(lower("ÄÖÜ ΣΑ"), "äöü σα");
    // One code point in, one out: no expansion as in folding.
    EXPECT_EQ(lower("STRAßE"), "straße");
    // An invalid byte is passed through, and the letters on both sides of it are still lowered.
    EXPECT_EQ(lower("X\xff-Y"), "x\xff-y");
}

TEST(CodePoints, CountsCharactersNotBytes) {
    struct Case {
        const char* text;
        size_t expected;
    };
    // An invalid byte counts one, and so does each byte of a cut-off sequence.
    const Case cases[] = {
        {"", 0}, {"abc", 3}, {"é", 1}, {"€", 1}, {"😀", 1}, {"aé€😀", 4}, {"a\xff-", 3}, {"\xe2\x82", 2},
    };
    // "aé€😀" takes 1 + 2 + 3 + 4 = 10 bytes but counts 4. The last case is the first two bytes of
    // "€", which count one each.
    for (const auto& c : cases) EXPECT_EQ(code_points(c.text), c.expected) << c.text;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // White space is judged by whole characters: the no-break space is two bytes in UTF-8 and must
    // go as a unit, while the bytes of "é" and a lone invalid byte must stay.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n a b \n", "a b"},
        {"\u00a0name\u00a0", "name"},              // no-break space
        {"\u3000名前\u3000", "名前"},              // ideographic space
        {"\u2003x \u00a0 y\u2029", "x \u00a0 y"},  // em space, paragraph separator; the inner ones stay
        {"\u200bx\u200b", "\u200bx\u200b"},        // a zero-width space is not white space
        {"café ", "café"},
        {" \xff ", "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.expected) << c.text;
}

TEST(CutCodePoints, NeverSplitsACharacter) {
    struct Case {
        const char* text;
        size_t count;
        const char* expected;
    };
    // The count is in characters: 2 of "héllo" is three bytes. A count beyond the end gives the
    // whole text, and 0 gives an empty one.
    const Case cases[] = {
        {"héllo", 2, "hé"}, {"😀x", 1, "😀"}, {"€€€", 2, "€€"}, {"abc", 0, ""}, {"abc", 3, "abc"}, {"abc", 10, "abc"},
    };
    for (const auto& c : cases) {
        const std::string cut = cut_code_points(c.text, c.count);
        EXPECT_EQ(cut, c.expected) << c.text;
        // The result has exactly the count asked for, or the whole length if that is less: for
        // "abc" and 10, min(10, 3) = 3.
        EXPECT_EQ(code_points(cut), std::min(c.count, code_points(c.text)));
    }
}

TEST(SplitJoin, KeepEmptyPartsAndUndoEachOther) {
    struct Case {
        const char* text;
        std::vector<std::string> parts;
    };
    // There is always one part more than there are separators, so an empty text gives one empty
    // part and not an empty list.
    const Case cases[] = {
        {"", {""}}, {"a", {"a"}}, {"a/b/c", {"a", "b", "c"}}, {"a//b", {"a", "", "b"}}, {"/a/", {"", "a", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, '/'), c.parts) << c.text;
        EXPECT_EQ(join(c.parts, "/"), c.text);
    }
    EXPECT_EQ(join({"a", "b"}, " · "), "a · b");
    // An empty list and a list with one empty string both join to "", so join cannot be undone for
    // the empty list: split would give {""}.
    EXPECT_EQ(join({}, ", "), "");
}

TEST(ParseWholeNumber, AcceptsOnlyASignedDecimalWholeNumber) {
    struct Case {
        const char* text;
        // The optional keeps a valid 0 apart from a text that is not a number.
        std::optional<long long> expected;
    };
    // White space is dropped only around the whole text, so "- 4" and "1 2" are refused. Both ends
    // of the range are read and one step beyond each is refused; the lowest value has no positive
    // counterpart in a long long, so reading the digits first and negating afterwards would not
    // reach it.
    const Case cases[] = {
        {" 7 ", 7},
        {"-4", -4},
        {"+3", 3},
        {"007", 7},
        {"0", 0},
        {"\u00a012\u3000", 12},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"- 4", std::nullopt},
        {"+-3", std::nullopt},
        {"12abc", std::nullopt},
    };
    // The quotes in the failure message make blank and empty inputs visible.
    for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
}  // namespace halvane
