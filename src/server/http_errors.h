// Failures that a request handler turns into an HTTP answer: a status and a JSON "detail" that is either a
// sentence or, for malformed input (422), a list of {"loc", "msg", "type"} objects naming each bad field.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace halvane::server {

class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& detail) : std::runtime_error(detail), status(status), detail(detail) {}
    HttpError(int status, ordered_json detail, const std::string& summary)
        : std::runtime_error(summary), status(status), detail(std::move(detail)) {}

    int status;
    ordered_json detail;
};

// The same answer whether the object does not exist or belongs to another account.
[[noreturn]] void throw_not_found(const std::string& what);

// Collects field errors and raises them together as one 422 answer.
class Validation {
public:
    void add(ordered_json loc, const std::string& message);
    bool empty() const { return _errors.empty(); }
    // Throws the 422 answer when any error was added.
    void check() const;

private:
    std::vector<ordered_json> _errors;
};

// One 422 answer for a single field.
[[noreturn]] void throw_invalid(ordered_json loc, const std::string& message);

// Follows the nesting of arrays and objects through JSON text given in pieces (strings skipped), so that
// text nested deeper than a limit is refused before any parser sees it.
class JsonNesting {
public:
    void feed(std::string_view text);
    size_t deepest() const { return _deepest; }

private:
    size_t _depth = 0;
    size_t _deepest = 0;
    bool _in_string = false;
    bool _escaped = false;
};

// Parses a request body that must be one JSON object (422 when it is not, or nests deeper than
// MAX_JSON_DEPTH).
ordered_json json_object_body(std::string_view body);

// Optional typed members of a JSON object; a wrong type, a missing required member or a value out of range
// is added to `errors` under the location ["body", key] and gives nullopt.
std::optional<std::string> text_member(const ordered_json& object, const char* key, Validation& errors, bool required,
                                       size_t max_code_points, bool allow_empty = false);
std::optional<std::int64_t> integer_member(const ordered_json& object, const char* key, Validation& errors,
                                           bool required, std::int64_t minimum, std::int64_t maximum);
std::optional<bool> boolean_member(const ordered_json& object, const char* key, Validation& errors, bool required);

// 64 lower-case hexadecimal characters: a content id or a SHA-256 digest as text.
bool is_hex_digest(std::string_view text);

// Why `path` is not a usable relative path of a backed-up file ("/"-separated, no empty, "." or ".." parts,
// no backslash or control characters); nullopt when it is fine.
std::optional<std::string> relative_path_problem(std::string_view path);

// A folder prefix: empty, or a usable relative path followed by "/".
bool is_folder_prefix(std::string_view prefix);

// The identifier in a request path; a 422 answer unless it is a canonical UUID.
const std::string& require_uuid(const std::string& text, const char* name);

}  // namespace halvane::server
