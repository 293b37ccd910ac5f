#include "core/engine/firebird.h"

#include <memory>
#include <thread>
#include <vector>

#include "core/shell/backup_set.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane {
namespace {

const char* const NOT_AT_PATH = "Firebird gbak.exe was not found at the configured path. Edit this backup set.";
const char* const NOT_INSTALLED =
    "Firebird gbak.exe is not installed or could not be found. Choose the gbak.exe matching your Firebird server in "
    "this backup set.";
const char* const NEEDS_PASSWORD =
    "Firebird export needs its database password. Edit the backup set and save it in Windows Credential Manager.";
const char* const BAD_HOST = "Enter a Firebird host such as localhost or server/3050 in the backup set.";
const char* const EXPORT_FAILED =
    "Firebird native export failed. Check the database user/password, backup privileges, host and matching gbak.exe. "
    "Other files can still be protected.";
// Used both when the temporary folder cannot be made and when the tool cannot be started or
// watched, which is why it names both causes.
const char* const COULD_NOT_RUN = "Firebird export could not run; check gbak.exe and free temporary disk space.";
const char* const EXPORT_DONE = "Firebird export complete. A database restore test is still recommended.";

// The host begins the tool's "host:path" argument, so a leading '-' could be read as an option.
// The NUL is appended as a counted character, because a plain C string would end at it.
// "server/3050" passes; "my server" does not.
bool valid_host(const std::string& host) {
    if (host.empty() || host.front() == '-') return false;
    return host.find_first_of(std::string("\r\n ", 3) + std::string(1, '\0')) == std::string::npos;
}

// Overwrites a secret before its memory is given back.
void wipe(std::string& text) {
    // Volatile keeps the compiler from dropping writes to memory that is not read again.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
}

// The client's environment with the tool's credentials in place of any it had.
std::vector<std::string> tool_environment(const std::string& user, const std::string& password) {
    std::vector<std::string> environment;
    for (auto& entry : platform::environment_entries()) {
        // Searching backwards from position 0 can match only at the start, so "MY_ISC_USER=x" is
        // kept.
        if (entry.rfind("ISC_USER=", 0) == 0 || entry.rfind("ISC_PASSWORD=", 0) == 0) continue;
        environment.push_back(std::move(entry));
    }
    environment.push_back("ISC_USER=" + user);
    environment.push_back("ISC_PASSWORD=" + password);
    return environment;
}

// A fresh private folder "halvane-firebird-*" in the system's temporary folder.
std::filesystem::path make_export_folder() {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error) throw SourceReadError(COULD_NOT_RUN);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto folder = base / ("halvane-firebird-" + uuid4());
        // False without an error means the name is already taken, so another is tried; an error
        // ends the attempts at once.
        if (std::filesystem::create_directory(folder, error)) {
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
            return folder;
        }
        if (error) break;
    }
    throw SourceReadError(COULD_NOT_RUN);
}

// Removes the export folder when the last holder lets go.
std::shared_ptr<void> folder_guard(const std::filesystem::path& folder) {
    // A shared_ptr built with a deleter runs it even for a null pointer, so this one carries
    // nothing but the cleanup.
    return std::shared_ptr<void>(nullptr, [folder](void*) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        if (error)
            log::warning("firebird",
                         "Could not remove the export folder " + utf8_text(folder) + ": " + error.message());
    });
}

// Restores the phase and its permissions as they were, whatever ends the export.
class PhaseRestore {
public:
    explicit PhaseRestore(OperationControl& control) : _control(control), _saved(control.view()) {}
    ~PhaseRestore() { _control.set_phase(_saved.phase, _saved.can_pause, _saved.can_cancel); }
    PhaseRestore(const PhaseRestore&) = delete;
    PhaseRestore& operator=(const PhaseRestore&) = delete;
    const OperationControl::PhaseView& saved() const { return _saved; }

private:
    OperationControl& _control;
    OperationControl::PhaseView _saved;
};

// The running tool: its output drained and discarded; on leaving, a tool that still runs (after a cancel) is
// asked to end, then killed, each with a bounded wait.
class RunningTool {
public:
    RunningTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment)
        : _child(tool, arguments, environment) {
        // With its input closed, the tool cannot sit waiting for an answer that nobody will type.
        _child.close_input();
        // Without a reader, a talkative tool would fill the output pipe and block, and its exit
        // would never be seen. The errors are caught inside because an exception leaving a thread
        // ends the process.
        _drain = std::thread([this] {
            try {
                _child.read_rest();
            } catch (const OsError& error) {
                log::warning("firebird", std::string("Could not read the export tool's output: ") + error.what());
            }
        });
    }
    ~RunningTool() {
        try {
            // A tool that has already ended is found here at once and gets no signal. One that
            // ignores the request to terminate costs up to 10 + 10 seconds before the join.
            if (!_child.wait_for(std::chrono::milliseconds(0))) {
                _child.terminate();
                if (!_child.wait_for(FIREBIRD_STOP_WAIT)) {
                    _child.kill();
                    _child.wait_for(FIREBIRD_STOP_WAIT);
                }
            }
        } catch (const OsError& error) {
            log::warning("firebird", std::string("Could not stop the export tool: ") + error.what());
        }
        // The output closes once the tool (and its process group) has gone.
        if (_drain.joinable()) _drain.join();
    }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;
    platform::ChildProcess& child() { return _child; }

private:
    platform::ChildProcess _child;
    std::thread _drain;
};

}  // namespace

std::filesystem::path find_gbak(const std::string& configured) {
    const std::string given = trim(configured);
    // A configured path that fails the test is an error and does not fall through to the search,
    // which might pick a gbak of another server version.
    if (!given.empty()) {
        const auto path = path_from_utf8(given);
        if (!platform::is_tool_file(path)) throw SourceReadError(NOT_AT_PATH);
        return path;
    }
    const std::string name = platform::tool_file_name("gbak");
    for (const auto& folder : platform::executable_search_path()) {
        const auto candidate = folder / name;
        if (platform::is_tool_file(candidate)) return candidate;
    }
    if (auto installed = platform::installed_firebird_tool()) return *installed;
    throw SourceReadError(NOT_INSTALLED);
}

BackupEngine::DatabaseExport export_database(const std::filesystem::path& source, const BackupSet& set,
                                             const std::optional<std::string>& password, OperationControl& control,
                                             const BackupEngine::Status& status) {
    const auto tool = find_gbak(set.firebird_gbak());
    if (!password) throw SourceReadError(NEEDS_PASSWORD);
    const std::string host = trim(set.firebird_host());
    if (!valid_host(host)) throw SourceReadError(BAD_HOST);

    std::vector<std::string> environment = tool_environment(set.firebird_user(), *password);
    struct Wiper {
        std::vector<std::string>& entries;
        ~Wiper() {
            for (auto& entry : entries)
                if (entry.rfind("ISC_PASSWORD=", 0) == 0) wipe(entry);
        }
    } wiper{environment};

    const auto folder = make_export_folder();
    auto guard = folder_guard(folder);
    const auto file = folder / "database.fbk";
    if (status) status("Creating database-native Firebird export: " + utf8_text(source.filename()) + "…");

    {
        PhaseRestore restore(control);
        control.checkpoint();
        control.set_phase(FIREBIRD_PHASE, false, restore.saved().can_cancel);
        std::optional<int> exit_code;
        try {
            RunningTool running(tool, {"-backup", host + ":" + utf8_text(source), utf8_text(file)}, environment);
            for (;;) {
                control.checkpoint();
                exit_code = running.child().wait_for(std::chrono::milliseconds(0));
                if (exit_code) break;
                control.wait_cancelled(FIREBIRD_POLL);
            }
            control.checkpoint();
        } catch (const OsError& error) {
            log::warning("firebird", std::string("The export tool could not run: ") + error.what());
            throw SourceReadError(COULD_NOT_RUN);
        }
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (*exit_code != 0 || error || size == 0) throw SourceReadError(EXPORT_FAILED);
        if (status) status(EXPORT_DONE);
    }
    return BackupEngine::DatabaseExport{file, std::move(guard)};
}

}  // namespace halvane
