// The progress bar on a terminal: erased and redrawn with an escape code where the terminal acts on them, and
// with blanks over its line where it does not (an old Windows console), so that no code ever shows as text.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

namespace halvane::cli {
namespace {

std::string drawn(bool escape_codes) {
    std::ostringstream out;
    {
        ProgressDisplay display(ProgressDisplay::Mode::bar, out, escape_codes);
        display.begin("Backing up Caf\u00e9");
        display.progress(0.5);
        display.note("A note");
        display.finish();
    }
    return out.str();
}

TEST(ProgressBar, ErasesItsLineWithAnEscapeCodeOnlyWhereTheTerminalActsOnThem) {
    testing::EnvGuard columns("COLUMNS", "80");
    const std::string with_codes = drawn(true);
    EXPECT_NE(with_codes.find("\r\x1b[K"), std::string::npos) << with_codes;
    EXPECT_NE(with_codes.find("Backing up Caf\u00e9\n"), std::string::npos) << with_codes;

    const std::string without = drawn(false);
    EXPECT_EQ(without.find('\x1b'), std::string::npos) << without;
    // The line is blanked across the width the bar may take (80 columns, one kept free), then written.
    const std::string blank = "\r" + std::string(79, ' ') + "\r";
    EXPECT_NE(without.find(blank + "[------------------------]   0%"), std::string::npos) << without;
    EXPECT_NE(without.find(blank + "A note\n"), std::string::npos) << without;
    EXPECT_NE(without.find("Backing up Caf\u00e9\n"), std::string::npos) << without;
}

}  // namespace
}  // namespace halvane::cli
