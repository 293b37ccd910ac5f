// Error answers and the validation of request input shared by every route.
#include "server/http_errors.h"

#include <algorithm>

#include "server/service.h"
#include "util/ids.h"
#include "util/text.h"

namespace halvane::server {

void throw_not_found(const std::string& what) { throw HttpError(404, what + " was not found."); }

// `loc` is the path to the bad value, for example ["body", "email"]. Errors keep the order in
// which they were added, and check() takes its summary from the first.
void Validation::add(ordered_json loc, const std::string& message) {
    ordered_json error = ordered_json::object();
    error["loc"] = std::move(loc);
    error["msg"] = message;
    error["type"] = "value_error";
    _errors.push_back(std::move(error));
}

// Returns normally when nothing was added, so a handler can call it unconditionally after reading
// its fields. The answer carries the whole list, while the exception text is only the first
// message.
void Validation::check() const {
    if (_errors.empty()) return;
    ordered_json detail = ordered_json::array();
    for (const auto& error : _errors) detail.push_back(error);
    throw HttpError(422, detail, _errors.front()["msg"].get<std::string>());
}

// Goes through Validation so that a single error has the same list form as several.
void throw_invalid(ordered_json loc, const std::string& message) {
    Validation errors;
    errors.add(std::move(loc), message);
    errors.check();
    throw HttpError(422, message);  // not reached
}

// All state lives in members, so a string or an escape cut off at the end of one piece continues
// correctly in the next. Brackets inside strings do not count.
void JsonNesting::feed(std::string_view text) {
    for (const char c : text) {
        if (_in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string, while the quote after an escaped backslash does.
            if (_escaped)
                _escaped = false;
            else if (c == '\\')
                _escaped = true;
            else if (c == '"')
                _in_string = false;
        } else if (c == '"') {
            _in_string = true;
        } else if (c == '[' || c == '{') {
            // The depth is raised before it is compared: [{"a":[]}] reaches 1, 2 and 3, so the
            // deepest level is 3.
            _deepest = std::max(_deepest, ++_depth);
        } else if ((c == ']' || c == '}') && _depth) {
            // _depth is unsigned, so without the test above a stray closing bracket would wrap it
            // to a huge value. Whether bracket kinds match is left to the parser.
            --_depth;
        }
    }
}

ordered_json json_object_body(std::string_view body) {
    JsonNesting nesting;
    nesting.feed(body);
    // The message below spells the limit out, so it has to change together with MAX_JSON_DEPTH.
    if (nesting.deepest() > MAX_JSON_DEPTH)
        throw_invalid(ordered_json::array({"body"}), "The request body is nested more than 512 levels deep.");
    auto parsed = parse_json(body);
    if (!parsed) throw_invalid(ordered_json::array({"body"}), "The request body is not valid JSON.");
    if (!parsed->is_object()) throw_invalid(ordered_json::array({"body"}), "The request body must be a JSON object.");
    return std::move(*parsed);
}

namespace {

// Treats an explicit null like a missing member, so {"name": null} fails as "Field required" when
// required and is silently absent otherwise. The pointer is valid only as long as `object` is
// unchanged.
const ordered_json* member(const ordered_json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace

// nullopt means either an absent optional member or a rejected one; only `errors` tells them
// apart, so callers check it before using the result.
std::optional<std::string> text_member(const ordered_json& object, const char* key, Validation& errors, bool required,
                                       size_t max_code_points, bool allow_empty) {
    const ordered_json* value = member(object, key);
    if (!value) {
        if (required) errors.add(ordered_json::array({"body", key}), "Field required");
        return std::nullopt;
    }
    if (!value->is_string()) {
        errors.add(ordered_json::array({"body", key}), "Must be text");
        return std::nullopt;
    }
    std::string text = value->get<std::string>();
    // Trimming serves only this test; accepted text is returned with its outer spaces.
    if (!allow_empty && trim(text).empty()) {
        errors.add(ordered_json::array({"body", key}), "Must not be empty");
        return std::nullopt;
    }
    // The limit counts characters, not bytes: "é" takes two bytes in UTF-8 but counts once.
    if (code_points(text) > max_code_points) {
        errors.add(ordered_json::array({"body", key}),
                   "Must be at most " + std::to_string(max_code_points) + " characters");
        return std::nullopt;
    }
    return text;
}

std::optional<std::int64_t> integer_member(const ordered_json& object, const char* key, Validation& errors,
                                           bool required, std::int64_t minimum, std::int64_t maximum) {
    const ordered_json* value = member(object, key);
    if (!value) {
        if (required) errors.add(ordered_json::array({"body", key}), "Field required");
        return std::nullopt;
    }
    // A number written as 5.0 is stored as floating point and is refused too.
    if (!value->is_number_integer()) {
        errors.add(ordered_json::array({"body", key}), "Must be a whole number");
        return std::nullopt;
    }
    const bool is_unsigned = value->is_number_unsigned();
    // Compared as unsigned before the conversion below, because a value above the signed 64-bit
    // range would wrap: 18446744073709551615 would turn into -1 and could pass a range that allows
    // it.
    if (is_unsigned && value->get<std::uint64_t>() > static_cast<std::uint64_t>(maximum)) {
        errors.add(ordered_json::array({"body", key}), "Must be at most " + std::to_string(maximum));
        return std::nullopt;
    }
    const auto number = value->get<std::int64_t>();
    if (number < minimum || number > maximum) {
        errors.add(ordered_json::array({"body", key}),
                   "Must be between " + std::to_string(minimum) + " and " + std::to_string(maximum));
        return std::nullopt;
    }
    return number;
}

std::optional<bool> boolean_member(const ordered_json& object, const char* key, Validation& errors, bool required) {
    const ordered_json* value = member(object, key);
    if (!value) {
        if (required) errors.add(ordered_json::array({"body", key}), "Field required");
        return std::nullopt;
    }
    // There is no conversion: 0, 1 and "true" are refused.
    if (!value->is_boolean()) {
        errors.add(ordered_json::array({"body", key}), "Must be true or false");
        return std::nullopt;
    }
    return value->get<bool>();
}

// Upper-case digits are refused, so a digest has a single spelling and can be compared as text.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> relative_path_problem(std::string_view path) {
    if (path.empty()) return "The path is empty.";
    if (path.size() > 4096) return "The path is longer than 4096 bytes.";
    if (path.front() == '/') return "The path must be relative.";
    // unsigned char keeps the bytes of non-ASCII UTF-8 characters at 0x80 or above; as signed
    // values they would be negative and be taken for control characters.
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return "The path contains a control character.";
        if (c == '\\') return "The path contains a backslash.";
    }
    for (const auto& part : split(path, '/')) {
        if (part.empty()) return "The path has an empty component.";
        // Only whole components are matched, so names such as ".config" or "a..b" stay allowed
        // while a path cannot climb out of its folder.
        if (part == "." || part == "..") return "The path has a \".\" or \"..\" component.";
    }
    return std::nullopt;
}

bool is_folder_prefix(std::string_view prefix) {
    if (prefix.empty()) return true;
    if (prefix.back() != '/') return false;
    // The final slash is removed before the path check: "docs/" is tested as "docs", and "/" alone
    // becomes empty and is refused.
    return !relative_path_problem(prefix.substr(0, prefix.size() - 1));
}

// Returns its own argument so that the check can be used inline; the reference lives only as long
// as the caller's string.
const std::string& require_uuid(const std::string& text, const char* name) {
    if (!is_canonical_uuid(text)) throw_invalid(ordered_json::array({"path", name}), "Must be a valid identifier");
    return text;
}

}  // namespace halvane::server
