// Catalogue path checks against the names Windows would read differently and against links on the way.
#include "core/paths/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Checks how catalogue paths are split, refused and joined under a destination, mostly by
// comparing the exact error text. The helper here runs an action and returns the message of a
// ValueError, or an empty string when nothing was thrown, so a missing refusal shows up as a text
// mismatch; other exception types pass through and fail the test. The tests of relative_parts need
// no disk, while those of safe_output build real folders and links in a temporary folder of their
// own.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "";
}

TEST(RelativeParts, AcceptsOrdinaryNamesAndSplitsThem) {
    EXPECT_EQ(relative_parts("docs/report.txt"), (std::vector<std::string>{"docs", "report.txt"}));
    EXPECT_EQ(relative_parts("re.port"), (std::vector<std::string>{"re.port"}));
    // Near misses of the refused forms: device names count only as a whole stem, so "COM10",
    // "LPT0" and "COM4x.txt" pass while "COM1" does not, and leading dots are fine where trailing
    // ones are not.
    for (const char* value : {"console", "COM10", "LPT0", "CONx", "con-x/a", "a b/c d.txt", ".hidden/x", "...x",
                              "COM4x.txt", "caf\u00e9/\u65e5\u672c.txt", ".path-check", "folder/.path-check"}) {
        EXPECT_NO_THROW(relative_parts(value)) << value;
    }
}

// Broken UTF-8 comes in four kinds here: a byte that never occurs, a lead byte without its
// continuation, an encoded surrogate and an overlong slash.
TEST(RelativeParts, RefusesValuesThatAreNotPathText) {
    EXPECT_EQ(error_of([] { relative_parts(""); }), "Invalid backup path");
    EXPECT_EQ(error_of([] { relative_parts("docs\\report.txt"); }), "Invalid backup path");
    // Read back from JSON, bytes that are not UTF-8 would become U+FFFD: two names could turn into one.
    for (const char* value : {"x-\xff.txt", "docs/\xc3(", "\xed\xa0\x80", "\xe0\x80\xaf"})
        EXPECT_EQ(error_of([&] { relative_parts(value); }), "Invalid backup path") << value;
    // A catalogue value arrives as JSON and may have another type; it must end in the same
    // ValueError and not in a type error of the JSON library.
    for (const ordered_json& value : {ordered_json(nullptr), ordered_json(5), ordered_json::array({"a"}),
                                      ordered_json(true), ordered_json::object()}) {
        EXPECT_EQ(error_of([&] { relative_parts(value); }), "Invalid backup path") << value.dump();
    }
}

TEST(RelativeParts, RefusesNamesWindowsWouldReadDifferently) {
    // Device names are refused in either case, with an extension, with a blank before it and with
    // superscript digits, in whichever folder they stand.
    for (const std::string value : {
             "/docs/a",       "//server/share/x",
             "C:docs",        "C:",
             "docs//a",       "docs/",
             "./a",           "a/./b",
             "../a",          "a/..",
             "report.",       "report ",
             "docs./a",       "a/b /c",
             "a:stream",      "what?",
             "star*",         "tab\there",
             "line\nbreak",   "pipe|x",
             "<x>",           "quote\"s",
             "CON",           "con.txt",
             "Aux.tar.gz",    "CONIN$",
             "conout$",       "NUL .log",
             "docs/CON/x",    "a/prn",
             "COM1",          "lpt9.doc",
             "com\u00b9",     "LPT\u00b3.x",
             "x/Com\u00b2/y", "\x01",
             "\u00e9:x",
         }) {
        // The message carries the whole value, not just the part that was refused: "docs/CON/x" is
        // reported in full.
        EXPECT_EQ(error_of([&] { relative_parts(value); }), "Unsafe Windows backup path: " + value) << value;
    }
}

TEST(SafeOutput, JoinsUnderTheRootWithoutTouchingAnything) {
    TempDir dir;
    const fs::path root = dir / "dest";
    fs::create_directory(root);
    EXPECT_EQ(safe_output(root, "docs/report.txt"), root / "docs" / "report.txt");
    EXPECT_EQ(safe_output(root, ".path-check"), root / ".path-check");
    // Missing folders on the way pass as long as what exists is plain.
    EXPECT_EQ(safe_output(dir / "not-yet", "a/b/c"), dir / "not-yet" / "a" / "b" / "c");
    // Only the joined path is computed; creating the folders is left to the caller.
    EXPECT_FALSE(fs::exists(root / "docs"));
    EXPECT_FALSE(fs::exists(dir / "not-yet"));
    EXPECT_EQ(safe_output(root, ordered_json("x")), root / "x");
    EXPECT_EQ(error_of([&] { safe_output(root, ordered_json(3)); }), "Invalid backup path");
    EXPECT_EQ(error_of([&] { safe_output(root, "../x"); }), "Unsafe Windows backup path: ../x");
}

TEST(SafeOutput, RelativeRootIsTakenFromTheWorkingFolder) {
    TempDir dir;
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    const fs::path joined = safe_output("dest", "a.txt");
    // The working folder belongs to the whole process, so it is put back before the check and
    // before the temporary folder goes away.
    fs::current_path(old);
    EXPECT_EQ(joined, dir.path() / "dest" / "a.txt");
}

TEST(SafeOutput, RefusesALinkAnywhereOnThePath) {
    TempDir dir;
    const fs::path root = dir / "dest";
    fs::create_directories(root / "docs");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root / "inside-link");
    write_file(dir / "elsewhere" / "secret.txt", "x");
    fs::create_symlink(dir / "elsewhere" / "secret.txt", root / "docs" / "file-link");
    // A link without a target: an existence check that follows links would call it missing and let
    // it pass, so the link itself has to be looked at.
    fs::create_symlink(dir / "missing-target", root / "dangling");

    struct Case {
        std::string relative;
        // The first link met on the way, which is what the message names, even when the requested
        // file lies deeper.
        fs::path offender;
    };
    for (const Case& c :
         {Case{"inside-link/secret.txt", root / "inside-link"},
          Case{"inside-link/new/deeper.txt", root / "inside-link"}, Case{"docs/file-link", root / "docs" / "file-link"},
          Case{"dangling", root / "dangling"}, Case{"dangling/x", root / "dangling"}}) {
        EXPECT_EQ(error_of([&] { safe_output(root, c.relative); }),
                  "Backup destination contains a link or junction: " + c.offender.string())
            << c.relative;
    }
}

// Links above the root count too: the error names "redirected", not the plain folder "dest" below
// it.
TEST(SafeOutput, RootReachedThroughALinkRefusesEverythingUnderIt) {
    TempDir dir;
    fs::create_directories(dir / "real" / "dest");
    fs::create_directory_symlink(dir / "real", dir / "redirected");
    const fs::path root = dir / "redirected" / "dest";
    for (const char* relative : {"a.txt", "new/folder/b.txt", ".path-check"}) {
        EXPECT_EQ(error_of([&] { safe_output(root, relative); }),
                  "Backup destination contains a link or junction: " + (dir / "redirected").string())
            << relative;
    }
    // The root itself being the link is caught too.
    fs::create_directory_symlink(dir / "real" / "dest", dir / "dest-link");
    EXPECT_EQ(error_of([&] { safe_output(dir / "dest-link", "a.txt"); }),
              "Backup destination contains a link or junction: " + (dir / "dest-link").string());
}

TEST(SafeOutput, ContainmentIsDecidedOnTheResolvedPaths) {
    TempDir dir;
    const fs::path root = dir / "dest";
    fs::create_directories(root);
    // A root written with a trailing separator or with a parent step still contains its own paths.
    EXPECT_NO_THROW(safe_output(root.string() + "/", "a.txt"));
    fs::create_directories(dir / "other");
    EXPECT_NO_THROW(safe_output(dir / "other" / ".." / "dest", "a.txt"));
    // The root "/" already ends in a separator, so adding another before comparing prefixes would
    // look for "//" and refuse this path.
    EXPECT_EQ(safe_output("/", "a.txt"), fs::path("/a.txt"));
}

}  // namespace
}  // namespace halvane
