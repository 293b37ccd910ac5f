// Every operating-system service that differs between Windows and Linux. The POSIX implementation lives in
// posix/, the Win32 one in windows/; nothing above this header tests which platform it runs on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvane::platform {

// ---- Folders and identity -------------------------------------------------------------------------------

// The per-user application-data folder "Halvane" (not created here). Windows: %APPDATA%\Halvane.
// POSIX: $APPDATA/Halvane when set, else $XDG_CONFIG_HOME/Halvane, else ~/.config/Halvane.
std::filesystem::path app_data_dir();

// COMPUTERNAME when set, else the host name, else "Windows PC".
std::string computer_name();

// Absolute, link-resolved path of the running program.
std::filesystem::path executable_path();

// Whether the process has administrator rights; any failure of the test counts as false.
bool is_admin();

// Forces the data of an open file to stable storage. Throws OsError.
void sync_file(std::FILE* file);

// Whether two absolute paths name the same place by the platform's rules: letter case is ignored on Windows
// and significant on POSIX. Neither path is resolved here.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Credential store ------------------------------------------------------------------------------------
// One secret text per (service, user). Every operation throws std::runtime_error with a user-facing sentence
// when the store cannot be reached; a missing entry is not an error.

std::optional<std::string> credential_get(const std::string& service, const std::string& user);
void credential_set(const std::string& service, const std::string& user, const std::string& secret);
void credential_delete(const std::string& service, const std::string& user);

// ---- Start with the session ------------------------------------------------------------------------------

// Writes (enabled) or removes (disabled) the entry `name` that starts `executable` with `arguments` when the
// user's session starts; removing a missing entry is no error. Windows: the HKCU Run value, holding the quoted
// executable and the arguments. POSIX: an XDG autostart entry whose Exec line is quoted and escaped so that
// no character of the path can change what the entry runs. Throws OsError.
void set_autostart(const std::string& name, const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments, bool enabled);
// The command of the entry `name`, or nullopt when there is none.
std::optional<std::string> autostart_command(const std::string& name);

// ---- One copy per session --------------------------------------------------------------------------------

// The session-local name of the client's instance lock. It is the same in every build so that copies of
// different builds see each other; the POSIX layer maps exactly this name to its well-known file names.
inline constexpr const char* INSTANCE_NAME = "Local\\HalvaneBackup.9EACFFE7-0570-4C77-8553-15B60C7EF5D9";

// The session-wide object whose existence marks a running copy. Windows: a named mutex in the "Local"
// namespace, never owned. POSIX: an flock on a lock file in the user's runtime folder; the kernel drops it
// when the holder ends, also on a crash. posix/instance_posix.cpp documents how names map to files there.
class NamedMutex {
public:
    // Opens or creates the object; throws OsError.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // True when another process already held the object when this one opened it.
    bool already_existed() const { return _existed; }

private:
    std::intptr_t _handle = -1;
    bool _existed = false;
};

// The auto-reset show-request signal between copies. It carries no data; several signals between two
// checks are consumed by one check. Windows: a named auto-reset event. POSIX: a FIFO beside the lock file.
class NamedEvent {
public:
    // Opens or creates the object; throws OsError.
    explicit NamedEvent(const std::string& name);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Throws OsError when the signal cannot be sent.
    void signal();
    // True when signalled since the last check; never blocks. A check that fails counts as no signal.
    bool try_consume();

private:
    std::intptr_t _handle = -1;
};

// ---- Elevation -------------------------------------------------------------------------------------------

// Asks the system to start `file` with administrator rights ("runas"), with one parameter string quoted by
// the Windows rules and `directory` as working folder. Returns false when the user declined or the start
// failed. POSIX has no such mechanism and always returns false.
bool shell_execute_elevated(const std::filesystem::path& file, const std::string& parameters,
                            const std::filesystem::path& directory);

}  // namespace halvane::platform
