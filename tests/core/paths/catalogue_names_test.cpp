// The run's path step: case twins get distinct catalogue names, consistently below a folder, and what the
// rules refuse is refused before anything is recorded.
#include "core/paths/catalogue_names.h"

#include <gtest/gtest.h>

#include "core/paths/paths.h"
#include "util/errors.h"

namespace halvane {
namespace {

TEST(CataloguePaths, TheLaterCaseTwinHasItsFirstDifferingLetterMapped) {
    CataloguePaths paths;
    EXPECT_EQ(paths.admit("Case.txt"), "Case.txt");
    EXPECT_EQ(paths.admit("case.txt"), "\uf063ase.txt");
    EXPECT_EQ(paths.admit("CASE.txt"), "C\uf041SE.txt");
    EXPECT_EQ(paths.admit("Case.txt"), "Case.txt");  // the same path again keeps its name
    EXPECT_EQ(paths.admit("docs/a"), "docs/a");
    EXPECT_EQ(paths.admit("Docs/b"), "\uf044ocs/b");
    EXPECT_EQ(paths.admit("Docs/c/d"), "\uf044ocs/c/d");
    EXPECT_EQ(paths.admit("docs/A"), "docs/\uf041");
    // A letter outside ASCII is mapped byte by byte, which the platform's mapping turns back into it.
    EXPECT_EQ(paths.admit("\u00e9t\u00e9"), "\u00e9t\u00e9");
    EXPECT_EQ(paths.admit("\u00c9t\u00e9"), "\uf0c3\uf089t\u00e9");
    EXPECT_EQ(paths.admit("stra\u00dfe"), "stra\u00dfe");
    EXPECT_EQ(paths.admit("STRASSE"), "\uf053TRASSE");
}

// Found by fuzzing: a name that itself holds a mapped character could take the name a case twin maps to, and
// two files would have shared one catalogue path.
TEST(CataloguePaths, AMappedTwinNeverTakesTheNameOfAnotherPath) {
    CataloguePaths paths;
    EXPECT_EQ(paths.admit("c"), "c");
    EXPECT_EQ(paths.admit("\uf043"), "\uf043");
    EXPECT_THROW(paths.admit("C"), ValueError);
    EXPECT_EQ(paths.admit("d"), "d");  // what was refused left nothing behind
}

TEST(CataloguePaths, RefusesWhatTheRulesRefuseAndRecordsNothingOfIt) {
    CataloguePaths paths;
    EXPECT_THROW(paths.admit("bad/con.txt"), ValueError);
    EXPECT_THROW(paths.admit("a:b"), ValueError);
    EXPECT_EQ(paths.admit("BAD/x"), "BAD/x");
}

}  // namespace
}  // namespace halvane
