// LocalRun: the shared values of one local file run and the steps that use them (capture into the mirror, the
// run's history of replaced versions, the history index, the folders of the point), and the set folder's own
// steps that come before them (its claim, the previous manifest, what killed runs left behind). The run's order,
// from claim to commit, is BackupEngine::_backup_local_files (local_backup.cpp). LocalRun drives the engine's
// private steps as its friend, so it lives in the engine's namespace rather than an unnamed one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "core/paths/catalogue_names.h"
#include "util/json_io.h"

namespace halvane {

class BlobReadAhead;

// ---- The set folder's steps ------------------------------------------------------------------------------------
namespace local_steps {

namespace fs = std::filesystem;

void make_dirs(const fs::path& path);
// `path` made absolute and with its links resolved as far as it exists.
fs::path resolved(const fs::path& path);
// Whether `path` is `root` or below it.
bool within(const fs::path& root, const fs::path& path);
const std::string& entry_path(const ordered_json& entry);
// The run's capture workers: `configured`, or one per processor within the local bounds.
std::size_t local_worker_count(std::size_t configured);
// Claims the set folder through its ownership marker; a marker of another set or account stops the run.
void claim_set_folder(const fs::path& set_folder, const BackupSet& set);
// The validated previous mirror manifest (its entries in `entries`), or an empty one.
ordered_json read_previous_manifest(const fs::path& set_folder, ManifestEntries& entries);
// Removes the temporaries that killed runs of this set left in its folder, never a listed file.
void remove_stale_temporaries(const fs::path& set_folder, const ManifestEntries& previous);

}  // namespace local_steps

class LocalRun {
public:
    LocalRun(BackupEngine& engine, const BackupSet& set, std::filesystem::path set_folder,
             std::filesystem::path mirror);
    ~LocalRun();
    LocalRun(const LocalRun&) = delete;
    LocalRun& operator=(const LocalRun&) = delete;

    BackupEngine& engine;
    const BackupSet& set;
    const std::filesystem::path set_folder;
    const std::filesystem::path mirror;
    const std::string history_stamp;  // of the run history folder, taken before capture begins
    ordered_json history_checksums = ordered_json::object();
    long long copied_bytes = 0;
    long long total_bytes = 0;
    std::vector<ordered_json> captured;  // file entries, in capture order
    std::unordered_set<std::string> captured_paths;
    std::unordered_map<std::string, std::string> captured_folded;  // case-folded path -> path
    std::vector<ordered_json> directories;                         // folder entries of the point
    // Folders whose name Windows cannot hold: skipped with one warning each, with everything below them.
    std::unordered_set<std::string> skipped_folders;
    CataloguePaths catalogue_paths;       // the names this run catalogues, case twins told apart
    BlobReadAhead* read_ahead = nullptr;  // given the blobs of captured files, when a parallel capture runs

    void checkpoint() { engine._check_cancelled(); }
    // The catalogue path of `relative` when the catalogue can hold it and the destination has room for its
    // longest form (in the run's history folder); else records it as skipped, as an unreadable file is, and
    // gives nothing.
    std::optional<std::string> storable(const std::string& relative);
    bool below_skipped_folder(const std::string& relative) const;

    // Copies the mirror file at `mirror_path` into the run history folder under `relative`, verified.
    // `known_hash`: the mirror file's hash, when the run has just read it.
    void retain_current(const std::string& relative, const std::filesystem::path& mirror_path,
                        const std::optional<std::string>& known_hash = std::nullopt);
    // Makes room for a changed file whose mirror path holds a file where a folder must go, or a folder.
    void prepare_output(const std::string& relative, const std::filesystem::path& mirror_path);
    // Writes the captured bytes over the mirror file through a verified temporary file beside it.
    void write_mirror_file(FileCapture& capture, const std::string& relative, const std::filesystem::path& mirror_path);
    void write_mirror_file(platform::AnonymousFile& cache, const ordered_json& manifest, const std::string& relative,
                           const std::filesystem::path& mirror_path);
    // Folder entries of every folder source, walked top-down with the enumeration's exclusions.
    std::vector<ordered_json> folder_entries(const std::vector<SourceMapping>& mapping);
    // Captures every selected file and brings its mirror file up to date; a file that cannot be read is a
    // skipped warning.
    void capture_files(const std::vector<SourceMapping>& mapping, long long estimated);
    // The same, with many files captured and compared at once on a bounded pool (local_parallel below); every
    // effect is applied here, in the order of capture_files.
    void capture_files_parallel(const std::vector<SourceMapping>& mapping, long long estimated, std::size_t workers);
    // Files of the previous point that this run did not capture leave the mirror, kept in the history first.
    void remove_gone_files(const ManifestEntries& previous);
    // After a skip: the previous point's entries that this run did not replace, for the new point; the
    // previous folders are added to `directories`.
    std::vector<ordered_json> carry_over(const ManifestEntries& previous,
                                         const std::unordered_set<std::string>& directory_paths);
    // Every folder of the point exists in the mirror, a file in the way kept in the history first.
    void make_mirror_folders();
    // Folders of the previous point that are gone from the source, when nothing is left in them.
    void remove_obsolete_folders(const ManifestEntries& previous,
                                 const std::unordered_set<std::string>& directory_paths);
    void write_history_index();
    void write_history_index(const std::string& stamp_text, const ordered_json& checksums);
    // A history folder of a run that was stopped before it wrote its index (killed, or failed on a full disk)
    // gets the index now, from the bytes it holds, so that it is a legacy point that verifies like any other.
    // Nothing in it is moved or deleted: it may hold the only copy of a version that no point lists.
    void index_interrupted_history();

    // ---- The phases of the run, in their order (BackupEngine::_backup_local_files) ----
    // Captures the sources (inside their snapshots) into the mirror; fails when no file at all could be read.
    void capture_sources(const std::vector<std::filesystem::path>& sources);
    // Brings the mirror's files and folders in line with the capture: gone files and folders leave it (kept in
    // the history first) when nothing was skipped; after a skip, gives the previous point's entries to carry over.
    std::vector<ordered_json> update_mirror(const ManifestEntries& previous);
    // The dated point of the capture and of `carried`, with the run's report, recorded and verified.
    struct RecordedPoint {
        ordered_json point;
        std::string stamp;
    };
    RecordedPoint record_point(std::vector<ordered_json> carried, const ordered_json& report);
    // The history index, then the mirror manifest, then retention (after a run that skipped nothing).
    void commit(RecordedPoint recorded);

    // Starts reading the blobs of captured files ahead of save_point (for a parallel capture), and ends it with
    // what was read. The readers are joined on every way out.
    void start_read_ahead(Checkpoint checkpoint);
    BlobHashes finish_read_ahead();

private:
    // Captures like BackupEngine::_capture, into the run's one reused cache.
    FileCapture take_capture(const std::filesystem::path& path, const std::string& relative);

    std::unique_ptr<unsigned char[]> _buffer;  // one copy block, reused by every copy of the run
    // The capture cache, passed from each capture to the next; private and anonymous, it goes with the run.
    std::unique_ptr<platform::AnonymousFile> _cache;
    std::unique_ptr<BlobReadAhead> _read_ahead;
};

}  // namespace halvane
