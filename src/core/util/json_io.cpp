/*
 * Turns JSON values into text in two layouts, parses text without throwing, and reads whole files
 * into memory. Both layouts escape everything beyond ASCII and replace invalid UTF-8, so bad bytes
 * in a string do not make a dump throw. The one-line layout is built recursively, with keys and
 * leaves going through the same scalar dump.
 */
#include "core/util/json_io.h"

#include <cerrno>
#include <cstdio>

#include "core/util/errors.h"

namespace halvane {
namespace {

std::string scalar(const ordered_json& value) {
    return value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

void write_line(const ordered_json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += scalar(ordered_json(key));
            out += ": ";
            write_line(item, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            write_line(item, out);
        }
        out += ']';
    } else {
        out += scalar(value);
    }
}

}  // namespace

std::string dump_indented(const ordered_json& value) {
    return value.dump(2, ' ', true, ordered_json::error_handler_t::replace);
}

// Adds a space after each comma and colon, so {"a":[1,2]} comes out as {"a": [1, 2]}.
std::string dump_line(const ordered_json& value) {
    std::string out;
    write_line(value, out);
    return out;
}

std::optional<ordered_json> parse_json(std::string_view text) {
    // With exceptions switched off, malformed text gives a discarded value, which becomes nullopt;
    // the text "null" still parses to a real null value.
    ordered_json parsed = ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string read_text_file(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    if (!file) throw_errno(path);
    std::string text;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    // Copied before fclose, which may overwrite errno.
    const int error = errno;
    std::fclose(file);
    if (failed) throw OsError::from_errno(error ? error : EIO, path);
    return text;
}

}  // namespace halvane
