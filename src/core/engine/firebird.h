// Firebird database export: a live ".fdb"/".gdb" file cannot be copied safely, so the database server is asked
// for a native backup with Firebird's own tool (gbak) into a temporary file, which the run backs up instead.
// The tool gets its credentials through its environment, never on its command line.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/capture/operations.h"
#include "core/engine/backup_engine.h"
#include "util/json_io.h"

namespace halvane {

inline constexpr const char* FIREBIRD_PHASE = "Creating Firebird export — pause available after export";
// How often the worker looks at the tool and at a cancel while the export runs.
inline constexpr std::chrono::milliseconds FIREBIRD_POLL{200};
// How long a cancelled tool gets to end after the request to terminate, and again after it was killed.
inline constexpr std::chrono::seconds FIREBIRD_STOP_WAIT{10};

// The backup tool to use: `configured` (trimmed) when not empty, which must be a tool file of this platform;
// otherwise the first on the executable search path, then the platform's Firebird installations. Throws
// SourceReadError (not retryable) when there is none.
std::filesystem::path find_gbak(const std::string& configured);

// Exports the database at `source` (its path on the live volume) with the set's tool, host and user and
// the database `password`. Returns the export file with a guard that removes the export's temporary folder
// when the last copy is dropped. Failures are SourceReadError (not retryable); a cancel raises BackupCancelled
// after the tool was stopped. The control's phase and permissions are restored exactly on every way out.
BackupEngine::DatabaseExport export_database(const std::filesystem::path& source, const BackupSet& set,
                                             const std::optional<std::string>& password, OperationControl& control,
                                             const BackupEngine::Status& status);

}  // namespace halvane
