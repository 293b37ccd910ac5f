// The private-use name mapping: what each kind of name Windows cannot hold becomes, and that every name comes
// back as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/paths/paths.h"
#include "platform/platform.h"
#include "util/errors.h"

namespace halvane::platform {
namespace {

TEST(NameMapping, MapsWhatWindowsCannotHoldAndNothingElse) {
    const struct {
        std::string native, catalogue;
    } cases[] = {
        {"report.txt", "report.txt"},
        {"caf\u00e9 \u65e5\u672c.txt", "caf\u00e9 \u65e5\u672c.txt"},
        {"10:30.txt", "10\uf03a30.txt"},
        {"a<b>c\"d\\e|f?g*h", "a\uf03cb\uf03ec\uf022d\uf05ce\uf07cf\uf03fg\uf02ah"},
        {"tab\there", "tab\uf009here"},
        {"trail.", "trail\uf02e"},
        {"blank ", "blank\uf020"},
        {"...", "..\uf02e"},
        {"x-\xff.txt", "x-\uf0ff.txt"},
        {"\xc3(", "\uf0c3("},                    // a lead byte without its continuation
        {"\xe0\x80\xaf", "\uf0e0\uf080\uf0af"},  // an overlong form
        {"\xed\xa0\x80", "\uf0ed\uf0a0\uf080"},  // a surrogate
        {"con", "co\uf06e"},
        {"CON.txt", "CO\uf04e.txt"},
        {"aux.tar.gz", "au\uf078.tar.gz"},
        {"com1", "com\uf031"},
        {"nul .txt", "nu\uf06c .txt"},
        {"com\u00b9", "co\uf06d\u00b9"},
        {"conin$", "conin\uf024"},
        {"console", "console"},
        {"com10", "com10"},
        // A character of the range mapped names are written in has its bytes mapped, so that it never reads back
        // as the character a forbidden one maps to.
        {"col\uf03a.txt", "col\uf0ef\uf080\uf0ba.txt"},
        {"pua-\uf041.txt", "pua-\uf0ef\uf081\uf081.txt"},
        {"\uf0ff\uf100", "\uf0ef\uf083\uf0bf\uf100"},
    };
    for (const auto& c : cases) {
        const std::string mapped = catalogue_name(std::filesystem::path(c.native));
        EXPECT_EQ(mapped, c.catalogue) << c.native;
        EXPECT_NO_THROW(relative_parts(mapped)) << c.native;
        EXPECT_EQ(native_name(mapped).native(), c.native) << c.native;
    }
}

// Two different names never share a catalogue name: each catalogue name maps back to the one name it came from.
TEST(NameMapping, DifferentNamesNeverShareACatalogueName) {
    const std::string names[] = {"col:.txt",    "col\uf03a.txt",  "col\uf0ef\uf080\uf0ba.txt",
                                 "pua-A.txt",   "pua-\uf041.txt", "trail.",
                                 "trail\uf02e", "x-\xff",         "x-\uf0ff"};
    std::set<std::string> seen;
    for (const auto& name : names) {
        const std::string mapped = catalogue_name(std::filesystem::path(name));
        EXPECT_TRUE(seen.insert(mapped).second) << name;
        EXPECT_EQ(native_name(mapped).native(), name);
    }
}

TEST(NameMapping, MapsBackEveryPrivateCharacterAndLeavesOtherTextAlone) {
    EXPECT_EQ(native_name("\uf041\uf0ff").native(), "A\xff");
    EXPECT_EQ(native_name("\uf100 \uefff").native(), "\uf100 \uefff");
    EXPECT_EQ(native_name("plain").native(), "plain");
}

// A path typed on POSIX names files by their own names: a backslash is a character of a name there, and each
// name takes the catalogue form under which a backup stored it; separators and refused components stay as
// typed, for the path checks to judge.
TEST(BackupPathFromUser, EachNameTakesItsCatalogueFormAndABackslashStaysInItsName) {
    const struct {
        std::string typed, path;
    } cases[] = {
        {"Docs/2024", "Docs/2024"},
        {"\u00dcn\u00efc\u00f8d\u00e9\\\u5b50\u4f9b", "\u00dcn\u00efc\u00f8d\u00e9\uf05c\u5b50\u4f9b"},
        {"a\\b/c.txt", "a\uf05cb/c.txt"},
        {"10:30/con/trail.", "10\uf03a30/co\uf06e/trail\uf02e"},
        {"Docs/", "Docs/"},
        {"/Docs", "/Docs"},
        {"a//b", "a//b"},
        {"./a/../b", "./a/../b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string path = backup_path_from_user(c.typed);
        EXPECT_EQ(path, c.path) << c.typed;
    }
    // A name that holds a character of the mapping's own range is typed as it is on disk, like every other.
    EXPECT_EQ(backup_path_from_user("x/col\uf03a.txt"), "x/" + catalogue_name(std::filesystem::path("col\uf03a.txt")));
    EXPECT_NO_THROW(relative_parts(backup_path_from_user("\u00dcn\u00efc\u00f8d\u00e9\\\u5b50\u4f9b")));
    EXPECT_THROW(relative_parts(backup_path_from_user("./a")), ValueError);
}

}  // namespace
}  // namespace halvane::platform
