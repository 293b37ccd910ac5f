// Every operating-system service that differs between Windows and Linux. The POSIX implementation lives in
// posix/, the Win32 one in windows/; nothing above this header tests which platform it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::platform {

// ---- Folders and identity -------------------------------------------------------------------------------

// The per-user application-data folder "Halvane" (not created here). Windows: %APPDATA%\Halvane.
// POSIX: $APPDATA/Halvane when set, else $XDG_CONFIG_HOME/Halvane, else ~/.config/Halvane.
std::filesystem::path app_data_dir();

// COMPUTERNAME when set, else the host name, else "Windows PC".
std::string computer_name();

// The operating system's release name ("10", "11" on Windows; the kernel release elsewhere), sent to the service
// when a device is registered.
std::string os_release();

// Absolute, link-resolved path of the running program.
std::filesystem::path executable_path();

// The program's command-line arguments as UTF-8 text, the program's name first. Windows: parsed from the
// wide-character command line, because argv holds only what the ANSI code page can say. POSIX: argv itself.
std::vector<std::string> program_arguments(int argc, char** argv);

// Whether the process has administrator rights; any failure of the test counts as false.
bool is_admin();

// Forces the data of an open file to stable storage. Throws OsError.
void sync_file(std::FILE* file);
// Forces the data of an open file to stable storage, and with it everything written before on the same file
// system when the platform can do that in one call (then true; false when only this file was synced), so that
// many new files cost one sync. Throws OsError.
bool sync_file_system(std::FILE* file);

// Whether two absolute paths name the same place by the platform's rules: letter case is ignored on Windows
// and significant on POSIX. Neither path is resolved here.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// ---- Path forms -----------------------------------------------------------------------------------------
// Windows paths may name a network share ("\\server\share\folder"). GCC 12's std::filesystem for MinGW knows
// no such root: its absolute() puts the path on the current drive and its lexically_normal() folds the two
// leading separators into one. These forms keep a share's root and are what the code above uses.

// `path` made absolute against the working folder; no link is resolved. Windows: a share path is absolute as
// it stands. POSIX: std::filesystem::absolute.
std::filesystem::path absolute_path(const std::filesystem::path& path);
std::filesystem::path absolute_path(const std::filesystem::path& path, std::error_code& error);
// `path` with "." and ".." folded and its separators made uniform, as lexically_normal() does; on Windows a
// share path keeps its two leading separators.
std::filesystem::path normal_path(const std::filesystem::path& path);
// `path` made absolute with every link followed as far as it exists, as weakly_canonical() does. Windows: a
// path on a share is made absolute and normal only; a link on a share is caught by the link check on the way
// (is_link_or_junction on every node), not followed here.
std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& error);
// Bytes that an ordinary (unprivileged) writer can still add on the volume that holds the folder `folder`, as
// std::filesystem::space's "available"; 0 with `error` set when the query fails.
std::uint64_t available_space(const std::filesystem::path& folder, std::error_code& error);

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

// ---- The terminal ----------------------------------------------------------------------------------------

// Whether standard input (0), output (1) or error (2) is an interactive terminal. Windows: a console, not
// merely a character device such as NUL.
bool is_terminal(int stream);

// Turns the echo of what is typed on standard input off or back on; false when standard input is no terminal
// or its mode cannot be changed. Turning it back on is safe to call from a signal handler.
bool set_input_echo(bool enabled);

// One line typed on standard input, without its line end, when standard input is a console that delivers
// text in a form of its own; nullopt otherwise, and the caller reads the bytes as they come. Windows: read as
// wide characters (ReadConsoleW), so that what is typed arrives as UTF-8 whatever the console's code page (a
// password with an "ö" must be the same bytes as in the desktop client). POSIX: always nullopt (a terminal
// sends the bytes of its own locale, normally UTF-8).
std::optional<std::string> read_terminal_line();

// Standard output and error made fit for the program's UTF-8 text while the object lives (one, made first in
// main). Windows: a stream that is a console gets a buffer that hands the text to the console as wide
// characters (WriteConsoleW), so names show as they are whatever the console's code page, and its
// virtual-terminal processing is turned on where the console has it, so that escape codes act rather than
// print; both are undone at the end. A stream redirected to a file or a pipe keeps receiving the UTF-8 bytes
// unchanged. POSIX: nothing changes; the terminal takes the bytes as they are.
class TerminalText {
public:
    TerminalText();
    // Writes out what is buffered and gives the streams back as they were.
    ~TerminalText();
    TerminalText(const TerminalText&) = delete;
    TerminalText& operator=(const TerminalText&) = delete;

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Whether standard output (1) or error (2) is a terminal that acts on escape codes such as "\x1b[K" (erase to
// the end of the line). POSIX: whether it is a terminal. Windows: whether it is a console whose
// virtual-terminal processing is on (TerminalText turns it on where the console has it).
bool terminal_escape_codes(int stream);

// Where app_data_dir() is, in the words of this platform, for help texts: Windows: "%APPDATA%\Halvane".
// POSIX: the APPDATA, XDG_CONFIG_HOME and ~/.config rule.
std::string app_data_dir_rule();

// ---- The console of a window program -----------------------------------------------------------------

// Makes what the program writes to standard output and error reach the user who started it from a console.
// Windows: a window (GUI-subsystem) program gets no console of its own, so when its standard handles lead
// nowhere it attaches to the console of the program that started it and reopens both streams there (as
// UTF-8); handles that already lead to a pipe or a file are kept. False when the text would reach no one (no
// handles and no parent console), so that the caller shows it another way. POSIX: true; nothing to do.
bool attach_parent_console();

// ---- Elevation -------------------------------------------------------------------------------------------

// Asks the system to start `file` with administrator rights ("runas"), with one parameter string quoted by
// the Windows rules and `directory` as working folder. Returns false when the user declined or the start
// failed. POSIX has no such mechanism and always returns false.
bool shell_execute_elevated(const std::filesystem::path& file, const std::string& parameters,
                            const std::filesystem::path& directory);

// ---- Threads ---------------------------------------------------------------------------------------------

// Names the calling thread for debuggers and process lists. POSIX keeps only the first 15 bytes.
void set_thread_name(const std::string& name);

// Calls `destroy(object)` when the calling thread ends, the latest registration first; not for the main thread
// at the process's exit. A thread_local object with a destructor is unsafe with MinGW: its emulated thread
// storage can be freed before that destructor runs, which then frees pointers read from freed memory.
void at_thread_exit(void (*destroy)(void*), void* object);

// The calling thread's own T, made on first use and destroyed when the thread ends. Only a plain pointer lives
// in thread storage; the object's end goes through at_thread_exit.
template <class T>
T& thread_cache() {
    thread_local T* object = nullptr;
    if (!object) {
        auto made = std::make_unique<T>();
        at_thread_exit([](void* owned) { delete static_cast<T*>(owned); }, made.get());
        object = made.release();
    }
    return *object;
}

// ---- Files, links and volumes ----------------------------------------------------------------------------

// The identity and times of a file as its status reports them. POSIX: st_dev, st_ino, st_size, st_mtim and
// st_ctim. Windows: volume serial number, file index, size, last-write time and creation time.
struct FileStatus {
    std::uint64_t volume = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// Status of the file at `path`, following links. Throws OsError.
FileStatus file_status(const std::filesystem::path& path);

// A source file opened for reading only. On Windows it shares read, write and delete access so that a backup
// never blocks the programs that use the file. Throws OsError, also for a FIFO, socket or device node (POSIX:
// refused without blocking); a folder opens and fails its first read.
class InputFile {
public:
    // Whether the read may update the file's last-access time. The catalogue's own files are read by every run;
    // leaving their access time alone spares one metadata write per file (POSIX: O_NOATIME where the file is
    // ours; Windows keeps its own last-access policy).
    enum class AccessTime { update, keep };

    explicit InputFile(const std::filesystem::path& path, AccessTime access = AccessTime::update);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Status of the open file. Throws OsError.
    FileStatus status() const;
    // Reads up to `size` bytes at the current position; 0 at the end of the file. Throws OsError.
    std::size_t read(void* buffer, std::size_t size);
    // Closes the file; closing twice is harmless. Throws OsError when the close itself fails.
    void close();

private:
    std::intptr_t _handle = -1;
    std::filesystem::path _path;
};

// One entry of a folder: its name and its own kind (a link is a symlink, not what it points to).
struct FolderEntry {
    std::filesystem::path name;
    std::filesystem::file_type type = std::filesystem::file_type::unknown;
};

// The entries of `folder`, in no particular order. The catalogue walks its own folders on every run, so the
// listing leaves the folder's access time alone where it can (POSIX: O_NOATIME on a folder that is ours).
// Throws OsError.
std::vector<FolderEntry> read_folder(const std::filesystem::path& folder);

// A read-write temporary file without a name in `folder`, removed when it is closed or the process ends.
// POSIX: O_TMPFILE where the file system has it, else a unique "<prefix>*" file that is unlinked at once.
// Windows: a "<prefix>*" file opened with delete-on-close. Throws OsError.
class AnonymousFile {
public:
    AnonymousFile(const std::filesystem::path& folder, const std::string& prefix);
    ~AnonymousFile();
    AnonymousFile(const AnonymousFile&) = delete;
    AnonymousFile& operator=(const AnonymousFile&) = delete;

    // Writes all of `data` at the current position. Throws OsError.
    void write(const void* data, std::size_t size);
    // Reads up to `size` bytes at the current position; 0 at the end. Throws OsError.
    std::size_t read(void* buffer, std::size_t size);
    // Reads up to `size` bytes at `offset` without moving the position; safe from several threads. Throws OsError.
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const;
    // Empties the file and moves to its start. POSIX: a file that holds data is swapped for a fresh anonymous
    // file under the same descriptor, because ext4 writes out on close every file that was truncated to zero.
    void clear();
    // Empties the file in place and moves to its start, for a cache that one owner refills many times: unlike
    // clear it keeps the same file, so a run that reuses one cache allocates no file per use.
    void reset();
    // Moves to the start.
    void rewind();
    // Forces written data to stable storage. Reading back needs no flush: writes are not buffered in the process.
    void flush();
    std::uint64_t size() const;
    // Bytes that an ordinary (unprivileged) writer can still add on the volume that holds the file. Throws OsError.
    std::uint64_t available_space() const;

private:
    std::intptr_t _handle = -1;
    // Windows: the position of overlapped reads and writes at explicit offsets.
    [[maybe_unused]] std::uint64_t _position = 0;
    std::filesystem::path _folder;
    std::string _prefix;
};

// Whether `path` exists and is a symbolic link or (Windows) a directory junction; a missing path is not.
// Throws OsError when the node cannot be examined.
bool is_link_or_junction(const std::filesystem::path& path);

// True when one look showed that neither the absolute `path` nor any of its ancestors is a link or junction
// (missing trailing parts cannot be one). False means only that this could not be shown at once; the caller then
// examines each node with is_link_or_junction. POSIX: openat2 with RESOLVE_NO_SYMLINKS; Windows: always false.
bool known_free_of_links(const std::filesystem::path& path);

// The mount point of the volume that holds `path` (made absolute first), such as C:\ or a mounted folder.
// POSIX: of the path made normal, the nearest existing ancestor whose parent lies on another device, else "/".
// Throws OsError.
std::filesystem::path volume_path(const std::filesystem::path& path);

// ---- Names Windows cannot hold ------------------------------------------------------------------------------

// Catalogues hold only names that Windows can hold. POSIX stores every other name under the reversible
// private-use mapping of Cygwin and WSL: a character Windows forbids in a name (<>:"\|?*, control characters,
// a trailing dot or blank) becomes U+F000 plus its code, a byte that is not valid UTF-8 becomes U+F000 plus the
// byte (U+F080-U+F0FF), and a reserved device name (con, aux, com1, ... with any extension) has the last ASCII
// character of its base name mapped the same way. Windows: the name as it is (it cannot be anything else).
inline constexpr char32_t PRIVATE_NAME_BASE = 0xF000;

// The catalogue form (UTF-8) of one name of a file or folder on this system.
std::string catalogue_name(const std::filesystem::path& name);
// The name on this system of one catalogue name: POSIX maps U+F000-U+F0FF back to the character or byte.
std::filesystem::path native_name(std::string_view name);

// The catalogue relative path of a path inside a backup as a user typed it (a selection or a folder to list),
// in the catalogue's form: components separated by "/" and each name as catalogue_name makes it, so that what
// the user sees on this system finds what the catalogue holds. Windows: "\" separates components as "/" does.
// POSIX: "\" is a character of a name, and each name takes its catalogue form (a "\" becomes U+F05C); empty,
// "." and ".." components are left as typed, for the path checks to refuse. Nothing is checked here.
std::string backup_path_from_user(std::string_view text);

// Whether a file could be made at `path` (absolute) with a temporary file of up to `spare` more bytes beside it,
// by the length limits of the file system: POSIX: every name within NAME_MAX of its volume, the whole within
// PATH_MAX. Windows: true (the layer passes long paths on).
bool path_fits(const std::filesystem::path& path, std::size_t spare);

// ---- File times and the time zone ------------------------------------------------------------------------

// Sets the access and modification times of the file or folder at `path` (links followed), in nanoseconds
// since 1970 UTC. Windows keeps 100-nanosecond ticks. Throws OsError.
void set_file_times(const std::filesystem::path& path, std::int64_t accessed_ns, std::int64_t modified_ns);

// The name the operating system gives the local time zone at the UTC second `utc_seconds` since 1970, such
// as "CET" or "CEST" (POSIX) or "W. Europe Daylight Time" (Windows); empty when it has none.
std::string local_zone_name(std::int64_t utc_seconds);

// ---- Child processes -------------------------------------------------------------------------------------

// A program started without a console window, with its standard input and output connected to this process by
// pipes and its error output discarded. No other child inherits the pipes. Throws OsError when it cannot start.
// Output is UTF-8 text: undecodable bytes become U+FFFD and "\r\n" counts as "\n". One thread may read the
// output while another writes, closes the input, waits or kills. POSIX: the child leads a process group of its
// own, so a terminal's Ctrl+C reaches only this process and the child sees the end of its input instead.
// `environment`, when given, replaces the child's whole environment ("NAME=value" entries); otherwise the child
// inherits this process's. `error_output`, when given, names a file that receives the child's error output
// (created or emptied) instead of discarding it.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::optional<std::vector<std::string>>& environment = std::nullopt,
                 const std::optional<std::filesystem::path>& error_output = std::nullopt);
    // Closes the pipes and reaps the child if it has ended; never kills it and never waits.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes text to the child's input. Throws OsError, also when the child has gone (never a signal).
    void write_input(const std::string& text);
    // Closes the child's input; closing twice is harmless.
    void close_input();
    // One line of output without its line end, or nullopt once the output is closed. Blocks.
    std::optional<std::string> read_line();
    // Everything the child still writes until it closes its output. Blocks.
    std::string read_rest();
    // Waits up to `timeout` for the child to end; its exit code (POSIX: minus the signal's number when a
    // signal ended it), or nullopt while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Ends the child by force with the processes it started: POSIX: its process group; Windows: its job object.
    // Does nothing once it has ended.
    void kill();
    // The operating system's id of the child (to look it up among the running processes).
    int process_id() const;
    // Asks the child to end (POSIX: SIGTERM to its process group; Windows has no such request and ends it by
    // force). Does nothing once it has ended.
    void terminate();

private:
    std::intptr_t _process = -1;
    std::intptr_t _input = -1;
    std::intptr_t _output = -1;
    std::string _buffer;
    std::optional<int> _exit_code;
    [[maybe_unused]] std::intptr_t _job = -1;  // Windows: the job object holding the child and what it starts
};

// This process's environment as "NAME=value" entries, for a child that gets a changed copy of it.
std::vector<std::string> environment_entries();

// ---- Outside tools -------------------------------------------------------------------------------------------

// Where the operating system's image tool would be, whether or not it exists. Windows: wbadmin.exe in the
// System32 folder of SystemRoot ("C:/Windows" when absent). POSIX has no image tool: only a SystemRoot that is
// set names a folder to look in (tests put a stand-in there); otherwise nullopt.
std::optional<std::filesystem::path> image_tool_path();

// The folder that an image target ("E:" or "\\server\share[\folder...]", already validated) stands for.
// Windows: the target followed by "\". POSIX follows Wine's device mapping: a drive is the entry "e:" of the
// dosdevices folder and a share lies below its "unc" entry, the folder being $WINEPREFIX/dosdevices when
// WINEPREFIX is set, else ~/.wine/dosdevices.
std::filesystem::path image_target_folder(const std::string& target);

// The file name of a command-line tool on this platform: "gbak" becomes "gbak.exe" on Windows.
std::string tool_file_name(const std::string& name);
// Whether `path` may be configured as a tool: Windows: an existing file whose extension is ".exe" in any letter
// case; POSIX: an existing regular file that may be executed.
bool is_tool_file(const std::filesystem::path& path);
// The folders of the executable search path (PATH), in order.
std::vector<std::filesystem::path> executable_search_path();
// The Firebird backup tool of the highest-named Firebird installation in the platform's installation folders,
// or nullopt. Windows: Firebird\Firebird*\gbak.exe, then Firebird\Firebird*\bin\gbak.exe, below ProgramFiles
// and then ProgramFiles(x86). POSIX: /usr/bin/gbak, then /opt/firebird/bin/gbak.
std::optional<std::filesystem::path> installed_firebird_tool();

// ---- Volume snapshots ------------------------------------------------------------------------------------

// The program and arguments of this platform's snapshot helper for the volume mounted at `mount_point`, or
// nullopt when the platform has none. Windows: Windows PowerShell running the shadow-copy helper script.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};
std::optional<Command> snapshot_helper_command(const std::filesystem::path& mount_point);

}  // namespace halvane::platform
