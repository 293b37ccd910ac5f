// The image target check: only drive roots and network shares reach the image tool, in one normalised form.
#include "core/shell/image_target.h"

#include <gtest/gtest.h>

#include "util/errors.h"

namespace halvane {
namespace {

const std::string TARGET_MESSAGE =
    "For a Windows image, choose a drive root such as E:\\ or a network share such as \\\\NAS\\Backups. "
    "Ordinary local folders (for example E:\\Backups) are not accepted by Windows imaging.";

TEST(ValidateImageTarget, NormalisesDriveRootsAndShares) {
    const std::pair<std::string, std::string> cases[] = {
        {"e:", "E:"},
        {"E:", "E:"},
        {" e:\\ ", "E:"},
        {"e:/", "E:"},
        {"z:\\\\\\", "Z:"},
        {"\\\\NAS\\Backups", "\\\\NAS\\Backups"},
        {"\\\\NAS\\Backups\\", "\\\\NAS\\Backups"},
        {"//NAS/Backups/", "\\\\NAS\\Backups"},
        {"\t\\\\nas\\share\\Office PCs\\2024\n", "\\\\nas\\share\\Office PCs\\2024"},
        {"\\\\192.168.1.20\\b$", "\\\\192.168.1.20\\b$"},
        {"\\\\srv\\d\u00e9p\u00f4t", "\\\\srv\\d\u00e9p\u00f4t"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(validate_image_target(input), expected) << input;
}

TEST(ValidateImageTarget, RefusesEverythingElseWithOneMessage) {
    const std::string cases[] = {
        "",
        "   ",
        "E:\\Backups",  // an ordinary folder on a drive
        "E:/Backups/",
        "E",
        "EE:",
        "1:",
        "\u00e9:",      // not an ASCII letter
        "/mnt/backup",  // a POSIX folder becomes \mnt\backup: one leading backslash only
        "\\\\NAS",      // server without share
        "\\\\NAS\\",    // the trailing separator goes, leaving the server alone
        "\\\\NAS\\\\Backups",
        "\\\\\\NAS\\Backups",
        "\\\\?\\C:\\Backups",
        "\\\\.\\pipe\\x",
        "\\\\NAS\\.",
        "\\\\NAS\\..\\x",
        "\\\\NAS\\sh:are",
        "\\\\NAS\\share\\a<b",
        "\\\\NAS\\share\\a>b",
        "\\\\NAS\\share\\a\"b",
        "\\\\NAS\\share\\a|b",
        "\\\\NAS\\share\\a?b",
        "\\\\NAS\\share\\a*b",
        std::string("\\\\NAS\\share\\a\x01") + "b",
        std::string("\\\\NAS\\share\\a\x1f") + "b",
    };
    for (const auto& input : cases) {
        try {
            const std::string result = validate_image_target(input);
            ADD_FAILURE() << "accepted '" << input << "' as '" << result << "'";
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), TARGET_MESSAGE) << input;
        }
    }
}

}  // namespace
}  // namespace halvane
