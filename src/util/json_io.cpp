// The two written JSON forms, produced by one writer of our own. nlohmann's dump is used for strings and
// integers only: for reals it switches to exponent form from 1e15 on ("1e+15"), while the common shortest form
// (the one Python's json module writes as well) stays positional below 1e16 ("1000000000000000.0").
#include "util/json_io.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "util/errors.h"
#include "util/file_open.h"

namespace halvane {
namespace {

// Shortest text that reads back as the same double: positional for decimal exponents -4 .. 15, exponent form
// ("1e+16", "2.5e-07") outside, and always a ".0" when the positional form has no fraction.
void write_real(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";  // JSON has no spelling for these
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    // "-d.ddde+XX": split into sign, significant digits and the exponent.
    size_t pos = 0;
    if (text[pos] == '-') {
        out += '-';
        ++pos;
    }
    const size_t e = text.find('e', pos);
    std::string digits;
    for (size_t i = pos; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += tail;
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<size_t>(point - count), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
}

void write_scalar(const ordered_json& value, std::string& out) {
    if (value.is_number_float())
        write_real(value.get<double>(), out);
    else
        out += value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

void write_newline(int indent, int depth, std::string& out) {
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
}

// indent < 0: one line with ", " between items; otherwise one item per line with "," at the end of a line.
void write_value(const ordered_json& value, int indent, int depth, std::string& out) {
    const bool object = value.is_object();
    if (!object && !value.is_array()) {
        write_scalar(value, out);
        return;
    }
    if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) write_newline(indent, depth + 1, out);
        if (object) {
            write_scalar(ordered_json(it.key()), out);
            out += ": ";
        }
        write_value(*it, indent, depth + 1, out);
    }
    if (indent >= 0) write_newline(indent, depth, out);
    out += object ? '}' : ']';
}

}  // namespace

std::string dump_indented(const ordered_json& value) {
    std::string out;
    write_value(value, 2, 0, out);
    return out;
}

std::string dump_line(const ordered_json& value) {
    std::string out;
    write_value(value, -1, 0, out);
    return out;
}

std::optional<ordered_json> parse_json(std::string_view text) {
    ordered_json parsed = ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string read_text_file(const std::filesystem::path& path) {
    std::FILE* file = open_file(path, "rb");
    if (!file) throw_errno(path);
    std::string text;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) throw OsError::from_errno(error ? error : EIO, path);
    return text;
}

std::string text_member(const ordered_json& record, std::string_view key) {
    if (!record.is_object()) return {};
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace halvane
