// The private-use name mapping: what each kind of name Windows cannot hold becomes, and that every name comes
// back as it was.
#include <gtest/gtest.h>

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
    };
    for (const auto& c : cases) {
        const std::string mapped = catalogue_name(std::filesystem::path(c.native));
        EXPECT_EQ(mapped, c.catalogue) << c.native;
        EXPECT_NO_THROW(relative_parts(mapped)) << c.native;
        EXPECT_EQ(native_name(mapped).native(), c.native) << c.native;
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
        // A path already in the catalogue form, as a listing shows it, is taken as it is.
        EXPECT_EQ(backup_path_from_user(path), path) << c.typed;
    }
    EXPECT_NO_THROW(relative_parts(backup_path_from_user("\u00dcn\u00efc\u00f8d\u00e9\\\u5b50\u4f9b")));
    EXPECT_THROW(relative_parts(backup_path_from_user("./a")), ValueError);
}

}  // namespace
}  // namespace halvane::platform
