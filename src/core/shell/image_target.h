// The image target rule: the operating system's image tool (wbadmin) accepts only a drive root or a network
// share as its target, so a set's image target is checked and normalised here, where set records are made.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

// Returns the target as the image tool wants it: a drive root as upper-case letter and colon ("E:"), or a
// share "\\server\share[\folder...]" with "\" separators and no trailing one. Throws ValueError otherwise.
std::string validate_image_target(std::string_view target);

}  // namespace halvane
