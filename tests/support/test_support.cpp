#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/capture/retries.h"
#include "util/ids.h"

namespace halvane::testing {
namespace {

// The C library's environment, which getenv reads; Windows has no setenv.
void set_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_variable(const std::string& name) {
#ifdef _WIN32
    // An empty value removes the variable there.
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

// Failure messages embed paths, and the retry classification reads words anywhere in a message: a random
// name holding "503" (about one in fifty uuids) would make a test's unreadable file look transient.
bool holds_a_classified_word(const std::string& name) {
    const auto in_name = [&name](std::string_view word) { return name.find(word) != std::string::npos; };
    return std::any_of(TRANSIENT_WORDS.begin(), TRANSIENT_WORDS.end(), in_name) ||
           std::any_of(BLOCKED_WORDS.begin(), BLOCKED_WORDS.end(), in_name);
}

}  // namespace

std::string temp_folder_name() {
    for (;;) {
        std::string name = "halvane-test-" + uuid4();
        if (!holds_a_classified_word(name)) return name;
    }
}

TempDir::TempDir() {
    _path = std::filesystem::temp_directory_path() / temp_folder_name();
    std::filesystem::create_directories(_path);
}

// Errors go into an ignored code because a destructor must not throw. Each folder gets its
// permissions before the iterator steps on, since that step is what enters it.
TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Changing permissions follows links, so a link is skipped to leave a folder outside the
        // tree untouched.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(_path, ignored);
}

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value) : _name(std::move(name)) {
    // The value is copied before the change, as the pointer from getenv may not survive it. An
    // unset variable leaves _old empty, which differs from a variable set to "".
    if (const char* old = std::getenv(_name.c_str())) _old = old;
    if (value)
        set_variable(_name, *value);
    else
        unset_variable(_name);
}

EnvGuard::~EnvGuard() {
    if (_old)
        set_variable(_name, *_old);
    else
        unset_variable(_name);
}

// The C library may keep using the former zone until tzset reads TZ again, so both the change and
// its undoing call it.
TimeZone::TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) _old = old;
    set_variable("TZ", zone);
    ::tzset();
}

TimeZone::~TimeZone() {
    if (_old)
        set_variable("TZ", *_old);
    else
        unset_variable("TZ");
    ::tzset();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    // Binary mode keeps line endings as given, so content reads back byte for byte on Windows too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << content;
}

void put_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
}

// Folders are listed on their own so that empty ones count in a comparison; keys use forward
// slashes on each platform.
Tree read_tree(const std::filesystem::path& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
        if (entry.is_directory())
            tree.folders.insert(relative);
        else
            tree.files[relative] = read_file(entry.path());
    }
    return tree;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::filesystem::path test_program(const std::string& name) {
    const char* dir = std::getenv("HALVANE_TEST_BIN_DIR");
    if (!dir) throw std::runtime_error("HALVANE_TEST_BIN_DIR is not set; run the tests through ctest");
    return std::filesystem::path(dir) / name;
}

}  // namespace halvane::testing
