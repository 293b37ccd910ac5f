// Rendering of operating-system errors in the bracketed form that stored messages rely on.
#include "util/errors.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/text.h"

namespace halvane {
namespace {

// The name goes in unchanged between the quotes: it's comes out as "it's", while a name holding
// both kinds of quote gets single ones.
std::string quoted(const std::string& name) {
    // Single quotes, or double quotes for a name that holds a single quote and no double quote.
    const bool use_double = name.find('\'') != std::string::npos && name.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    return std::string(1, quote) + name + quote;
}

// Builds the one text form both kinds of error share, such as "[Errno 2] No such file or
// directory: 'a' -> 'b'". A second name counts only when there is a first.
std::string render(const std::string& code, const std::string& text, const std::optional<std::string>& filename,
                   const std::optional<std::string>& filename2) {
    std::string out = "[" + code + "] " + text;
    if (filename) {
        out += ": " + quoted(*filename);
        if (filename2) out += " -> " + quoted(*filename2);
    }
    return out;
}

std::string errno_text(int value) {
    // The C library's own text for the number ("Permission denied"), thread-safe and portable.
    return std::generic_category().message(value);
}

}  // namespace

OsError::OsError(std::string rendered, int errno_value, std::optional<int> winerror, std::string strerror_text,
                 std::optional<std::string> filename, std::optional<std::string> filename2)
    : std::runtime_error(rendered),
      errno_value(errno_value),
      winerror(winerror),
      strerror_text(std::move(strerror_text)),
      filename(std::move(filename)),
      filename2(std::move(filename2)) {}

// The text and names are passed on as copies, not moved: render reads them in the same argument
// list, whose evaluation order is unspecified, so a move could empty them first.
OsError::OsError(int errno_value, std::string strerror_text, std::optional<std::string> filename,
                 std::optional<std::string> filename2)
    : OsError(render("Errno " + std::to_string(errno_value), strerror_text, filename, filename2), errno_value,
              std::nullopt, strerror_text, filename, filename2) {}

OsError OsError::windows(int winerror, std::string text, std::optional<std::string> filename,
                         std::optional<std::string> filename2) {
    // The C-library number stays 0 here, so the code is found only in `winerror`.
    return OsError(render("WinError " + std::to_string(winerror), text, filename, filename2), 0, winerror, text,
                   filename, filename2);
}

OsError OsError::from_errno(int errno_value, const std::optional<std::filesystem::path>& path) {
    std::optional<std::string> name;
    if (path) name = utf8_text(*path);
    return OsError(errno_value, errno_text(errno_value), name);
}

OsError OsError::from_errno(int errno_value, const std::filesystem::path& path, const std::filesystem::path& path2) {
    return OsError(errno_value, errno_text(errno_value), utf8_text(path), utf8_text(path2));
}

OsError os_error(const std::error_code& error, const std::filesystem::path& path,
                 const std::optional<std::filesystem::path>& path2) {
    // Maps a platform code to its portable counterpart where the category knows one.
    const auto condition = error.default_error_condition();
    std::optional<std::string> second;
    if (path2) second = utf8_text(*path2);
    const bool system = error.category() == std::system_category();
    // A system code that differs from its portable number is a Windows one: 32 maps to 13 there,
    // so it is kept as "[WinError 32]". On POSIX, 13 maps to 13 and goes on to the errno form
    // below.
    if (system && (condition.category() != std::generic_category() || condition.value() != error.value()))
        return OsError::windows(error.value(), error.message(), utf8_text(path), second);
    if (condition.category() == std::generic_category())
        return OsError(condition.value(), errno_text(condition.value()), utf8_text(path), second);
    // No C-library number fits, so the category's own message is used under number 0.
    return OsError(0, error.message(), utf8_text(path), second);
}

void throw_errno() { throw OsError::from_errno(errno); }

void throw_errno(const std::filesystem::path& path) {
    // Saved first, because the call below copies the path into an optional, and that allocation
    // could change errno.
    const int error = errno;
    throw OsError::from_errno(error, path);
}

}  // namespace halvane
