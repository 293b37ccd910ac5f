// Text forms of binary values: Base64 against the RFC 4648 vectors.
#include "util/hashing.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

std::string encode(std::string_view data, bool url_safe = false) {
    return base64_encode(data.data(), data.size(), url_safe);
}

TEST(Base64, MatchesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) EXPECT_EQ(encode(plain), encoded) << plain;
}

TEST(Base64, UrlSafeAlphabetReplacesOnlyTheTwoSymbols) {
    EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(encode("\xfb\xff\xbf", true), "-_-_");
    EXPECT_EQ(encode("\xfb\xff", true), "-_8=");
}

TEST(Base64, LongInputJoinsAcrossInternalPieces) {
    const std::string plain((3u << 20) + 6, 'a');
    std::string expected;
    for (size_t i = 0; i < plain.size() / 3; ++i) expected += "YWFh";
    EXPECT_EQ(encode(plain), expected);
}

TEST(Base64, DecodesWhatItEncodesInBothAlphabets) {
    for (const std::string plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff\xbf\x00\x01"}) {
        EXPECT_EQ(base64_decode(encode(plain)), plain);
        EXPECT_EQ(base64_decode(encode(plain, true), true), plain);
    }
}

TEST(Base64, RefusesTextThatIsNotPaddedBase64OfTheAlphabet) {
    const std::pair<const char*, bool> refused[] = {
        {"Zg", false},    // not a whole group
        {"Zg=a", false},  // padding inside
        {"Z===", false},  // more padding than a group can have
        {"-_8=", false},  // URL-safe symbols in the standard alphabet
        {"+/8=", true},   // standard symbols in the URL-safe alphabet
        {"Zm9v\n", false},
    };
    for (const auto& [text, url_safe] : refused) EXPECT_FALSE(base64_decode(text, url_safe)) << text;
}

}  // namespace
}  // namespace halvane
