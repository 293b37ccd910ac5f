// The local run history: one entry per backup, restore or verification, kept newest first in the
// configuration's "history" array, and the report text shown for a run. It lives in the core so that the
// desktop client and the CLI write and show the same entries.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/scheduling/set_record.h"
#include "core/shell/config.h"
#include "util/json_io.h"
#include "util/timestamps.h"

namespace halvane {

inline constexpr size_t HISTORY_LIMIT = 250;
inline constexpr size_t HISTORY_DETAIL_LIMIT = 6000;

// Why a run ended without a result: the error's text, and whether it was the user's cancellation.
struct RunError {
    explicit RunError(std::string message, bool cancelled = false)
        : message(std::move(message)), cancelled(cancelled) {}

    std::string message;
    bool cancelled = false;
};

// The RunError of a caught exception (BackupCancelled counts as a cancellation); nullopt for a null pointer.
std::optional<RunError> run_error(std::exception_ptr error);

// The history entry of one run, with "completed_at" taken now. `result` is the run result record or null;
// with an error the status is "failed" or "cancelled" and the detail is the error's text (at most 6000
// characters), otherwise the status and report come from the result.
ordered_json history_entry(const BackupSet& set, const ordered_json& result, const std::optional<RunError>& error,
                           Instant started, std::string_view operation = "backup");

// Builds the entry, puts it first in the configuration's "history" (keeping the 250 newest) and saves.
// Safe from any thread: takes the history lock and then the configuration lock, so the caller must hold
// neither these nor any other of the client's locks. Throws the save's OsError; the entry then stays in
// memory. Returns the entry written.
ordered_json record_history(ClientConfig& config, const BackupSet& set, const ordered_json& result,
                            const std::optional<RunError>& error, Instant started,
                            std::string_view operation = "backup");

// Same, for the error caught by a worker (nullptr when the run returned a result).
ordered_json record_history(ClientConfig& config, const BackupSet& set, const ordered_json& result,
                            std::exception_ptr error, Instant started, std::string_view operation = "backup");

// The report text of a run result record or of a backup run record of the service: a summary of files,
// skipped items and warnings followed by the warnings, or the error, destination or status when there are
// no warnings.
std::string report_detail(const ordered_json& result);

}  // namespace halvane
