// The gate every catalogue path passes before the client touches the file system with it. A name taken from
// a manifest or a listing must reach exactly the file it names on Windows: no drive or share prefix, no
// parent references, no names Windows silently alters, no device names, no streams, no detour through links.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace halvane {

inline constexpr const char* INVALID_BACKUP_PATH = "Invalid backup path";
inline constexpr const char* UNSAFE_PATH_PREFIX = "Unsafe Windows backup path: ";
inline constexpr const char* LINK_IN_DESTINATION = "Backup destination contains a link or junction: ";
inline constexpr const char* PATH_ESCAPES = "Backup path escapes the selected destination";

// The "/"-separated components of a catalogue relative path. Throws ValueError with "Invalid backup path"
// for a value that is not text or not well-formed UTF-8, is empty or holds a backslash, and with "Unsafe Windows backup
// path: <value>" for every name Windows would read differently. Nothing is touched on disk.
std::vector<std::string> relative_parts(std::string_view value);
std::vector<std::string> relative_parts_json(const ordered_json& value);

// `root` made absolute (links not resolved) and joined with the components of `relative`. Throws ValueError
// when the text is refused, when the joined path or any of its ancestors up to the volume root is a link or
// junction, or when the fully resolved result does not lie strictly inside the resolved root. Callers also
// use it purely as a test; it never creates, changes or deletes anything.
std::filesystem::path safe_output(const std::filesystem::path& root, std::string_view relative);
std::filesystem::path safe_output_json(const std::filesystem::path& root, const ordered_json& relative);

// The same checks for a value read from a record, which may be of any type. Only an ordered_json argument
// picks these, so plain text never converts into a JSON value on the way.
template <class T>
requires std::same_as<T, ordered_json> std::vector<std::string> relative_parts(const T& value) {
    return relative_parts_json(value);
}
template <class T>
requires std::same_as<T, ordered_json> std::filesystem::path safe_output(const std::filesystem::path& root,
                                                                         const T& relative) {
    return safe_output_json(root, relative);
}

}  // namespace halvane
