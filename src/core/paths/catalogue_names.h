// The path step of a run: every path a run is about to catalogue passes the rules its restore applies, and of
// two names that differ only in letter case the later one is stored under a distinct name, so that a committed
// point can always be browsed and restored, on Windows too.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace halvane {

// The catalogue form of one character for a name that must be told apart from its case twin: each of its UTF-8
// bytes as U+F000 plus the byte, which the platform's name mapping turns back into the character on restore.
std::string private_character(std::string_view utf8_character);

class CataloguePaths {
public:
    // The catalogue path for `relative` ("/"-separated names already in catalogue form): the same text, except
    // that a name whose case-folded path equals one admitted before in this run (a case twin) has its first
    // letter that differs mapped by private_character. A folder keeps its catalogue name for every path below
    // it. Throws the path rules' ValueError for a path that cannot be catalogued; nothing is recorded then.
    std::string admit(std::string_view relative);

private:
    std::unordered_map<std::string, std::string> _admitted;  // given path (and each ancestor) -> catalogue path
    std::unordered_map<std::string, std::string> _spelling;  // case-folded catalogue path -> catalogue path
};

}  // namespace halvane
