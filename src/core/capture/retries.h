// The one verdict on whether a failure is worth another attempt. Waiting fixes a busy server, a dropped
// connection or a locked file, never wrong credentials, a full quota or an unsafe target, so blocking words
// win over everything that would otherwise look transient.
#pragma once

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>

#include "util/json_io.h"

namespace halvane {

// A message that contains any of these (compared in lower case) is never retryable.
inline constexpr std::array<std::string_view, 26> BLOCKED_WORDS{
    "quota",
    "encryption password",
    "wrong password",
    "password is incorrect",
    "administrator approval",
    "access denied",
    "permission denied",
    "not enough free space",
    "no space left",
    "disk full",
    "not an allowed",
    "invalid target",
    "choose at least",
    "choose a source",
    "choose a drive",
    "drive root",
    "not supported",
    "unavailable on this computer",
    "update the halvane",
    "unknown disk-image",
    "checksum",
    "verification failed",
    "hash mismatch",
    "unsafe",
    "link or junction",
    "different backup set",
};

// A message that contains any of these, and no blocked word, is retryable.
inline constexpr std::array<std::string_view, 22> TRANSIENT_WORDS{
    "changed while",
    "changed during",
    "file grew",
    "sharing violation",
    "being used by another",
    "resource busy",
    "temporarily unavailable",
    "source unavailable",
    "destination is unavailable",
    "network",
    "connection",
    "timed out",
    "timeout",
    "could not reach",
    "interrupted when",
    "server is busy",
    "try again later",
    "rate limit",
    "service unavailable",
    "502",
    "503",
    "504",
};

// Sharing and lock violations, network paths and names that went away, semaphore time-out, unreachable
// network location.
inline constexpr std::array<int, 7> TRANSIENT_WINERRORS{32, 33, 53, 64, 67, 121, 1231};

// C-library numbers with this platform's values; a missing file or folder counts as transient.
inline constexpr std::array<int, 9> TRANSIENT_ERRNOS{EAGAIN,   EBUSY,       ETIMEDOUT,    ECONNRESET, ECONNREFUSED,
                                                     ENETDOWN, ENETUNREACH, EHOSTUNREACH, ENOENT};

// Statuses worth retrying besides every 5xx.
inline constexpr std::array<int, 5> RETRYABLE_STATUS_CODES{408, 409, 423, 425, 429};

// 408, 409, 423, 425, 429 or 500-599.
bool retryable_status(int status_code);

// Classifies one message: blocked words first, then a bracketed "[WinError N]" or "[Errno N]" code (any
// amount of white space before the number; the first bracket of each kind counts), then transient words.
bool _transient_text(std::string_view text);

// The verdict on a raised error, in this order: BackupCancelled never; SourceReadError's own `retryable`;
// a blocked word in the message; an ApiError's status code alone when it has one; ApiError.connection_error
// or an OsError of the connection-failure and time-out kinds (ETIMEDOUT, ECONNRESET, ECONNREFUSED,
// ECONNABORTED, EPIPE, ESHUTDOWN); an OsError with a transient Windows code or error number; else the text.
bool retryable_failure(const std::exception& error);

// With an error (a null pointer means none) the error decides and `result` is not read. Without one, the run
// result record of a run that ended decides (absent counts as an empty record). Keys read from it:
//   "status"                   only "failed" and "partial" can be retryable;
//   "retryable_skipped_files"  when the key exists it alone decides: true exactly for an integer above 0
//                              (any other value, booleans included, means not retryable);
//   "warnings"                 otherwise, any text item of the list that `_transient_text` accepts...
//   "error_message"            ...or this text, makes the run retryable.
// An exception that is not a std::exception has no message to classify and is not retryable.
bool retryable_failure(const std::exception_ptr& error, const std::optional<ordered_json>& result = std::nullopt);

}  // namespace halvane
