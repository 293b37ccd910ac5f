// The two written JSON forms are fixed byte for byte: plain ASCII with \u escapes, fixed separators, keys in
// document order, reals in their shortest round-trip text.
#include "util/json_io.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

using halvane::testing::TempDir;

// Both dump tests and the read-back test use this document, so a change here needs the same change
// in the two expected texts below.
ordered_json sample_document() {
    ordered_json doc = ordered_json::object();
    doc["name"] = "Café € 😀";  // two BMP characters and one outside it
    doc["text"] = "say \"hi\" \\ back/slash";
    // The length 9 is given because the first byte is a NUL, where a plain C string would end. The
    // last byte, 0x7f, is expected as an escape too, although JSON allows it bare.
    doc["controls"] = std::string("\0\x01\b\t\n\f\r\x1f\x7f", 9);
    // The reference points into doc's own storage, and ordered_json keeps its members in a vector.
    // Adding another key to doc may move them, so nested must not be used after the next doc[...]
    // below.
    ordered_json& nested = doc["nested"];
    nested["empty_object"] = ordered_json::object();
    nested["empty_array"] = ordered_json::array();
    // The values sit at the edges of the number rules: the largest signed 64-bit integer must not
    // pass through a double, 1e15 is written out while 1e16 takes an exponent, 100.0 keeps its
    // ".0" and -0.0 its sign. The nested arrays at the end show how the indentation grows.
    nested["values"] = ordered_json::array(
        {nullptr, true, false, 0, -42, 9223372036854775807LL, 1.5, -0.25, 1e15, 1e16, 2.5e-07, 0.0001, 1e22, 100.0,
         -0.0, ordered_json::array({1, ordered_json::array({2, ordered_json::object()})})});
    // Not in alphabetical order: the written order must be the insertion order.
    doc["zeta"] = 1;
    doc["alpha"] = 2;
    doc["clé"] = "é";
    return doc;
}

TEST(DumpIndented, MatchesTheConfigurationFileForm) {
    const std::string expected = R"({
  "name": "Caf\u00e9 \u20ac \ud83d\ude00",
  "text": "say \"hi\" \\ back/slash",
  "controls": "\u0000\u0001\b\t\n\f\r\u001f\u007f",
  "nested": {
    "empty_object": {},
    "empty_array": [],
    "values": [
      null,
      true,
      false,
      0,
      -42,
      9223372036854775807,
      1.5,
      -0.25,
      1000000000000000.0,
      1e+16,
      2.5e-07,
      0.0001,
      1e+22,
      100.0,
      -0.0,
      [
        1,
        [
          2,
          {}
        ]
      ]
    ]
  },
  "zeta": 1,
  "alpha": 2,
  "cl\u00e9": "\u00e9"
})";
    EXPECT_EQ(dump_indented(sample_document()), expected);
}

TEST(DumpLine, MatchesTheOneLineCatalogueForm) {
    // The adjacent pieces are joined into one string without a newline, so the spaces at their
    // ends are part of the expected separators.
    const std::string expected =
        R"({"name": "Caf\u00e9 \u20ac \ud83d\ude00", "text": "say \"hi\" \\ back/slash", )"
        R"("controls": "\u0000\u0001\b\t\n\f\r\u001f\u007f", "nested": {"empty_object": {}, "empty_array": [], )"
        R"("values": [null, true, false, 0, -42, 9223372036854775807, 1.5, -0.25, 1000000000000000.0, 1e+16, )"
        R"(2.5e-07, 0.0001, 1e+22, 100.0, -0.0, [1, [2, {}]]]}, "zeta": 1, "alpha": 2, "cl\u00e9": "\u00e9"})";
    EXPECT_EQ(dump_line(sample_document()), expected);
}

TEST(DumpLine, WritesRealsInTheShortestRoundTripForm) {
    struct Case {
        double value;
        const char* expected;
    };
    // 9007199254740993 is 2^53 + 1, which no double can hold; the literal itself rounds to ...992,
    // and that is what is written. Exponents appear below 0.0001 and from 1e16 up, with at least
    // two digits, as in 1e-05.
    const Case cases[] = {
        {0.1, "0.1"},
        {3.0, "3.0"},
        {-0.0, "-0.0"},
        {2.0 / 3.0, "0.6666666666666666"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-05, "1e-05"},
        {1e-07, "1e-07"},
        {12345000000000.0, "12345000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1000000000000000.0"},
        {1e15 + 0.5, "1000000000000000.5"},
        {9007199254740993.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1.5e-300, "-1.5e-300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_line(ordered_json(c.value)), c.expected) << c.expected;
        // The same number is also written by the indented form, inside an array of one: 0.1 must
        // give "[", a line with two spaces and 0.1, then "]".
        EXPECT_EQ(dump_indented(ordered_json::array({c.value})), std::string("[\n  ") + c.expected + "\n]");
    }
}

TEST(DumpLine, WritesScalarsAndEmptyContainersAlone) {
    EXPECT_EQ(dump_line(ordered_json::object()), "{}");
    EXPECT_EQ(dump_indented(ordered_json::object()), "{}");
    EXPECT_EQ(dump_line(ordered_json::array()), "[]");
    EXPECT_EQ(dump_indented(ordered_json::array()), "[]");
    EXPECT_EQ(dump_indented(ordered_json("x")), "\"x\"");
    // This is 2^64 - 1, above the signed range, so it must be kept and written as an unsigned
    // number.
    EXPECT_EQ(dump_line(ordered_json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(dump_line(ordered_json(nullptr)), "null");
}

TEST(ParseJson, KeepsTheOrderAndTheTextOfWhatItReads) {
    const auto parsed = parse_json(R"({"b": 1, "a": {"y": [1, 2.5, "\u00e9\ud83d\ude00"], "x": null}})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(dump_line(*parsed), R"({"b": 1, "a": {"y": [1, 2.5, "\u00e9\ud83d\ude00"], "x": null}})");
    // The dump above would look the same if the escapes had been kept as plain text; this shows
    // that they were decoded to real characters.
    EXPECT_EQ((*parsed)["a"]["y"][2].get<std::string>(), "é😀");

    // A repeated key keeps its first place and its last value.
    const auto repeated = parse_json(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(dump_line(*repeated), R"({"a": 3, "b": 2})");

    // Whatever was written reads back as the same document.
    const auto again = parse_json(dump_indented(sample_document()));
    ASSERT_TRUE(again.has_value());
    // The written texts are compared rather than the documents, because document equality takes
    // 100 and 100.0, or 0.0 and -0.0, as equal, while the text tells them apart.
    EXPECT_EQ(dump_line(*again), dump_line(sample_document()));
}

TEST(ParseJson, RefusesInvalidTextWithoutThrowing) {
    const std::string invalid[] = {
        "",
        "   ",
        "{",
        "[1, 2,]",
        "{'a': 1}",
        "{\"a\" 1}",
        "nul",
        "NaN",
        "1 2",
        "{\"a\": 1} x",
        "\"\\x\"",
        "\"unterminated",
        "\"\xff\"",  // not UTF-8
        "\"tab\tinside\"",
    };
    for (const auto& text : invalid) {
        std::optional<ordered_json> parsed;
        // A throw would leave parsed empty and satisfy the next check, so it has to be caught here
        // as a failure of its own.
        EXPECT_NO_THROW(parsed = parse_json(text)) << text;
        EXPECT_FALSE(parsed.has_value()) << text;
    }
}

TEST(ReadTextFile, ReadsEveryByteAsItIs) {
    TempDir dir;
    // The count of 18 includes the NUL in the middle, where a plain C string would stop. The \r\n
    // must come back as two bytes, without newline conversion.
    const std::string content = std::string("line\r\nnull\0byte \xc3\xa9", 18);
    halvane::testing::write_file(dir / "a.json", content);
    EXPECT_EQ(read_text_file(dir / "a.json"), content);
    halvane::testing::write_file(dir / "empty", "");
    EXPECT_EQ(read_text_file(dir / "empty"), "");
}

TEST(ReadTextFile, ThrowsTheErrnoFormForAFileThatCannotBeRead) {
    TempDir dir;
    const auto missing = dir / "missing.json";
    try {
        read_text_file(missing);
        FAIL() << "no error for a missing file";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, ENOENT);
        EXPECT_EQ(std::string(error.what()), "[Errno 2] No such file or directory: '" + missing.string() + "'");
    }
    try {
        // On Linux a folder can be opened for reading and only the read itself fails with EISDIR,
        // so checking the opening alone would miss this case.
        read_text_file(dir.path());
        FAIL() << "no error for a folder";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, EISDIR);
        EXPECT_EQ(std::string(error.what()), "[Errno 21] Is a directory: '" + dir.path().string() + "'");
    }
}

}  // namespace
}  // namespace halvane
