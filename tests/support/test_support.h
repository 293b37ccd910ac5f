// Fixtures shared by the tests: a real temporary folder, environment variables set for one test, and
// child processes started for real.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvane::testing {

// A fresh name "halvane-test-<uuid>" that holds none of the words the retry classification looks for, so a
// failure message that embeds a test's path is classified by its cause alone.
std::string temp_folder_name();

// A fresh folder under the system's temporary folder, removed with its content afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value afterwards.
class EnvGuard {
public:
    EnvGuard(std::string name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// Puts the process into a time zone (such as "Europe/Berlin") and restores the previous one afterwards; the
// C library reads TZ only on tzset.
class TimeZone {
public:
    explicit TimeZone(const char* zone);
    ~TimeZone();
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> _old;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// write_file after creating the missing parent folders.
void put_file(const std::filesystem::path& path, const std::string& content);

// The message of the exception of type E that `action` throws, or a note saying what happened instead.
template <class E>
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("<other error> ") + error.what();
    }
    return "<no error>";
}

// The files (relative path with "/" to content) and folders of a tree, for comparing two trees whole.
struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    bool operator==(const Tree&) const = default;
};
Tree read_tree(const std::filesystem::path& root);

// Folder of the test programs built beside the tests (tests/programs).
std::filesystem::path test_program(const std::string& name);

}  // namespace halvane::testing
