// The error kinds of the client. Every one carries a complete sentence that can be shown to the user
// as it stands; an operating-system error keeps its code in brackets so stored texts can be classified again.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvane {

// Malformed input, an unsafe path, an invalid manifest.
class ValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A system call failed. Renders as "[Errno 13] Permission denied: '/x'" or "[WinError 32] ...".
class OsError : public std::runtime_error {
public:
    OsError(int errno_value, std::string strerror_text, std::optional<std::string> filename = std::nullopt,
            std::optional<std::string> filename2 = std::nullopt);
    // A Windows error: the text is the system's description of the code.
    static OsError windows(int winerror, std::string text, std::optional<std::string> filename = std::nullopt,
                           std::optional<std::string> filename2 = std::nullopt);
    // The C-library error `errno_value` with its standard text, about `path` when one is given.
    static OsError from_errno(int errno_value, const std::optional<std::filesystem::path>& path = std::nullopt);
    static OsError from_errno(int errno_value, const std::filesystem::path& path, const std::filesystem::path& path2);

    int errno_value = 0;          // 0 when the error has no C-library number
    std::optional<int> winerror;  // the Windows error code, when there is one
    std::string strerror_text;
    std::optional<std::string> filename;
    std::optional<std::string> filename2;

private:
    OsError(std::string rendered, int errno_value, std::optional<int> winerror, std::string strerror_text,
            std::optional<std::string> filename, std::optional<std::string> filename2);
};

// OsError for a failed std::filesystem call on `path` (and `path2`, for a call on two). System codes are
// C-library numbers on POSIX and Windows codes on Windows, where they map to other numbers (a sharing
// violation to "permission denied"); the Windows code is kept as "[WinError N]" because it is the one the
// retry rules know.
OsError os_error(const std::error_code& error, const std::filesystem::path& path,
                 const std::optional<std::filesystem::path>& path2 = std::nullopt);

// Throws OsError for the current errno. The path is taken by reference so that nothing is copied (and errno
// possibly changed) between the failed call and the moment errno is read.
[[noreturn]] void throw_errno();
[[noreturn]] void throw_errno(const std::filesystem::path& path);

// A failure of the backup service or of the way to it.
class ApiError : public std::runtime_error {
public:
    explicit ApiError(const std::string& message, std::optional<int> status_code = std::nullopt,
                      bool connection_error = false)
        : std::runtime_error(message), status_code(status_code), connection_error(connection_error) {}

    std::optional<int> status_code;
    bool connection_error = false;
};

// A failure that concerns one source file only; the run records it as a skipped file and goes on.
class SourceReadError : public std::runtime_error {
public:
    explicit SourceReadError(const std::string& message, bool retryable = false,
                             std::optional<int> errno_value = std::nullopt, std::optional<int> winerror = std::nullopt)
        : std::runtime_error(message), retryable(retryable), errno_value(errno_value), winerror(winerror) {}

    bool retryable = false;
    std::optional<int> errno_value;
    std::optional<int> winerror;
};

// Raised at a safe point once the user asked to cancel; never reported as a failure.
class BackupCancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace halvane
