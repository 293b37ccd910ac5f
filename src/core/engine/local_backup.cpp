// The local file backup run: claims the set folder, brings the plain mirror up to date from stable captures,
// keeps every mirror version it replaces or removes in the run's changed-only history, records a dated full
// point (whose blobs are copied and verified by the catalogue), then commits the history index and the mirror
// manifest and prunes by retention. The order is what keeps a destination consistent when a run stops at any
// moment: a point's bytes live in blobs that never change, a point is written only after its blobs were verified,
// and "manifest.json" only after its point, so a stopped run costs at most a partly updated mirror. The steps
// themselves are LocalRun's (local_run.h).
#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "core/catalog/local_catalog.h"
#include "core/catalog/retention.h"
#include "core/engine/backup_engine.h"
#include "core/engine/local_run.h"
#include "core/paths/paths.h"
#include "core/shell/backup_set.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using namespace local_steps;

const char* const NO_SOURCES = "Choose at least one file or folder to back up.";
const char* const NO_TARGET = "Choose a local backup destination.";
const char* const TARGET_IN_SOURCE = "The local destination cannot be inside a selected source.";
const char* const DESTINATION_UNAVAILABLE =
    "The local backup destination is unavailable. Connect the backup drive, or choose another destination; nothing "
    "was written.";

// A mirror of the earlier single-mirror format becomes a dated point before anything in it changes.
void convert_single_mirror(const fs::path& set_folder, const ordered_json& previous, const ordered_json& record,
                           const Checkpoint& checkpoint) {
    const auto files_member = previous.find("files");
    const auto snapshot_id = previous.find("snapshot_id");
    const bool has_snapshot_id = snapshot_id != previous.end() && !snapshot_id->is_null() &&
                                 !(snapshot_id->is_string() && snapshot_id->get_ref<const std::string&>().empty());
    if (files_member == previous.end() || !files_member->is_array() || files_member->empty() || has_snapshot_id) return;
    ordered_json point = previous;
    if (!point.contains("directories")) point["directories"] = ordered_json::array();
    std::optional<std::string> point_stamp;
    if (const auto updated = previous.find("updated_at"); updated != previous.end() && updated->is_string())
        if (const auto instant = parse_iso(updated->get<std::string>(), MissingOffset::local))
            point_stamp = stamp(*instant);
    save_point(set_folder, point, record, checkpoint, point_stamp);
}

}  // namespace

// The run's order: the destination is checked and claimed, the previous catalogue read and tidied, the sources
// captured into the mirror, the mirror's files and folders brought in line, the point recorded and verified, and
// only then the history index and the manifest committed and the old points pruned.
ordered_json BackupEngine::_backup_local_files(const BackupSet& set, SetFindings* findings) {
    const auto sources = _sources(set);
    if (sources.empty()) throw std::runtime_error(NO_SOURCES);
    const std::string target_text = set.local_target();
    if (target_text.empty()) throw std::runtime_error(NO_TARGET);
    const fs::path target = path_from_utf8(target_text);

    const std::string storage = set.run_local_storage_name();
    if (findings && !set.local_storage_name()) findings->local_storage_name = storage;
    // The catalogue's own records are written from the set as it will be stored.
    BackupSet settled = set;
    if (!set.local_storage_name()) settled.set_local_storage_name(storage);
    const fs::path mirror = target / BACKUP_FOLDER / path_from_utf8(storage) / "current";
    const fs::path set_folder = mirror.parent_path();

    const fs::path resolved_mirror = resolved(mirror);
    for (const auto& source : sources)
        if (within(resolved(source), resolved_mirror)) throw std::runtime_error(TARGET_IN_SOURCE);

    safe_output(target, std::string(BACKUP_FOLDER) + "/" + storage + "/current/.path-check");
    // A set folder that a successful run made and that is gone now is a drive that is not plugged in (its mount
    // point an empty folder, or missing): making it again would put the backup on the system disk.
    std::error_code missing;
    if (!set.last_success_at().empty() && !fs::is_directory(set_folder, missing))
        throw std::runtime_error(DESTINATION_UNAVAILABLE);
    make_dirs(mirror);
    claim_set_folder(set_folder, set);

    ManifestEntries previous_entries;
    ordered_json previous = read_previous_manifest(set_folder, previous_entries);
    remove_stale_temporaries(set_folder, previous_entries);
    convert_single_mirror(set_folder, previous, settled.to_json(), [this] { _check_cancelled(); });
    // Only the conversion needs the whole record; its entries live on in `previous_entries`.
    previous = ordered_json();

    LocalRun run(*this, settled, set_folder, mirror);
    run.index_interrupted_history();
    run.capture_sources(sources);
    _check_cancelled();
    std::vector<ordered_json> carried = run.update_mirror(previous_entries);
    // Nothing below needs the earlier entries; the point and its checks need the room.
    previous_entries = ManifestEntries();

    const ordered_json report = _report();
    run.commit(run.record_point(std::move(carried), report));

    const std::string outcome = _result_status();
    status("Local backup " + outcome + " at " + utf8_text(mirror));
    progress(1.0);
    ordered_json result;
    result["status"] = outcome;
    result["files"] = static_cast<long long>(run.captured.size());
    result["uploaded_bytes"] = run.copied_bytes;
    result["logical_bytes"] = run.total_bytes;
    result["local"] = true;
    result["destination"] = utf8_text(mirror);
    for (const auto& [key, value] : report.items()) result[key] = value;
    return result;
}

}  // namespace halvane
