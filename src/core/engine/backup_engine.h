// One backup or cloud restore of one backup set. The engine holds what every path shares: its operation
// control, the status and progress callbacks, the selection of files from the set's sources, the work
// estimate, the warning book-keeping and the run report. Each destination's path is a member defined in a file
// of its own (local_backup, cloud_backup, cloud_restore), so new paths slot in without touching the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/capture/capture.h"
#include "core/capture/crypto.h"
#include "core/capture/operations.h"
#include "core/catalog/local_catalog.h"
#include "core/engine/disk_image.h"
#include "core/engine/snapshots.h"
#include "core/scheduling/set_record.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace halvane {

class HalvaneAPI;

// Folder names that are never entered, at any depth (exact, case-sensitive).
inline const std::vector<std::string> DEFAULT_EXCLUDES{"$RECYCLE.BIN", "System Volume Information", ".halvane-state"};

inline constexpr std::size_t MAX_KEPT_WARNINGS = 100;
inline constexpr std::size_t LOCAL_MAX_WORKERS = 8;
inline constexpr std::size_t WARNING_TEXT_LIMIT = 1000;

// What a run counted, kept after it for the caller (the run result record carries the same figures).
struct RunReport {
    std::vector<std::string> warnings;  // the first MAX_KEPT_WARNINGS
    long long warning_count = 0;
    long long skipped_files = 0;
    long long retryable_skipped_files = 0;
};

// How an engine works, fixed at its construction.
struct EngineOptions {
    // Files a local run captures and compares at once; 0: one per processor, at least 2 and at most
    // LOCAL_MAX_WORKERS; 1: the one-at-a-time loop.
    std::size_t local_workers = 0;
    // Cloud runs: files captured ahead of the upload at once, connections for chunk uploads and downloads,
    // and the bytes of capture caches a backup run may hold (one larger file is still captured alone).
    std::size_t cloud_capture_workers = 4;
    std::size_t cloud_connections = 6;
    std::uint64_t capture_cache_budget = 192ULL << 20;
    // The snapshot layer's setting (helper program, administrator test, time-outs).
    SnapshotSettings snapshot_settings = default_snapshot_settings();
    // The image layer's setting (administrator test, where the image tool is).
    ImageSettings image_settings = default_image_settings();

    // The Firebird export step of the database rules: when set, it is given the database's live path, the set
    // record, the saved database password, and returns the export file with a guard that removes the export's
    // temporary folder when dropped. The real export (firebird.h) unless replaced; without an exporter,
    // ".fdb"/".gdb" follow the other rules.
    struct DatabaseExport {
        std::filesystem::path file;
        std::shared_ptr<void> cleanup;
    };
    using FirebirdExporter =
        std::function<DatabaseExport(const std::filesystem::path& database, const BackupSet& set,
                                     const std::optional<std::string>& database_password, OperationControl& control,
                                     const std::function<void(const std::string&)>& status)>;
    FirebirdExporter firebird_exporter = default_firebird_exporter();

    static FirebirdExporter default_firebird_exporter();
};

class BackupEngine {
public:
    using Status = std::function<void(const std::string& text)>;
    using Progress = std::function<void(double fraction)>;

    // A (path to read, relative path in the backup) pair produced by the file selection.
    struct SourceFile {
        std::filesystem::path path;
        std::string relative;
        // What the item owns (a database export's temporary folder), for a caller that keeps the item longer.
        std::shared_ptr<void> owned = {};
    };
    // A lazily produced sequence: each call to `next` gives the following item or nothing at the end.
    // Whatever an item owns (a database export's temporary folder) lives until the next call, or for as long
    // as a copy of the item's `owned` is kept.
    using FileSequence = std::function<std::optional<SourceFile>()>;

    BackupEngine(std::shared_ptr<HalvaneAPI> api = nullptr, Status status = {}, Progress progress = {},
                 EngineOptions options = {});
    BackupEngine(const BackupEngine&) = delete;
    BackupEngine& operator=(const BackupEngine&) = delete;

    OperationControl control;
    std::shared_ptr<HalvaneAPI> api;  // bound to `control`; null for local-only work
    Status status;
    Progress progress;

    bool cancel() { return control.cancel(); }
    bool pause() { return control.pause(); }
    void resume() { control.resume(); }

    // The counters of the last run (or of the run going on), reset as each run starts.
    const RunReport& report() const { return _counters; }
    const EngineOptions& options() const { return _options; }

    // What a run settled about its set that the set keeps, known even when the run then fails: the storage name
    // a local file run derived for a set that had none, so that the set keeps its folder after a rename.
    struct SetFindings {
        std::optional<std::string> local_storage_name;
    };

    // Runs a backup of `set` and returns the run result record; throws BackupCancelled for a cancellation and
    // another error for a failure. `password` is the set's encryption password, if any. The set is only read;
    // what the run learned about it goes to `findings` when given, for the caller to store. `database_password`
    // is the set's saved Firebird password, for its database exports.
    ordered_json backup_set(const BackupSet& set, const std::optional<std::string>& password = std::nullopt,
                            SetFindings* findings = nullptr,
                            const std::optional<std::string>& database_password = std::nullopt);

    // A status text or a warning held back, for a run that looks ahead in its file selection and applies them
    // later in the order a one-by-one run would have.
    struct DeferredEvent {
        std::string text;
        bool warning = false;
        bool skipped = false;
        bool retryable = false;
    };

    // Cloud restore (cloud_restore). The key cache maps a salt text to its derived key, so that one restore
    // derives each distinct key once; restore_files keeps one for its whole selection.
    using KeyCache = std::map<std::string, ChunkKey>;
    // Restores the files of `files` (records with "id" and "relative_path", as selected_files gives them) under
    // `destination`, which must not already hold any of them; returns `destination`.
    std::filesystem::path restore_files(const ordered_json& files, const std::filesystem::path& destination,
                                        const std::optional<std::string>& password);
    // Restores one file to `destination_path` through a verified temporary file beside it; returns the path.
    // With `overwrite` false a file that appeared at the path meanwhile is left alone and the restore fails.
    std::filesystem::path restore_file(const std::string& file_id, const std::filesystem::path& destination_path,
                                       const std::optional<std::string>& password, bool overwrite = true,
                                       KeyCache* key_cache = nullptr);
    // The plain chunk size of a cloud run: the session's "max_chunk_bytes" less room for the encryption
    // overhead (64), within 1..CHUNK_SIZE; CHUNK_SIZE when the session sets no limit.
    static std::size_t cloud_chunk_size(const ordered_json& session);

    using DatabaseExport = EngineOptions::DatabaseExport;
    using FirebirdExporter = EngineOptions::FirebirdExporter;

private:
    // The steps below are the engine's own; tests reach them through one narrow seam that they define.
    friend struct BackupEngineTestAccess;
    friend class LocalRun;         // a local file run's steps (local_backup)
    friend class ParallelCapture;  // its many-files-at-once capture (local_backup)
    friend class CloudPipeline;    // a cloud run's capture and upload stages (cloud_backup)

    void _check_cancelled() { control.checkpoint(); }

    EngineOptions _options;
    RunReport _counters;
    // Per run, reset as each run starts: the chunk size and the capture cache folder a path chose for itself.
    std::optional<std::size_t> _chunk_size;
    std::optional<std::filesystem::path> _capture_directory;
    std::optional<std::string> _database_password;

    // Shared steps of the paths.
    std::vector<std::filesystem::path> _sources(const BackupSet& set) const;
    FileSequence _files(const std::filesystem::path& source);
    static std::string _root_label(const std::filesystem::path& path, std::size_t index);
    FileSequence _mapped_files(const std::vector<SourceMapping>& mappings, const BackupSet& set);
    std::pair<long long, long long> _estimate_work(const std::vector<SourceMapping>& mappings);
    FileCapture _capture(const std::filesystem::path& path, const std::string& relative,
                         const std::optional<ChunkKey>& key = std::nullopt,
                         const std::optional<std::string>& salt = std::nullopt);
    std::string _hash_file(const std::filesystem::path& path);
    void _warning(const std::string& message, bool skipped = false, bool retryable = false);
    // A status text of the file selection: held back with the warnings while they are.
    void _status(const std::string& text);
    // While set, _warning and _status record their arguments here instead of applying them.
    std::vector<DeferredEvent>* _deferred_warnings = nullptr;
    ordered_json _report() const;
    std::string _result_status() const;
    void _retry_wait(double seconds);

    // Destination paths, one file each.
    ordered_json _backup_local_files(const BackupSet& set, SetFindings* findings);  // local_backup
    ordered_json _backup_local_image(const BackupSet& set);                         // disk_image
    // The imaging step of both destinations (disk_image): runs the image tool with the control's imaging phase
    // (no pause; a cancel takes effect once the tool has ended) and returns the image folder.
    std::filesystem::path _create_image(const BackupSet& set);
    ordered_json _backup_cloud(const BackupSet& set, const std::optional<std::string>& password);  // cloud_backup

    // Snapshot helpers that outlived their release wait; backup_set ends what is left of them as it returns.
    LateHelpers _late_helpers;
};

}  // namespace halvane
