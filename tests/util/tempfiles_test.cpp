// Temporary files beside their targets: created exclusively under a fresh name, removed unless published.
#include "util/tempfiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using halvane::testing::TempDir;

// With start position 0, rfind can match only at the very beginning and does not search the rest
// of the text.
bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
bool ends_with(const std::string& text, const std::string& end) {
    // The length must be checked first: for a text shorter than the ending, the unsigned
    // subtraction would wrap round and compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(CreateUniqueFile, MakesANewEmptyFileWithThePrefixAndSuffix) {
    TempDir dir;
    halvane::testing::write_file(dir / "config.json", "old");
    fs::path created;
    // The call gives two results, the open stream and, through the last argument, the path.
    // Closing the stream is left to the caller.
    std::FILE* file = create_unique_file(dir.path(), "config-", ".tmp", created);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fputs("new", file), 1);
    // Closing flushes the buffered text, so it has to come before the file is read back below.
    EXPECT_EQ(std::fclose(file), 0);

    EXPECT_EQ(created.parent_path(), dir.path());
    const std::string name = created.filename().string();
    EXPECT_TRUE(starts_with(name, "config-")) << name;
    EXPECT_TRUE(ends_with(name, ".tmp")) << name;
    // Prefix and suffix alone make 11 characters; a longer name shows that something was put
    // between them to make it unique.
    EXPECT_GT(name.size(), std::string("config-.tmp").size()) << name;
    EXPECT_EQ(halvane::testing::read_file(created), "new");
    EXPECT_EQ(halvane::testing::read_file(dir / "config.json"), "old");
}

TEST(CreateUniqueFile, GivesEveryCallItsOwnFile) {
    TempDir dir;
    std::set<fs::path> names;
    for (int i = 0; i < 200; ++i) {
        fs::path created;
        // An empty suffix is allowed. Each file stays on disk until the folder is removed, so
        // later calls have to avoid a growing set of names.
        std::FILE* file = create_unique_file(dir.path(), "blob-", "", created);
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        EXPECT_TRUE(names.insert(created).second) << created;
        EXPECT_EQ(fs::file_size(created), 0u);
    }
    size_t on_disk = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++on_disk;
    // Counting the folder's entries also reveals files left behind under names that were never
    // returned, which the set of names could not show.
    EXPECT_EQ(on_disk, 200u);
}

TEST(CreateUniqueFile, ThrowsTheErrnoFormWhenTheFolderCannotHoldIt) {
    TempDir dir;
    halvane::testing::write_file(dir / "plain", "");
    struct Case {
        fs::path folder;
        int expected_errno;
        const char* expected_text;
    };
    const Case cases[] = {
        {dir / "missing", ENOENT, "No such file or directory"},
        {dir / "plain", ENOTDIR, "Not a directory"},
    };
    for (const auto& c : cases) {
        // The marker value shows that the output path is set only on success: after a throw it
        // must still read "untouched".
        fs::path created = "untouched";
        try {
            create_unique_file(c.folder, "x-", ".tmp", created);
            FAIL() << "no error in " << c.folder;
        } catch (const OsError& error) {
            EXPECT_EQ(error.errno_value, c.expected_errno);
            // This has to be an ASSERT, because the lines below read the optional's content.
            ASSERT_TRUE(error.filename.has_value());
            // The message names the file that could not be made.
            EXPECT_TRUE(starts_with(*error.filename, (c.folder / "x-").string())) << *error.filename;
            // The made-up part of the name cannot be known beforehand, so the expected message is
            // built from the name in the error, after the check above has confirmed its folder and
            // prefix.
            EXPECT_EQ(std::string(error.what()), "[Errno " + std::to_string(c.expected_errno) + "] " + c.expected_text +
                                                     ": '" + *error.filename + "'");
        }
        EXPECT_EQ(created, "untouched");
    }
}

TEST(RenameOver, ReplacesTheTargetAndNamesBothPathsWhenItCannot) {
    TempDir dir;
    halvane::testing::write_file(dir / "new", "new");
    halvane::testing::write_file(dir / "target", "old");
    // The target exists already, so this covers replacing a file and not just moving one to a free
    // name.
    rename_over(dir / "new", dir / "target");
    EXPECT_EQ(halvane::testing::read_file(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));

    try {
        rename_over(dir / "gone", dir / "target");
        FAIL() << "a missing source was renamed";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, ENOENT);
        EXPECT_EQ(std::string(error.what()), "[Errno 2] No such file or directory: '" + (dir / "gone").string() +
                                                 "' -> '" + (dir / "target").string() + "'");
    }
    // The failed rename must leave the target as it was, with the content from the first rename.
    EXPECT_EQ(halvane::testing::read_file(dir / "target"), "new");
}

TEST(TempPathGuard, RemovesTheFileUnlessReleased) {
    TempDir dir;
    halvane::testing::write_file(dir / "a.tmp", "a");
    halvane::testing::write_file(dir / "b.tmp", "b");
    { TempPathGuard guard(dir / "a.tmp"); }
    // The guard's block has ended by now, so its destructor has run. The second guard differs only
    // in the call to release, which must make the file outlive the block.
    EXPECT_FALSE(fs::exists(dir / "a.tmp"));
    {
        TempPathGuard guard(dir / "b.tmp");
        guard.release();
    }
    EXPECT_TRUE(fs::exists(dir / "b.tmp"));
}

TEST(TempPathGuard, RemovesOnTheWayOutOfAnException) {
    TempDir dir;
    halvane::testing::write_file(dir / "c.tmp", "c");
    try {
        // The guard is destroyed while the stack unwinds, before the handler is entered, so the
        // file is already gone when it is checked after the try block.
        TempPathGuard guard(dir / "c.tmp");
        throw std::runtime_error("write failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(dir / "c.tmp"));
}

TEST(TempPathGuard, ToleratesAFileThatIsAlreadyGone) {
    TempDir dir;
    halvane::testing::write_file(dir / "moved.tmp", "x");
    // The guard lives inside the macro's block so that its destructor runs there, after the rename
    // has taken the file away.
    EXPECT_NO_THROW({
        TempPathGuard guard(dir / "moved.tmp");
        fs::rename(dir / "moved.tmp", dir / "published.json");  // published by rename: nothing left to remove
    });
    // The guard goes by the path it was given and does not follow the file, so the renamed file
    // survives even though release was not called.
    EXPECT_TRUE(fs::exists(dir / "published.json"));
    EXPECT_NO_THROW({ TempPathGuard guard(dir / "never-made.tmp"); });
}

}  // namespace
}  // namespace halvane
