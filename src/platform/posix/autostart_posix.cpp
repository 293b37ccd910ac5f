// Start with the session through an XDG autostart entry (~/.config/autostart/<name>.desktop).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/platform.h"
#include "util/errors.h"
#include "util/json_io.h"
#include "util/tempfiles.h"

namespace halvane::platform {
namespace {

// Writes, removes and reads back one autostart entry, whose path is worked out afresh from its
// name on each call, so writer and reader meet at the same file only while XDG_CONFIG_HOME and
// HOME stay unchanged. The command is escaped twice, first argument by argument and then as a
// whole string, and a finished temporary file is renamed over the entry. Reading returns the
// stored Exec text with both layers of escaping still in it.
std::filesystem::path autostart_file(const std::string& name) {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : ".") / ".config";
    }
    return base / "autostart" / (name + ".desktop");
}

// One argument of an Exec line: double-quoted when it holds a reserved character (the executable always is),
// with the characters that stay special inside quotes escaped.
std::string exec_argument(const std::string& argument, bool always_quote) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument has to be quoted too, or it would vanish between two blanks.
    const bool quote = always_quote || argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    if (!quote) return argument;
    std::string out = "\"";
    for (const char c : argument) {
        // For example a$b becomes "a\$b" here, and exec_line then doubles the backslash, so the
        // file holds "a\\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The Exec value as a desktop-entry string: backslashes and line breaks escaped, "%" doubled so that no
// field code is expanded.
std::string exec_line(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::string command = exec_argument(executable.string(), true);
    for (const std::string& argument : arguments) command += " " + exec_argument(argument, false);
    std::string out;
    // This pass must run over the joined command, after the quoting, so that the backslashes added
    // there are doubled as well. An argument 50% ends up as 50%%.
    for (const char c : command) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

}  // namespace

void set_autostart(const std::string& name, const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments, bool enabled) {
    const auto file = autostart_file(name);
    std::error_code error;
    if (!enabled) {
        // remove also returns false without an error when there was nothing to delete, so the
        // error code decides.
        if (!std::filesystem::remove(file, error) && error && error != std::errc::no_such_file_or_directory)
            throw OsError::from_errno(error.value(), file);
        return;
    }
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) throw OsError::from_errno(error.value(), file.parent_path());
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=Halvane Backup\nExec=" + exec_line(executable, arguments) +
        "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    std::filesystem::path temp;
    // Created in the entry's own folder, so that the rename stays within one file system and
    // replaces an old entry in one step.
    std::FILE* out = create_unique_file(file.parent_path(), "." + name + "-", ".tmp", temp);
    TempPathGuard guard(temp);
    const bool written = std::fwrite(entry.data(), 1, entry.size(), out) == entry.size();
    // Kept before fclose, which may overwrite errno. fclose stands first in the next condition so
    // that the stream is closed after a failed write too.
    const int write_error = errno;
    if (std::fclose(out) != 0 || !written) throw OsError::from_errno(written ? errno : write_error, temp);
    std::filesystem::rename(temp, file, error);
    if (error) throw OsError::from_errno(error.value(), temp, file);
}

std::optional<std::string> autostart_command(const std::string& name) {
    const auto file = autostart_file(name);
    std::string text;
    try {
        text = read_text_file(file);
    } catch (const OsError&) {
        // An entry that cannot be read counts as absent.
        return std::nullopt;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line break ends with the text; pos then passes the size and the
        // loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // Matches at the start of a line only, and the first match wins; 5 is the length of
        // "Exec=".
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace halvane::platform
