// The bracketed rendering of system errors: stored warnings are classified again from this text alone.
#include "util/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace halvane {
namespace {

// The numbers and texts are those of Linux and its C library (EACCES is 13, ENOENT 2, EEXIST 17),
// so the literals hold only where errno values and messages match them.
TEST(OsError, RendersTheErrnoFormWithAndWithoutPaths) {
    struct Case {
        OsError error;
        std::string expected;
    };
    // from_errno looks the message up from the number, while the constructor takes the message as
    // given. One path is quoted after a colon, and a second follows an arrow with its own quotes.
    const Case cases[] = {
        {OsError::from_errno(EACCES, std::filesystem::path("/x")), "[Errno 13] Permission denied: '/x'"},
        {OsError::from_errno(ENOENT), "[Errno 2] No such file or directory"},
        {OsError::from_errno(EEXIST, std::filesystem::path("/a b/c.txt"), std::filesystem::path("/d")),
         "[Errno 17] File exists: '/a b/c.txt' -> '/d'"},
        {OsError(5, "Input/output error", "/dev/sda"), "[Errno 5] Input/output error: '/dev/sda'"},
        // A second name without a first is not shown: there is nothing for the arrow to start from.
        {OsError(5, "Input/output error", std::nullopt, "/b"), "[Errno 5] Input/output error"},
        // A name holding a single quote is put in double quotes, so the quoting stays readable.
        {OsError::from_errno(ENOENT, std::filesystem::path("/it's")), "[Errno 2] No such file or directory: \"/it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.expected);
}

// The literal "C:\\x" holds a single backslash, and so does the expected text: the name is quoted
// but not escaped.
TEST(OsError, RendersTheWindowsFormWithTheNameAsItStands) {
    const auto error =
        OsError::windows(32, "The process cannot access the file because it is being used by another process", "C:\\x");
    EXPECT_STREQ(error.what(),
                 "[WinError 32] The process cannot access the file because it is being used by another process: "
                 "'C:\\x'");
    EXPECT_EQ(error.winerror, 32);
    // The Windows code is kept in winerror and errno_value stays 0, so a handler must look at both
    // fields to tell the two forms apart.
    EXPECT_EQ(error.errno_value, 0);
    EXPECT_EQ(error.filename, "C:\\x");
    EXPECT_FALSE(error.filename2.has_value());

    EXPECT_STREQ(OsError::windows(5, "Access is denied").what(), "[WinError 5] Access is denied");
}

TEST(OsError, KeepsItsFieldsAndIsARuntimeError) {
    const auto error = OsError::from_errno(EXDEV, std::filesystem::path("/src"), std::filesystem::path("/dst"));
    EXPECT_EQ(error.errno_value, EXDEV);
    EXPECT_FALSE(error.winerror.has_value());
    EXPECT_EQ(error.strerror_text, "Invalid cross-device link");
    EXPECT_EQ(error.filename, "/src");
    EXPECT_EQ(error.filename2, "/dst");

    const auto bare = OsError::from_errno(ENOSPC);
    // A path that was not given is an empty optional, not an empty string.
    EXPECT_FALSE(bare.filename.has_value());
    EXPECT_FALSE(bare.filename2.has_value());

    // Handlers that report "an operation that cannot go on" catch the general type.
    try {
        throw OsError::from_errno(EACCES, std::filesystem::path("/x"));
    } catch (const std::runtime_error& caught) {
        // Catching by reference to the base class keeps the whole rendered message, because what()
        // is virtual.
        EXPECT_STREQ(caught.what(), "[Errno 13] Permission denied: '/x'");
    }
}

// The first code is in the generic category and the second in the system category. On this
// platform both carry errno values, so both must give the errno form and leave winerror empty.
TEST(OsError, FromAFilesystemErrorCodeKeepsTheErrnoFormOnThisPlatform) {
    const OsError generic = os_error(std::make_error_code(std::errc::permission_denied), "/x");
    EXPECT_EQ(std::string(generic.what()), "[Errno 13] Permission denied: '/x'");
    EXPECT_EQ(generic.errno_value, EACCES);
    const OsError system = os_error(std::error_code(ENOSPC, std::system_category()), "/a", std::filesystem::path("/b"));
    EXPECT_EQ(std::string(system.what()), "[Errno 28] No space left on device: '/a' -> '/b'");
    EXPECT_FALSE(system.winerror);
}

TEST(OsError, ThrowErrnoTakesTheCurrentErrno) {
    // Nothing that could change errno may come between this assignment and the call, since the
    // number is passed through errno alone.
    errno = EROFS;
    try {
        throw_errno(std::filesystem::path("/mnt/ro/file"));
        FAIL() << "throw_errno returned";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, EROFS);
        EXPECT_STREQ(error.what(), "[Errno 30] Read-only file system: '/mnt/ro/file'");
    }
}

}  // namespace
}  // namespace halvane
