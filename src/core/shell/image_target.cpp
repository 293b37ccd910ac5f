/*
 * Brings a target typed in varying spellings to one form and then tests it as a drive root or a
 * network share, throwing when it is neither. The tests look at the text alone, so an accepted
 * share need not exist or be reachable.
 */
#include "core/shell/image_target.h"

#include "util/errors.h"
#include "util/text.h"

namespace halvane {
namespace {

const char* const TARGET_MESSAGE =
    "For a Windows image, choose a drive root such as E:\\ or a network share such as \\\\NAS\\Backups. "
    "Ordinary local folders (for example E:\\Backups) are not accepted by Windows imaging.";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One server, share or folder name of a UNC path.
bool is_share_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
        // The cast keeps UTF-8 bytes above 127 from counting as negative, and so as control
        // characters, where char is signed.
        if (static_cast<unsigned char>(c) < 32) return false;
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

std::string validate_image_target(std::string_view target) {
    std::string text = trim(target);
    // Slashes are unified before trailing ones are stripped, so "e:/" becomes "e:\", then "e:",
    // and is returned as "E:".
    for (char& c : text)
        if (c == '/') c = '\\';
    while (!text.empty() && text.back() == '\\') text.pop_back();

    if (text.size() == 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        if (text[0] >= 'a') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        return text;
    }
    // "\\?\" and "\\.\" are device paths, not shares.
    if (text.rfind("\\\\", 0) == 0 && text.rfind("\\\\?", 0) != 0 && text.rfind("\\\\.", 0) != 0) {
        // Server and share are both required: "\\NAS\Backups" gives two parts and passes, while
        // "\\NAS" gives one and is refused.
        const auto parts = split(std::string_view(text).substr(2), '\\');
        bool valid = parts.size() >= 2;
        for (const auto& part : parts) valid = valid && is_share_part(part);
        if (valid) return text;
    }
    throw ValueError(TARGET_MESSAGE);
}

}  // namespace halvane
