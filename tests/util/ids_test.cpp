// Identifiers made by the client: random version-4 UUIDs in lower-case hyphenated form.
#include "util/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace halvane {
namespace {

TEST(Uuid4, HasTheVersionAndVariantInCanonicalForm) {
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = uuid4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (size_t at : {8, 13, 18, 23}) EXPECT_EQ(id[at], '-') << id;
        for (size_t at = 0; at < id.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23) continue;
            const char c = id[at];
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        }
        EXPECT_EQ(id[14], '4') << id;
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        variants.insert(id[19]);
        EXPECT_TRUE(is_canonical_uuid(id)) << id;
    }
    // The two free bits of the variant digit are random too.
    EXPECT_EQ(variants.size(), 4u);
}

TEST(Uuid4, IsUniqueOverThousands) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) EXPECT_TRUE(seen.insert(uuid4()).second);
}

TEST(IsCanonicalUuid, RefusesOtherSpellings) {
    const char* refused[] = {
        "",
        "1b4e28ba-2fa1-11d2-883f-0016d3cca42",    // one digit short
        "1b4e28ba-2fa1-11d2-883f-0016d3cca4271",  // one digit over
        "1B4E28BA-2FA1-11D2-883F-0016D3CCA427",   // upper case
        "1b4e28ba-2fa1-11d2-883f-0016d3cca42G",
        "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}",
        "1b4e28ba2fa111d2883f0016d3cca427",
        "1b4e28ba-2fa111d2-883f-0016d3cca4270",  // hyphen in the wrong place
        "1b4e28ba_2fa1_11d2_883f_0016d3cca427",
        " 1b4e28ba-2fa1-11d2-883f-0016d3cca427",
    };
    for (const char* text : refused) EXPECT_FALSE(is_canonical_uuid(text)) << text;
    EXPECT_TRUE(is_canonical_uuid("1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
}

TEST(RandomBytes, GivesTheCountAskedFor) {
    EXPECT_EQ(random_bytes(0), "");
    const std::string a = random_bytes(32), b = random_bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halvane
