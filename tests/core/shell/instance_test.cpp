// SingleInstance on the real platform objects, in a private runtime folder per test.
#include "core/shell/instance.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

// Lets several SingleInstance objects in one process compete for a named lock, as separate
// launches would. The first acquire() on a name returns true and makes that object primary; later
// ones return false and, unless called with false, leave a show request. The primary collects the
// request with consume_show_request(), which also clears it. close() or the destructor frees the
// name for the next object. The fixture moves XDG_RUNTIME_DIR to an empty folder, so locks of a
// running client or another test do not interfere.
class SingleInstanceTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::EnvGuard runtime{"XDG_RUNTIME_DIR", dir.path().string()};
};

TEST_F(SingleInstanceTest, ConstructorOpensNothing) {
    SingleInstance instance;
    EXPECT_EQ(instance.name, MUTEX_NAME);
    EXPECT_EQ(instance.mutex, nullptr);
    EXPECT_EQ(instance.event, nullptr);
    EXPECT_FALSE(instance.primary);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SingleInstanceTest, MutexNameIsTheSessionLocalProductName) {
    const std::string name = MUTEX_NAME;
    const std::string prefix = "Local\\HalvaneBackup.";
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    ASSERT_EQ(name.rfind(prefix, 0), 0u);
    const std::string guid = name.substr(prefix.size());
    ASSERT_EQ(guid.size(), 36u);
    // The 36 characters are 32 upper-case hex digits in groups of 8-4-4-4-12, with hyphens at
    // positions 8, 13, 18 and 23.
    for (size_t i = 0; i < guid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(guid[i], '-');
        else
            EXPECT_TRUE((guid[i] >= '0' && guid[i] <= '9') || (guid[i] >= 'A' && guid[i] <= 'F')) << guid;
    }
}

TEST_F(SingleInstanceTest, FirstIsPrimarySecondIsNotAndAsksForTheWindow) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    EXPECT_TRUE(first.primary);
    EXPECT_NE(first.mutex, nullptr);
    EXPECT_NE(first.event, nullptr);
    EXPECT_FALSE(first.consume_show_request());

    SingleInstance second;
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.primary);
    EXPECT_TRUE(first.consume_show_request());
    EXPECT_FALSE(first.consume_show_request());
    // The request belongs to the primary; the second copy never reports one.
    SingleInstance third;
    EXPECT_FALSE(third.acquire());
    // The third copy's request is pending at this point. The second copy must neither report it
    // nor use it up, as the next line still finds it.
    EXPECT_FALSE(second.consume_show_request());
    EXPECT_TRUE(first.consume_show_request());
}

TEST_F(SingleInstanceTest, WithoutRevealNoShowIsRequested) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire(false));
    SingleInstance second;
    EXPECT_FALSE(second.acquire(false));
    EXPECT_FALSE(first.consume_show_request());
}

TEST_F(SingleInstanceTest, SeveralLaunchesBetweenTwoChecksGiveOneShow) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    for (int i = 0; i < 3; ++i) {
        // Each copy is destroyed at the end of its round, so the request has to outlive its
        // sender.
        SingleInstance other;
        EXPECT_FALSE(other.acquire());
    }
    EXPECT_TRUE(first.consume_show_request());
    EXPECT_FALSE(first.consume_show_request());
}

TEST_F(SingleInstanceTest, CloseReleasesTheLockAndIsRepeatable) {
    SingleInstance first;
    ASSERT_TRUE(first.acquire());
    first.close();
    EXPECT_EQ(first.mutex, nullptr);
    EXPECT_EQ(first.event, nullptr);
    EXPECT_FALSE(first.primary);
    // Asking after close() is allowed and simply gives false.
    EXPECT_FALSE(first.consume_show_request());
    first.close();

    SingleInstance second;
    EXPECT_TRUE(second.acquire());
    // The old holder is now the second copy.
    EXPECT_FALSE(first.acquire());
    // The request from the refused acquire() reaches the new holder, although the caller held the
    // lock before.
    EXPECT_TRUE(second.consume_show_request());
}

TEST_F(SingleInstanceTest, DestructorReleasesTheLock) {
    {
        SingleInstance first;
        ASSERT_TRUE(first.acquire());
    }
    SingleInstance second;
    EXPECT_TRUE(second.acquire());
}

TEST_F(SingleInstanceTest, DifferentNamesAreDifferentLocks) {
    SingleInstance product;
    SingleInstance other("Local\\HalvaneTest.Other");
    ASSERT_TRUE(product.acquire());
    EXPECT_TRUE(other.acquire());
    SingleInstance other_again("Local\\HalvaneTest.Other");
    EXPECT_FALSE(other_again.acquire());
    EXPECT_TRUE(other.consume_show_request());
    EXPECT_FALSE(product.consume_show_request());
}

TEST_F(SingleInstanceTest, UnavailableRuntimeFolderRaisesAnOsError) {
    // This guard overrides the fixture's value for the rest of the test. The folder is never
    // created, so there is nowhere to put the lock.
    testing::EnvGuard missing("XDG_RUNTIME_DIR", (dir / "missing").string());
    SingleInstance instance;
    EXPECT_THROW(instance.acquire(), OsError);
    EXPECT_EQ(instance.mutex, nullptr);
    EXPECT_EQ(instance.event, nullptr);
    EXPECT_FALSE(instance.primary);
}

TEST_F(SingleInstanceTest, MutexFailureClosesTheEventToo) {
    const std::string name = "Local\\HalvaneTest.Broken";
    // The probe makes the lock file exist, so the loop below can find it by its extension without
    // knowing how the name is built. This relies on close() leaving the file in place.
    SingleInstance probe(name);
    ASSERT_TRUE(probe.acquire());
    probe.close();
    // Something that is not a lock file where the lock file belongs: opening the mutex fails.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().extension() == ".lock") {
            std::filesystem::remove(entry.path());
            std::filesystem::create_directory(entry.path());
        }
    }
    SingleInstance instance(name);
    try {
        instance.acquire();
        FAIL() << "acquire succeeded";
    } catch (const OsError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("[Errno ", 0), 0u) << error.what();
    }
    // A failed acquire() must leave the object as it was when built, with no handle still open.
    EXPECT_EQ(instance.mutex, nullptr);
    EXPECT_EQ(instance.event, nullptr);
    EXPECT_FALSE(instance.primary);
}

}  // namespace
}  // namespace halvane
