// Catalogue path checks: the text rules first, then the links on the way to the root, then the resolved
// containment, so that a link created between two checks still cannot carry a write outside the root.
#include "core/paths/paths.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"

namespace halvane {
namespace {

constexpr std::string_view FORBIDDEN_CHARACTERS = "<>:\"|?*";

// Compared after case folding; the superscript digits are written as UTF-8.
constexpr std::array<std::string_view, 30> RESERVED_NAMES{
    "con",  "prn",  "aux",  "nul",  "conin$",    "conout$",   "com1",      "com2",      "com3",      "com4",
    "com5", "com6", "com7", "com8", "com9",      "lpt1",      "lpt2",      "lpt3",      "lpt4",      "lpt5",
    "lpt6", "lpt7", "lpt8", "lpt9", "com\u00b9", "com\u00b2", "com\u00b3", "lpt\u00b9", "lpt\u00b2", "lpt\u00b3",
};

bool is_reserved_device(std::string_view component) {
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string folded = casefold(stem);
    return std::find(RESERVED_NAMES.begin(), RESERVED_NAMES.end(), folded) != RESERVED_NAMES.end();
}

bool unsafe_component(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return true;
    if (component.back() == ' ' || component.back() == '.') return true;
    for (const char c : component) {
        if (static_cast<unsigned char>(c) < 32 || FORBIDDEN_CHARACTERS.find(c) != std::string_view::npos) return true;
    }
    return is_reserved_device(component);
}

// Whether `value` is well-formed UTF-8: a catalogue is JSON text, so any other byte would be read back as
// U+FFFD, and two distinct names could come back as one.
bool well_formed_utf8(std::string_view value) {
    return utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(value.data()),
                              static_cast<utf8proc_ssize_t>(value.size()), nullptr, 0, UTF8PROC_STABLE) >= 0;
}

// The second character counted in code points, as a Windows drive designation "C:" would have it.
bool second_character_is_colon(std::string_view value) {
    size_t index = 1;
    if (!value.empty()) {
        const auto lead = static_cast<unsigned char>(value[0]);
        index = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return value.size() > index && value[index] == ':';
}

// The same place without a trailing separator, so that ancestors compare by their names.
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
    while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

void refuse_links(const std::filesystem::path& joined) {
    if (platform::known_free_of_links(joined)) return;
    std::filesystem::path node = joined;
    while (true) {
        if (platform::is_link_or_junction(node)) throw ValueError(std::string(LINK_IN_DESTINATION) + utf8_text(node));
        if (!node.has_relative_path()) return;
        node = node.parent_path();
    }
}

bool strictly_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::filesystem::path ancestor = path;
    while (ancestor.has_relative_path()) {
        ancestor = ancestor.parent_path();
        if (platform::same_path(ancestor, root)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> relative_parts(std::string_view value) {
    if (value.empty() || value.find('\\') != std::string_view::npos || !well_formed_utf8(value))
        throw ValueError(INVALID_BACKUP_PATH);
    std::vector<std::string> parts = split(value, '/');
    const bool unsafe =
        second_character_is_colon(value) || value.starts_with("//") || value.starts_with("/") ||
        std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return unsafe_component(p); });
    if (unsafe) throw ValueError(std::string(UNSAFE_PATH_PREFIX) + std::string(value));
    return parts;
}

std::vector<std::string> relative_parts_json(const ordered_json& value) {
    if (!value.is_string()) throw ValueError(INVALID_BACKUP_PATH);
    return relative_parts(value.get_ref<const std::string&>());
}

std::filesystem::path safe_output(const std::filesystem::path& root, std::string_view relative) {
    const std::filesystem::path absolute_root = platform::absolute_path(root);
    std::filesystem::path joined = absolute_root;
    // The catalogue holds names Windows can hold; on this system each is the name the platform maps it to.
    for (const std::string& part : relative_parts(relative)) joined /= platform::native_name(part);

    refuse_links(joined);

    // No component of the joined path or of its ancestors is a link or junction (refuse_links), so resolving
    // it can only fold "." and ".." of the root: the lexical normal form is the resolved path, without the
    // dozens of status and link reads per call that a full resolution costs on every file of a run.
    const auto resolved_root = without_trailing_separator(platform::normal_path(absolute_root));
    const auto resolved_path = without_trailing_separator(platform::normal_path(joined));
    if (!strictly_inside(resolved_root, resolved_path)) throw ValueError(PATH_ESCAPES);
    return joined;
}

std::filesystem::path safe_output_json(const std::filesystem::path& root, const ordered_json& relative) {
    if (!relative.is_string()) throw ValueError(INVALID_BACKUP_PATH);
    return safe_output(root, relative.get_ref<const std::string&>());
}

}  // namespace halvane
