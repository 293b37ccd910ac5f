// JSON in the two written forms the client uses: the indented configuration form and the one-line
// catalogue form. Both write every non-ASCII character as a \u escape, so the files are plain ASCII.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

using ordered_json = nlohmann::ordered_json;

// Two-space indentation, "," and ": " separators, keys in document order, no trailing newline.
std::string dump_indented(const ordered_json& value);

// One line with ", " between items and ": " after keys.
std::string dump_line(const ordered_json& value);

// Parses text; nullopt when it is not valid JSON.
std::optional<ordered_json> parse_json(std::string_view text);
// Whether no array or object in `text` lies more than `limit` levels deep (brackets inside strings do not
// count); a scan without parsing, for text from outside before it is parsed.
bool json_depth_within(std::string_view text, std::size_t limit);

// Reads a whole file as text; throws OsError when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// The text member `key` of an object, or "" when the value is no object, the key is absent or its value is not
// a text. Records of older clients and answers of the service are read through it.
std::string text_member(const ordered_json& record, std::string_view key);

}  // namespace halvane
