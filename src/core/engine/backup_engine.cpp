// The engine core: dispatch of a run to its destination's path, the selection of files from a set's sources
// (exclusions, links, several sources, database files), the work estimate, warnings and the run report.
// Enumeration is lazy and top-down, so a run over a large tree starts capturing at once and holds only the
// listings of the folders on the current path in memory.
#include "core/engine/backup_engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/capture/retries.h"
#include "core/catalog/local_catalog.h"
#include "core/engine/firebird.h"
#include "core/service/api.h"
#include "core/shell/backup_set.h"
#include "util/hashing.h"
#include "util/text.h"

namespace halvane {
namespace {

const char* const SCANNING_MESSAGE = "Scanning selected sources to estimate total backup work…";

bool excluded_folder(const std::string& name) {
    return std::find(DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end(), name) != DEFAULT_EXCLUDES.end();
}

// A link, or (Windows) a junction. A node that cannot be examined is treated as one, so it is never entered.
bool is_link(const std::filesystem::path& path) {
    try {
        return platform::is_link_or_junction(path);
    } catch (const OsError&) {
        return true;
    }
}

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && std::filesystem::is_regular_file(status);
}

// One listed folder: its plain files, then its sub-folders that may be entered, in the order listed.
struct Listing {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;
};

// Lists `folder`; a failure is returned as the error of the listing. Links are neither files nor folders here,
// and neither are sockets, pipes and devices: reading those would block or never end.
std::optional<OsError> list_folder(const std::filesystem::path& folder, Listing& listing) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto& entry = *it;
        std::error_code status_error;
        const auto status = entry.symlink_status(status_error);
        if (status_error) {
            // Unknown kind: offered as a file, so that capture reports why it cannot be read.
            listing.files.push_back(entry.path());
            continue;
        }
        if (std::filesystem::is_symlink(status)) continue;
        if (std::filesystem::is_directory(status)) {
            if (excluded_folder(utf8_text(entry.path().filename())) || is_link(entry.path())) continue;
            listing.folders.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(status)) {
            listing.files.push_back(entry.path());
        }
    }
    if (error) return os_error(error, folder);
    return std::nullopt;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_database_file(const std::filesystem::path& path) {
    const std::string extension = lower_ascii(utf8_text(path.extension()));
    return std::find(DATABASE_SUFFIXES.begin(), DATABASE_SUFFIXES.end(), extension) != DATABASE_SUFFIXES.end();
}

}  // namespace

EngineOptions::FirebirdExporter EngineOptions::default_firebird_exporter() { return export_database; }

BackupEngine::BackupEngine(std::shared_ptr<HalvaneAPI> api, Status status, Progress progress, EngineOptions options)
    : api(std::move(api)), status(std::move(status)), progress(std::move(progress)), _options(std::move(options)) {
    // A copy of the application's client that stops at this run's safe points.
    if (this->api) this->api = this->api->with_control(control);
    if (!this->status) this->status = [](const std::string&) {};
    if (!this->progress) this->progress = [](double) {};
}

ordered_json BackupEngine::backup_set(const BackupSet& set, const std::optional<std::string>& password,
                                      SetFindings* findings, const std::optional<std::string>& database_password) {
    _check_cancelled();
    control.set_phase(PHASE_CAPTURING);
    _counters = RunReport();
    _chunk_size.reset();
    _capture_directory.reset();
    _database_password = database_password;
    // The run ends here on every way out, and so does any snapshot helper still running.
    struct EndLateHelpers {
        LateHelpers& late;
        ~EndLateHelpers() { late.end(); }
    } end_late_helpers{_late_helpers};
    if (set.is_local()) return set.is_image() ? _backup_local_image(set) : _backup_local_files(set, findings);
    return _backup_cloud(set, password);
}

std::vector<std::filesystem::path> BackupEngine::_sources(const BackupSet& set) const {
    std::vector<std::filesystem::path> sources;
    for (const std::string& text : set.sources())
        if (!text.empty()) sources.push_back(path_from_utf8(text));
    return sources;
}

BackupEngine::FileSequence BackupEngine::_files(const std::filesystem::path& source) {
    if (is_plain_file(source)) {
        auto given = std::make_shared<bool>(false);
        return [source, given]() -> std::optional<SourceFile> {
            if (*given) return std::nullopt;
            *given = true;
            return SourceFile{source, platform::catalogue_name(source.filename())};
        };
    }
    // Folders still to enter, the next one last, each with its relative path ("" for the source itself); and
    // the files of the folder entered last, given one by one before the next folder is entered.
    struct Walk {
        std::vector<std::pair<std::filesystem::path, std::string>> pending;
        std::vector<std::filesystem::path> files;
        std::string prefix;
        std::size_t next = 0;
    };
    auto walk = std::make_shared<Walk>();
    walk->pending.emplace_back(source, std::string());
    return [this, walk]() -> std::optional<SourceFile> {
        for (;;) {
            if (walk->next < walk->files.size()) {
                const auto& file = walk->files[walk->next++];
                return SourceFile{file, walk->prefix + platform::catalogue_name(file.filename())};
            }
            if (walk->pending.empty()) return std::nullopt;
            auto [folder, relative] = std::move(walk->pending.back());
            walk->pending.pop_back();
            _check_cancelled();
            Listing listing;
            if (const auto error = list_folder(folder, listing)) {
                _warning("Could not enumerate " + utf8_text(folder) + ": " + error->what(), true,
                         retryable_failure(*error));
            }
            walk->files = std::move(listing.files);
            walk->next = 0;
            walk->prefix = relative.empty() ? std::string() : relative + "/";
            for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it)
                walk->pending.emplace_back(*it, walk->prefix + platform::catalogue_name(it->filename()));
        }
    };
}

std::string BackupEngine::_root_label(const std::filesystem::path& path, std::size_t index) {
    // Read as text with both separators, so a Windows path gives the same label wherever it is read.
    std::string text = utf8_text(path);
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    const auto cut = text.find_last_of("/\\");
    std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    // A drive root ("C:", "C:\") is named by its letter.
    while (!name.empty() && name.back() == ':') name.pop_back();

    std::string cleaned;
    bool in_run = false;
    for (const char c : name) {
        const bool allowed = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
        if (allowed || c == '.' || c == '_' || c == ' ' || c == '-') {
            cleaned += c;
            in_run = false;
        } else if (!in_run) {
            cleaned += '_';
            in_run = true;
        }
    }
    const auto first = cleaned.find_first_not_of(" .");
    cleaned =
        first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of(" .") - first + 1);
    if (cleaned.empty()) cleaned = "source";

    std::string number = std::to_string(index);
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    return number + "-" + cleaned;
}

BackupEngine::FileSequence BackupEngine::_mapped_files(const std::vector<SourceMapping>& mappings,
                                                       const BackupSet& set) {
    struct State {
        std::vector<SourceMapping> mappings;
        std::size_t index = 0;  // the mapping after the current one
        FileSequence files;     // of the current mapping, empty before the first and after the last
        std::string label;      // "01-Name/" with several sources
        bool source_is_file = false;
        std::shared_ptr<void> export_guard;  // the export given last; dropped when the next item is asked for
    };
    auto state = std::make_shared<State>();
    state->mappings = mappings;
    const bool several = mappings.size() > 1;
    const bool firebird_export = set.firebird_export();
    const bool allow_raw = set.allow_raw_database_snapshot();
    auto record = std::make_shared<BackupSet>(set);

    return [this, state, several, firebird_export, allow_raw, record]() -> std::optional<SourceFile> {
        state->export_guard.reset();
        for (;;) {
            if (!state->files) {
                if (state->index >= state->mappings.size()) return std::nullopt;
                const auto& mapping = state->mappings[state->index++];
                _check_cancelled();
                std::error_code error;
                if (!std::filesystem::exists(mapping.read_path, error)) {
                    _warning("Source unavailable: " + utf8_text(mapping.source), true, true);
                    continue;
                }
                state->label = several ? _root_label(mapping.source, state->index) + "/" : std::string();
                state->source_is_file = is_plain_file(mapping.read_path);
                state->files = _files(mapping.read_path);
            }
            auto item = state->files();
            if (!item) {
                state->files = nullptr;
                continue;
            }
            const std::string inner = item->relative;
            item->relative = state->label + inner;
            if (!is_database_file(item->path)) return item;

            const auto& mapping = state->mappings[state->index - 1];
            const std::string extension = lower_ascii(utf8_text(item->path.extension()));
            const std::string& relative = item->relative;
            if ((extension == ".fdb" || extension == ".gdb") && firebird_export && _options.firebird_exporter) {
                const auto live = state->source_is_file ? mapping.source : mapping.source / path_from_utf8(inner);
                try {
                    const Status export_status = [this](const std::string& text) { _status(text); };
                    DatabaseExport exported =
                        _options.firebird_exporter(live, *record, _database_password, control, export_status);
                    state->export_guard = std::move(exported.cleanup);
                    return SourceFile{exported.file, relative + ".fbk", state->export_guard};
                } catch (const SourceReadError& error) {
                    _warning("Skipped " + relative + ": " + error.what(), true, error.retryable);
                    continue;
                }
            }
            if (!allow_raw) {
                _warning("Skipped " + relative +
                             ": possible live database. Enable Firebird native exports for .fdb/.gdb, or select a "
                             "completed database-native export (Firebird: gbak/nbackup). A raw VSS copy is not "
                             "database-safe.",
                         true, false);
                continue;
            }
            if (!mapping.snapshot) {
                _warning("Skipped " + relative +
                             ": possible live database. Select a completed database-native export (Firebird: "
                             "gbak/nbackup), or enable VSS for an unverified raw snapshot copy.",
                         true, false);
                continue;
            }
            _warning(relative +
                     ": raw database snapshot only; application consistency is NOT verified. A database-native "
                     "backup and restore test are required.");
            return item;
        }
    };
}

std::pair<long long, long long> BackupEngine::_estimate_work(const std::vector<SourceMapping>& mappings) {
    status(SCANNING_MESSAGE);
    progress(0.0);
    long long count = 0;
    long long bytes = 0;
    const auto add_file = [&](const std::filesystem::path& file) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (error) return;
        ++count;
        bytes += static_cast<long long>(size);
    };
    for (const auto& mapping : mappings) {
        std::error_code error;
        if (!std::filesystem::exists(mapping.read_path, error) || is_link(mapping.read_path)) continue;
        if (std::filesystem::is_regular_file(mapping.read_path, error)) {
            add_file(mapping.read_path);
            continue;
        }
        if (!std::filesystem::is_directory(mapping.read_path, error)) continue;
        std::vector<std::filesystem::path> pending{mapping.read_path};
        while (!pending.empty()) {
            const auto folder = std::move(pending.back());
            pending.pop_back();
            _check_cancelled();
            Listing listing;
            list_folder(folder, listing);  // listing errors only make the estimate smaller
            for (const auto& file : listing.files) add_file(file);
            for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it) pending.push_back(*it);
        }
    }
    status("Approximately " + group_thousands(count) + " files · " + group_thousands(bytes) +
           " source bytes. Source changes and native exports can change these totals.");
    return {count, bytes};
}

FileCapture BackupEngine::_capture(const std::filesystem::path& path, const std::string& relative,
                                   const std::optional<ChunkKey>& key, const std::optional<std::string>& salt) {
    CaptureOptions options;
    options.key = key;
    options.salt = salt;
    options.cancel = [this] { _check_cancelled(); };
    options.status = status;
    options.retry_wait = [this](double seconds) { _retry_wait(seconds); };
    options.chunk_size = _chunk_size;
    options.cache_folder = _capture_directory;
    return capture_file(path, relative, std::move(options));
}

std::string BackupEngine::_hash_file(const std::filesystem::path& path) {
    // The catalogue's whole-file hash, in the engine's block size with a safe point before each block.
    return hash_file(
        path, [this] { _check_cancelled(); }, HASH_BLOCK_SIZE);
}

void BackupEngine::_status(const std::string& text) {
    if (_deferred_warnings)
        _deferred_warnings->push_back({text});
    else
        status(text);
}

void BackupEngine::_warning(const std::string& message, bool skipped, bool retryable) {
    if (_deferred_warnings) {
        _deferred_warnings->push_back({message, true, skipped, retryable});
        return;
    }
    ++_counters.warning_count;
    if (skipped) ++_counters.skipped_files;
    if (skipped && retryable) ++_counters.retryable_skipped_files;
    if (_counters.warnings.size() < MAX_KEPT_WARNINGS)
        _counters.warnings.push_back(cut_code_points(message, WARNING_TEXT_LIMIT));
    status(message);
}

ordered_json BackupEngine::_report() const {
    ordered_json report;
    report["warnings"] = _counters.warnings;
    report["warning_count"] = _counters.warning_count;
    report["skipped_files"] = _counters.skipped_files;
    report["retryable_skipped_files"] = _counters.retryable_skipped_files;
    return report;
}

std::string BackupEngine::_result_status() const {
    if (_counters.skipped_files > 0) return "partial";
    if (_counters.warning_count > 0) return "warning";
    return "complete";
}

void BackupEngine::_retry_wait(double seconds) {
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
    if (control.wait_cancelled(timeout)) _check_cancelled();
}

}  // namespace halvane
