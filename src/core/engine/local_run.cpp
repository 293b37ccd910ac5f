// The steps of a local file run (LocalRun, local_run.h): stable captures into the plain mirror, the run's
// changed-only history of the versions it replaces or removes, the history index, the folders of the point, the
// many-files-at-once capture, and the set folder's own steps before them. The run's order is
// BackupEngine::_backup_local_files (local_backup.cpp).
#include "core/engine/local_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/catalog/local_catalog.h"
#include "core/catalog/retention.h"
#include "core/engine/backup_engine.h"
#include "core/paths/catalogue_names.h"
#include "core/paths/paths.h"
#include "core/shell/backup_set.h"
#include "util/file_open.h"
#include "util/hashing.h"
#include "util/ordered_pool.h"
#include "util/tempfiles.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

const char* const OWNERSHIP_DAMAGED =
    "Local backup ownership metadata is damaged; existing files were kept. Choose a new destination.";
const char* const FOREIGN_OWNER =
    "This local backup directory belongs to another backup set or account. Choose a different destination; no "
    "existing files were changed.";
const char* const CLAIMED_BY_OTHER =
    "Another backup set claimed this destination. Retry or choose a different destination; existing files were "
    "kept.";
const char* const CATALOGUE_DAMAGED =
    "The existing local catalogue is damaged. Existing copies were kept; choose a new destination or recover the "
    "catalogue before continuing.";
const char* const INVALID_MANIFEST_PATH = "Invalid path in local backup manifest; no deletion performed";
const char* const PATH_TOO_LONG = ": the path is too long for the backup destination";
// Room for the temporary file that stands beside a file while it is written (".halvane-<12>.part").
constexpr std::size_t TEMPORARY_NAME_ROOM = 32;

// ---- Small file-system steps that fail with OsError ------------------------------------------------------

void make_dirs(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw os_error(error, path);
}

void remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) throw os_error(error, path);
}

void remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) throw os_error(error, path);
}

fs::file_status node_status(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error);
}

bool is_file_node(const fs::path& path) { return fs::is_regular_file(node_status(path)); }
bool is_folder_node(const fs::path& path) { return fs::is_directory(node_status(path)); }

// A file opened for writing, closed on every way out; `close` reports what the close itself found.
class OutputFile {
public:
    OutputFile(std::FILE* file, fs::path path) : _file(file), _path(std::move(path)) {}
    ~OutputFile() {
        if (_file) std::fclose(_file);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, std::size_t size) {
        if (size && std::fwrite(data, 1, size, _file) != size) throw_errno(_path);
    }
    void sync() { platform::sync_file(_file); }
    void close() {
        std::FILE* file = _file;
        _file = nullptr;
        if (std::fclose(file) != 0) throw_errno(_path);
    }

private:
    std::FILE* _file;
    fs::path _path;
};

// The path with links followed as far as it exists, without a trailing separator.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = platform::absolute_path(path);
    fs::path result = platform::resolved_path(absolute, error);
    if (error) result = platform::normal_path(absolute);
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

// Whether `path` is `root` itself or lies below it, by the platform's rules of comparison.
bool within(const fs::path& root, const fs::path& path) {
    for (fs::path at = path;; at = at.parent_path()) {
        if (platform::same_path(at, root)) return true;
        if (at == at.parent_path() || at.empty()) return false;
    }
}

bool strictly_within(const fs::path& root, const fs::path& path) {
    return !platform::same_path(root, path) && within(root, path);
}

std::size_t depth(const ordered_json& entry) {
    const auto& text = entry["relative_path"].get_ref<const std::string&>();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

// Every leading run of components of a "/"-path short of the whole path ("a", "a/b" for "a/b/c").
std::vector<std::string> proper_ancestors(const std::string& relative) {
    std::vector<std::string> result;
    for (std::size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1))
        result.push_back(relative.substr(0, at));
    return result;
}

// "/"-joined components of `path` below `base`.
std::string relative_text(const fs::path& path, const fs::path& base) {
    std::string text;
    for (const auto& part : path.lexically_relative(base)) {
        if (!text.empty()) text += '/';
        text += platform::catalogue_name(part);
    }
    return text;
}

// The file-system path a catalogue path stands for below a folder: a case twin's catalogue name and its plain
// name are one file on this system, so what leaves the mirror is decided by these, never by catalogue paths.
fs::path native_form(const std::string& relative) {
    fs::path path;
    for (const std::string& part : split(relative, '/')) path /= platform::native_name(part);
    return path;
}

// The catalogue path of the file on disk that `relative` stands for, each name mapped on its own: a case twin's
// mapped letter is dropped. A history folder holds files by their names on disk, so its index names them so.
std::string plain_form(const std::string& relative) {
    std::string text;
    for (const std::string& part : split(relative, '/')) {
        if (!text.empty()) text += '/';
        text += platform::catalogue_name(platform::native_name(part));
    }
    return text;
}

template <typename Paths>
std::set<fs::path> native_forms(const Paths& paths) {
    std::set<fs::path> forms;
    for (const std::string& path : paths) forms.insert(native_form(path));
    return forms;
}

std::string modified_text(std::int64_t modified_ns) {
    const auto micro = std::chrono::floor<std::chrono::microseconds>(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(modified_ns)));
    return iso_utc(micro);
}

const std::string& entry_path(const ordered_json& entry) {
    return entry["relative_path"].get_ref<const std::string&>();
}

ordered_json member(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? ordered_json() : *it;
}

// Gives a mirror file the source's modification time. A file that carries it already is left alone: an unchanged
// file then costs no write at all, not even of its inode.
void date_mirror_file(const fs::path& mirror_path, const std::string& modified_at) {
    const auto modified = parse_iso(modified_at);
    if (!modified) return;
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified->time_since_epoch()).count();
    try {
        if (platform::file_status(mirror_path).modified_ns == ns) return;
    } catch (const OsError&) {
        // Dated below, which reports what is wrong with the file.
    }
    platform::set_file_times(mirror_path, ns, ns);
}

std::size_t local_worker_count(std::size_t configured) {
    if (configured > 0) return configured;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, LOCAL_MAX_WORKERS);
}

// ---- Steps of the run --------------------------------------------------------------------------------------

// The marker holds the set's id and owner as stored, so that it matches the record byte for byte.
ordered_json stored_or_null(const BackupSet& set, std::string_view key) {
    return set.stored(key).value_or(ordered_json());
}

// Writes the ownership marker of `set` over the one at `marker` through a synced temporary file and a rename, so
// that a reader sees the old marker or the new one, never a torn one.
void replace_marker(const fs::path& marker, const BackupSet& set) {
    ordered_json value;
    value["job_id"] = stored_or_null(set, "id");
    value["owner_id"] = stored_or_null(set, "owner_id");
    fs::path temporary;
    std::FILE* file = create_unique_file(marker.parent_path(), ".catalogue-", ".tmp", temporary);
    TempPathGuard guard(temporary);
    OutputFile out(file, temporary);
    const std::string text = dump_line(value);
    out.write(text.data(), text.size());
    out.sync();
    out.close();
    rename_over(temporary, marker);
    guard.release();
}

// Claims the set folder through its ownership marker, created exclusively so that of two first runs exactly
// one wins; a marker of another set or account stops the run before anything is changed. A marker of this set
// written before any account signed in (its owner null) is taken over by the account that adopted the set:
// it is the same set, and refusing it would stop every run of the set for good after signing in.
void claim_set_folder(const fs::path& set_folder, const BackupSet& set) {
    const fs::path marker = safe_output(set_folder, OWNERSHIP_MARKER);
    std::error_code error;
    if (fs::exists(marker, error)) {
        ordered_json value;
        try {
            value = read_json(marker);
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error(OWNERSHIP_DAMAGED));
        }
        if (member(value, "job_id") != stored_or_null(set, "id")) throw std::runtime_error(FOREIGN_OWNER);
        const ordered_json owner = member(value, "owner_id");
        const ordered_json set_owner = stored_or_null(set, "owner_id");
        if (owner == set_owner) return;
        if (owner.is_null() && set_owner.is_string() && !set_owner.get_ref<const std::string&>().empty()) {
            replace_marker(marker, set);
            return;
        }
        throw std::runtime_error(FOREIGN_OWNER);
    }
    ordered_json value;
    value["job_id"] = stored_or_null(set, "id");
    value["owner_id"] = stored_or_null(set, "owner_id");
    // Exclusive creation; another writer's marker (or a planted link) is never opened.
    std::FILE* file = open_new_file(marker);
    if (!file) {
        if (errno == EEXIST) throw std::runtime_error(CLAIMED_BY_OTHER);
        throw_errno(marker);
    }
    OutputFile out(file, marker);
    const std::string text = dump_line(value);
    out.write(text.data(), text.size());
    // On disk before any catalogue content, so a claimed folder never holds an empty marker.
    out.sync();
    out.close();
}

// The validated previous mirror manifest, or an empty one.
ordered_json read_previous_manifest(const fs::path& set_folder, ManifestEntries& entries) {
    try {
        const fs::path path = set_folder / MIRROR_MANIFEST;
        std::error_code error;
        ordered_json previous = fs::exists(path, error) ? read_json(path) : ordered_json::object();
        entries = validate_manifest(previous);
        return previous;
    } catch (const OsError&) {
        std::throw_with_nested(std::runtime_error(CATALOGUE_DAMAGED));
    } catch (const ValueError&) {
        std::throw_with_nested(std::runtime_error(CATALOGUE_DAMAGED));
    }
}

// Whether `name` has the form `prefix`*`suffix` with something in between.
bool temporary_form(const std::string& name, std::string_view prefix, std::string_view suffix) {
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// Removes what killed runs of this set left behind in the set folder it owns: only the catalogue's own
// temporary name forms, each only where the catalogue makes it, and never a mirror or history file that a
// point or history index lists (a source may hold a file of such a name). Links are never entered.
void remove_stale_temporaries(const fs::path& set_folder, const ManifestEntries& previous) {
    std::unordered_set<std::string> listed;  // catalogue paths under current/ and history/<stamp>/
    for (const auto& entry : previous.files) listed.insert("current/" + entry_path(entry));
    std::error_code error;
    for (fs::directory_iterator it(set_folder / "history-index", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = utf8_text(it->path().filename());
        if (!name.ends_with(".json") || !is_stamp(name.substr(0, name.size() - 5))) continue;
        try {
            const ordered_json index = read_json(it->path());
            const auto hashes = index.find("file_hashes");
            if (hashes == index.end() || !hashes->is_object()) continue;
            for (const auto& item : hashes->items())
                listed.insert("history/" + name.substr(0, name.size() - 5) + "/" + item.key());
        } catch (const std::exception&) {
            // An index that cannot be read protects its folder as a whole below.
            listed.insert("history/" + name.substr(0, name.size() - 5) + "/*");
        }
    }
    std::vector<fs::path> stale;
    // Every folder below the set folder, links not entered; a folder that cannot be listed is passed over.
    std::vector<fs::path> folders{set_folder};
    std::vector<fs::path> candidates;  // files of a temporary name form
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::vector<platform::FolderEntry> entries;
        try {
            entries = platform::read_folder(folder);
        } catch (const OsError&) {
            continue;
        }
        for (auto& entry : entries) {
            if (entry.type == fs::file_type::directory) {
                folders.push_back(folder / entry.name);
                continue;
            }
            if (entry.type != fs::file_type::regular) continue;
            // Most files are mirror files and blobs: the name settles them without working out their path.
            const std::string name = utf8_text(entry.name);
            if (temporary_form(name, ".halvane-", ".part") || temporary_form(name, ".retaining-", ".part") ||
                temporary_form(name, ".content-", ".tmp") || temporary_form(name, ".catalogue-", ".tmp"))
                candidates.push_back(folder / entry.name);
        }
    }
    for (const fs::path& path : candidates) {
        const std::string name = utf8_text(path.filename());
        const std::string relative = relative_text(path, set_folder);
        const std::string top = relative.substr(0, relative.find('/'));
        bool remove = false;
        if (top == "current") {
            remove = temporary_form(name, ".halvane-", ".part") && !listed.count(relative);
        } else if (top == "history") {
            const auto second = relative.find('/', top.size() + 1);
            const bool index_unreadable =
                second != std::string::npos && listed.count(relative.substr(0, second) + "/*") > 0;
            remove = temporary_form(name, ".retaining-", ".part") && !listed.count(relative) && !index_unreadable;
        } else if (top == "contents") {
            remove = temporary_form(name, ".content-", ".tmp");
        } else if (top == name || top == "snapshots" || top == "history-index") {
            remove = temporary_form(name, ".catalogue-", ".tmp");
        }
        if (remove) stale.push_back(path);
    }
    for (const auto& path : stale) fs::remove(path, error);
}

// Hashes the mirror copy of the file being captured on a thread of its own, so the two reads overlap; the
// comparison still happens with the capture open, exactly as if the mirror were hashed afterwards. Only files of
// some size go here: for small ones a hand-over costs more than the hash.
class MirrorHasher {
public:
    static constexpr std::uint64_t MIN_BYTES = 256 * 1024;

    // `hash` is the engine's whole-file hash (with its checkpoints), called on the hasher's thread.
    explicit MirrorHasher(std::function<std::string(const fs::path&)> hash)
        : _hash_file(std::move(hash)), _worker([this] { work(); }) {}
    ~MirrorHasher() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _worker.join();
    }
    MirrorHasher(const MirrorHasher&) = delete;
    MirrorHasher& operator=(const MirrorHasher&) = delete;

    // Starts hashing `path`, once the hash started before has ended (its result is dropped).
    void start(const fs::path& path) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return !_job; });
        _job = path;
        _hash.reset();
        _error = nullptr;
        _running = true;
        lock.unlock();
        _changed.notify_all();
    }

    // The hash of the file given to `start`; its error (BackupCancelled, OsError) is thrown here.
    std::string result() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return !_running; });
        if (_error) std::rethrow_exception(_error);
        return *_hash;
    }

    // Waits for a hash in progress, whose result is no longer wanted.
    void settle() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return !_running; });
    }

private:
    void work() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [this] { return _stop || _job; });
            if (!_job) return;
            const fs::path path = *_job;
            lock.unlock();
            std::optional<std::string> hash;
            std::exception_ptr error;
            try {
                hash = _hash_file(path);
            } catch (...) {
                error = std::current_exception();  // handed to the run's thread by result()
            }
            lock.lock();
            _hash = std::move(hash);
            _error = error;
            _job.reset();
            _running = false;
            _changed.notify_all();
        }
    }

    std::function<std::string(const fs::path&)> _hash_file;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::optional<fs::path> _job;
    std::optional<std::string> _hash;
    std::exception_ptr _error;
    bool _running = false;
    bool _stop = false;
    std::thread _worker;  // last: it starts once everything it uses exists
};

}  // namespace

// ---- The set folder's steps, for the run's order ------------------------------------------------------------
namespace local_steps {

void make_dirs(const fs::path& path) { halvane::make_dirs(path); }
fs::path resolved(const fs::path& path) { return halvane::resolved(path); }
bool within(const fs::path& root, const fs::path& path) { return halvane::within(root, path); }
const std::string& entry_path(const ordered_json& entry) { return halvane::entry_path(entry); }
std::size_t local_worker_count(std::size_t configured) { return halvane::local_worker_count(configured); }
void claim_set_folder(const fs::path& set_folder, const BackupSet& set) { halvane::claim_set_folder(set_folder, set); }
ordered_json read_previous_manifest(const fs::path& set_folder, ManifestEntries& entries) {
    return halvane::read_previous_manifest(set_folder, entries);
}
void remove_stale_temporaries(const fs::path& set_folder, const ManifestEntries& previous) {
    halvane::remove_stale_temporaries(set_folder, previous);
}

}  // namespace local_steps

// Reads the blobs of files already captured while the capture goes on, so that save_point finds their checks
// made: the bytes of an unchanged file's blob are read beside the capture instead of after it. Only the reading
// moves; save_point still judges every blob in entry order, and a blob not read in time (or whose reading failed)
// is read there as before.
class BlobReadAhead {
public:
    static constexpr std::size_t READERS = 3;

    BlobReadAhead(fs::path set_folder, Checkpoint checkpoint)
        : _set_folder(std::move(set_folder)), _checkpoint(std::move(checkpoint)) {
        try {
            for (std::size_t i = 0; i < READERS; ++i) _readers.emplace_back([this] { work(); });
        } catch (...) {
            stop(true);
            throw;
        }
    }
    ~BlobReadAhead() { stop(true); }
    BlobReadAhead(const BlobReadAhead&) = delete;
    BlobReadAhead& operator=(const BlobReadAhead&) = delete;

    // Asks for the blob of `hash`, once per hash.
    void add(const std::string& hash) {
        {
            std::lock_guard lock(_mutex);
            if (_stopping || !_asked.insert(hash).second) return;
            _queue.push_back(hash);
        }
        _changed.notify_one();
    }

    // What was read so far: blobs still waiting are left to save_point, those being read are finished first.
    BlobHashes finish() {
        stop(false);
        return std::move(_read);
    }

private:
    void stop(bool abandon) {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            _abandon = _abandon || abandon;
            _queue.clear();
        }
        _changed.notify_all();
        for (auto& reader : _readers)
            if (reader.joinable()) reader.join();
        _readers.clear();
    }

    void work() {
        const Checkpoint checkpoint = [this] {
            if (_abandon) throw BackupCancelled(CANCELLED_MESSAGE);
            _checkpoint();
        };
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_queue.empty()) return;
            const std::string hash = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            std::optional<std::string> read;
            try {
                read = read_blob_hash(_set_folder, hash, checkpoint);
            } catch (...) {
                // Cancelled, or the blob could not be read: save_point meets either at its turn.
            }
            lock.lock();
            if (read) _read.emplace(hash, std::move(*read));
        }
    }

    const fs::path _set_folder;
    const Checkpoint _checkpoint;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::string> _queue;
    std::unordered_set<std::string> _asked;
    BlobHashes _read;
    std::atomic<bool> _abandon{false};
    bool _stopping = false;
    std::vector<std::thread> _readers;
};

LocalRun::LocalRun(BackupEngine& engine, const BackupSet& set, fs::path set_folder, fs::path mirror)
    : engine(engine),
      set(set),
      set_folder(std::move(set_folder)),
      mirror(std::move(mirror)),
      history_stamp(stamp(utc_now())),
      _buffer(new unsigned char[CHUNK_SIZE]) {}

LocalRun::~LocalRun() = default;

void LocalRun::start_read_ahead(Checkpoint checkpoint) {
    _read_ahead = std::make_unique<BlobReadAhead>(set_folder, std::move(checkpoint));
    read_ahead = _read_ahead.get();
}

BlobHashes LocalRun::finish_read_ahead() {
    read_ahead = nullptr;
    if (!_read_ahead) return {};
    BlobHashes read = _read_ahead->finish();
    _read_ahead.reset();
    return read;
}

FileCapture LocalRun::take_capture(const fs::path& path, const std::string& relative) {
    CaptureOptions options;
    options.cancel = [this] { engine._check_cancelled(); };
    options.status = engine.status;
    options.retry_wait = [this](double seconds) { engine._retry_wait(seconds); };
    options.chunk_size = engine._chunk_size;
    options.cache_folder = engine._capture_directory;
    options.recycled = std::move(_cache);
    return capture_file(path, relative, std::move(options));
}

std::optional<std::string> LocalRun::storable(const std::string& relative) {
    try {
        std::string admitted = catalogue_paths.admit(relative);
        std::filesystem::path longest = platform::absolute_path(set_folder) / "history" / history_stamp;
        for (const std::string& part : split(admitted, '/')) longest /= platform::native_name(part);
        if (!platform::path_fits(longest, TEMPORARY_NAME_ROOM)) {
            // One such path must not stop the set: the rest is still protected.
            engine._warning("Skipped " + admitted + PATH_TOO_LONG, true, false);
            return std::nullopt;
        }
        return admitted;
    } catch (const ValueError& error) {
        // Whatever the catalogue cannot hold must not end the run: it is one skipped item.
        engine._warning("Skipped " + relative + ": " + error.what(), true, false);
        return std::nullopt;
    }
}

bool LocalRun::below_skipped_folder(const std::string& relative) const {
    if (skipped_folders.empty()) return false;
    const auto ancestors = proper_ancestors(relative);
    return std::any_of(ancestors.begin(), ancestors.end(),
                       [&](const std::string& ancestor) { return skipped_folders.count(ancestor) > 0; });
}

void LocalRun::retain_current(const std::string& relative, const fs::path& mirror_path,
                              const std::optional<std::string>& known_hash) {
    if (!is_file_node(mirror_path)) return;
    const fs::path place = safe_output(set_folder, "history/" + history_stamp + "/" + relative);
    make_dirs(place.parent_path());
    // The mirror file is about to be replaced or removed, never changed in place: a second name for it keeps the
    // version without copying a byte. Drives without hard links (FAT, exFAT) get the verified copy below.
    {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(place, error)) && !error) {
            fs::create_hard_link(mirror_path, place, error);
            if (!error) {
                history_checksums[plain_form(relative)] = known_hash ? *known_hash : engine._hash_file(place);
                return;
            }
        }
    }
    fs::path temporary;
    std::FILE* file = create_unique_file(place.parent_path(), ".retaining-", ".part", temporary);
    TempPathGuard guard(temporary);
    OutputFile out(file, temporary);
    Sha256 digest;
    {
        platform::InputFile in(mirror_path, platform::InputFile::AccessTime::keep);
        for (;;) {
            checkpoint();
            const std::size_t got = in.read(_buffer.get(), CHUNK_SIZE);
            if (got == 0) break;
            digest.update(_buffer.get(), got);
            out.write(_buffer.get(), got);
        }
        in.close();
    }
    out.close();
    std::error_code error;
    const auto times = fs::last_write_time(mirror_path, error);
    if (!error) fs::last_write_time(temporary, times, error);
    if (error) throw os_error(error, temporary);
    const auto permissions = fs::status(mirror_path, error).permissions();
    if (!error) fs::permissions(temporary, permissions, error);
    if (error) throw os_error(error, temporary);

    const std::string hash = to_hex(digest.final());
    if (engine._hash_file(temporary) != hash)
        throw std::runtime_error("Retained version verification failed: " + relative);
    rename_over(temporary, place);
    guard.release();
    history_checksums[plain_form(relative)] = hash;
}

void LocalRun::prepare_output(const std::string& relative, const fs::path& mirror_path) {
    // A file where a folder of the new path must be: the source turned that file into a folder.
    fs::path ancestor_path = mirror;
    for (const std::string& part : relative_parts(relative)) {
        ancestor_path /= platform::native_name(part);
        if (ancestor_path == mirror_path) break;
        if (!is_file_node(ancestor_path)) continue;
        const std::string ancestor = relative_text(ancestor_path, mirror);
        retain_current(ancestor, safe_output(mirror, ancestor));
        remove_file(ancestor_path);
    }
    // A folder where the file must be: the source turned that folder into a file.
    if (!is_folder_node(mirror_path)) return;
    auto files = engine._files(mirror_path);
    while (auto item = files()) retain_current(relative + "/" + item->relative, item->path);
    // Every node below is tested before anything is deleted, so a link anywhere stops the run first.
    std::error_code error;
    for (fs::recursive_directory_iterator it(mirror_path, error), end; !error && it != end; it.increment(error))
        safe_output(mirror, relative_text(it->path(), mirror));
    if (error) throw os_error(error, mirror_path);
    remove_tree(mirror_path);
}

void LocalRun::write_mirror_file(FileCapture& capture, const std::string& relative, const fs::path& mirror_path) {
    write_mirror_file(capture.cache(), capture.manifest(), relative, mirror_path);
}

void LocalRun::write_mirror_file(platform::AnonymousFile& cache, const ordered_json& manifest,
                                 const std::string& relative, const fs::path& mirror_path) {
    prepare_output(relative, mirror_path);
    retain_current(relative, mirror_path);
    make_dirs(mirror_path.parent_path());
    fs::path temporary;
    std::FILE* file = create_unique_file(mirror_path.parent_path(), ".halvane-", ".part", temporary);
    TempPathGuard guard(temporary);
    OutputFile out(file, temporary);
    cache.rewind();
    for (;;) {
        checkpoint();
        const std::size_t got = cache.read(_buffer.get(), CHUNK_SIZE);
        if (got == 0) break;
        out.write(_buffer.get(), got);
    }
    out.close();
    if (engine._hash_file(temporary) != manifest["file_hash"].get<std::string>())
        throw std::runtime_error("Local copy verification failed: " + relative);
    rename_over(temporary, mirror_path);
    guard.release();
    copied_bytes += manifest["size_bytes"].get<long long>();
}

std::vector<ordered_json> LocalRun::folder_entries(const std::vector<SourceMapping>& mapping) {
    std::vector<ordered_json> entries;
    const bool several = mapping.size() > 1;
    for (std::size_t index = 0; index < mapping.size(); ++index) {
        const fs::path& top = mapping[index].read_path;
        std::error_code top_error;
        if (!fs::is_directory(top, top_error)) continue;
        const std::string label = several ? BackupEngine::_root_label(mapping[index].source, index + 1) : "";
        // Folders still to visit, the next one last, with their relative paths from the read path.
        std::vector<std::pair<fs::path, std::string>> pending{{top, ""}};
        while (!pending.empty()) {
            auto [folder, inner] = std::move(pending.back());
            pending.pop_back();
            checkpoint();
            std::vector<std::pair<fs::path, std::string>> children;
            std::error_code error;
            fs::directory_iterator it(folder, error);
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                std::error_code status_error;
                const auto status = it->symlink_status(status_error);
                if (status_error || !fs::is_directory(status)) continue;
                if (std::find(DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end(), utf8_text(it->path().filename())) !=
                    DEFAULT_EXCLUDES.end())
                    continue;
                const std::string name = platform::catalogue_name(it->path().filename());
                bool link = true;
                try {
                    link = platform::is_link_or_junction(it->path());
                } catch (const OsError&) {
                }
                if (link) continue;
                children.emplace_back(it->path(), inner.empty() ? name : inner + "/" + name);
            }
            std::string modified;
            if (!error) {
                try {
                    modified = modified_text(platform::file_status(folder).modified_ns);
                } catch (const OsError& failure) {
                    error = std::error_code(failure.errno_value ? failure.errno_value : EIO, std::generic_category());
                }
            }
            if (error) {
                engine._warning("Could not enumerate " + utf8_text(folder) + ": " + os_error(error, folder).what(),
                                true, false);
                continue;
            }
            std::string relative = inner;
            if (several) relative = inner.empty() ? label : label + "/" + inner;
            if (!relative.empty()) {
                const auto admitted = storable(relative);
                if (!admitted) {
                    skipped_folders.insert(relative);
                    continue;
                }
                relative = *admitted;
                safe_output(mirror, relative);
                ordered_json entry;
                entry["relative_path"] = relative;
                entry["modified_at"] = modified;
                entries.push_back(std::move(entry));
            }
            for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(*child);
        }
    }
    return entries;
}

void LocalRun::capture_files(const std::vector<SourceMapping>& mapping, long long estimated) {
    MirrorHasher hasher([this](const fs::path& path) { return engine._hash_file(path); });
    auto files = engine._mapped_files(mapping, set);
    while (auto item = files()) {
        checkpoint();
        if (below_skipped_folder(item->relative)) continue;
        const auto admitted = storable(item->relative);
        if (!admitted) continue;
        const std::string& relative = *admitted;
        engine.status("Capturing file " + group_thousands(static_cast<long long>(captured.size()) + 1) +
                      " of approximately " + group_thousands(estimated) + ": " + relative);
        const fs::path mirror_path = safe_output(mirror, relative);
        // The mirror file's size, or nothing when there is no file: a different size settles the comparison
        // without reading it.
        std::optional<std::uint64_t> mirror_size;
        if (is_file_node(mirror_path)) {
            std::error_code error;
            const auto size = fs::file_size(mirror_path, error);
            if (!error) mirror_size = size;
        }
        bool hashing_ahead = false;
        if (mirror_size && *mirror_size >= MirrorHasher::MIN_BYTES) {
            std::error_code error;
            const auto source_size = fs::file_size(item->path, error);
            hashing_ahead = !error && source_size == *mirror_size;
        }
        if (hashing_ahead) hasher.start(mirror_path);
        std::optional<FileCapture> capture;
        try {
            capture.emplace(take_capture(item->path, relative));
        } catch (const SourceReadError& error) {
            if (hashing_ahead) hasher.settle();
            engine._warning(std::string("Skipped ") + error.what(), true, error.retryable);
            continue;
        }
        const ordered_json& manifest = capture->manifest();
        const std::string& hash = manifest["file_hash"].get_ref<const std::string&>();
        const auto size = manifest["size_bytes"].get<long long>();
        bool changed = !mirror_size || static_cast<long long>(*mirror_size) != size;
        if (hashing_ahead) {
            const std::string mirror_hash = hasher.result();
            changed = changed || mirror_hash != hash;
        } else if (!changed) {
            changed = engine._hash_file(mirror_path) != hash;
        }
        if (changed) write_mirror_file(*capture, relative, mirror_path);
        _cache = capture->release_cache();
        date_mirror_file(mirror_path, manifest["modified_at"].get_ref<const std::string&>());

        ordered_json entry;
        entry["relative_path"] = relative;
        entry["size_bytes"] = size;
        entry["file_hash"] = hash;
        entry["modified_at"] = manifest["modified_at"];
        captured.push_back(std::move(entry));
        captured_paths.insert(relative);
        captured_folded.emplace(casefold(relative), relative);
        total_bytes += size;
        const double done = static_cast<double>(captured.size()) / static_cast<double>(std::max(estimated, 1LL));
        engine.progress(std::min(0.85, 0.85 * done));
        engine.status("Captured " + group_thousands(static_cast<long long>(captured.size())) + " files · " +
                      group_thousands(total_bytes) + " bytes · " + relative);
    }
}

// ---- The parallel capture ----------------------------------------------------------------------------------
//
// The run's thread walks the selection and applies every effect; the pool's workers do, for many files at once,
// what has no effect outside the file's own work: the stable capture, the hash of the mirror copy and, for a
// changed file, its verified temporary copy beside the mirror file. A file whose capture shows it equal to its
// mirror copy is read, never written: its capture keeps no bytes. The selection's own messages (an unreadable
// folder, a name Windows cannot hold) are held back with the file that follows them, and a capture's retry
// messages with that file, so messages, warnings and progress come in the order of the one-at-a-time loop.

// Status texts and warnings raised by the selection while it runs ahead of the capture, for their turn.
using DeferredEvents = std::vector<BackupEngine::DeferredEvent>;

struct CaptureTask {
    DeferredEvents events;
    std::exception_ptr failure;  // of the selection or the path rules, thrown at its turn
    bool is_file = false;
    fs::path path;
    std::string relative;
    fs::path mirror_path;
};

struct CaptureOutcome {
    DeferredEvents events;
    std::exception_ptr failure;
    bool is_file = false;
    std::string relative;
    fs::path mirror_path;
    std::vector<std::string> statuses;  // of the capture (retries), in order
    std::optional<SourceReadError> skipped;
    ordered_json manifest;
    bool changed = false;
    std::unique_ptr<platform::AnonymousFile> cache;  // the captured bytes, for a change written at its turn
    std::unique_ptr<TempPathGuard> prepared;         // a verified copy of them beside the mirror file
    std::optional<std::string> mirror_hash;          // of the mirror file it replaces, when that was read
};

class ParallelCapture {
public:
    // Mirror copies of at least this size are hashed beside their capture rather than after it.
    static constexpr std::uint64_t OVERLAP_BYTES = 8 * 1024 * 1024;

    ParallelCapture(LocalRun& run, std::size_t workers) : _run(run), _engine(run.engine), _caches(workers) {}

    void run(const std::vector<SourceMapping>& mapping, long long estimated, std::size_t workers);

private:
    CaptureTask next_task(BackupEngine::FileSequence& files, bool& more);
    CaptureOutcome work(CaptureTask& task, std::size_t worker);
    void apply(CaptureOutcome& outcome, long long estimated);
    void replay(DeferredEvents& events);
    void cancel_point() const {
        if (_abandon) throw BackupCancelled(CANCELLED_MESSAGE);
        _engine._check_cancelled();
    }

    LocalRun& _run;
    BackupEngine& _engine;
    std::atomic<bool> _abandon{false};
    std::vector<std::unique_ptr<platform::AnonymousFile>> _caches;  // one per worker, reused
};

CaptureTask ParallelCapture::next_task(BackupEngine::FileSequence& files, bool& more) {
    CaptureTask task;
    struct Hold {
        BackupEngine& engine;
        ~Hold() { engine._deferred_warnings = nullptr; }
    } hold{_engine};
    _engine._deferred_warnings = &task.events;
    try {
        for (;;) {
            auto item = files();
            if (!item) {
                more = false;
                break;
            }
            if (_run.below_skipped_folder(item->relative)) continue;
            // The catalogue form of the path, as the one-at-a-time loop stores it.
            auto admitted = _run.storable(item->relative);
            if (!admitted) continue;
            task.is_file = true;
            task.mirror_path = safe_output(_run.mirror, *admitted);
            task.path = std::move(item->path);
            task.relative = std::move(*admitted);
            break;
        }
    } catch (...) {
        task.failure = std::current_exception();
        task.is_file = false;
        more = false;
    }
    return task;
}

void ParallelCapture::replay(DeferredEvents& events) {
    for (const auto& event : events)
        if (event.warning)
            _engine._warning(event.text, event.skipped, event.retryable);
        else
            _engine.status(event.text);
}

// The worker's capture cache as the place of a capture's bytes, for a change whose mirror place is not clear.
class CacheSink : public CaptureSink {
public:
    explicit CacheSink(platform::AnonymousFile& cache) : _cache(cache) {}
    void write(const void* data, std::size_t size) override { _cache.write(data, size); }
    void reset() override { _cache.reset(); }
    std::uint64_t available_space() const override { return _cache.available_space(); }

private:
    platform::AnonymousFile& _cache;
};

// A new temporary file beside a mirror file, written by the capture itself: the copy of a changed file costs
// one write instead of a write into the cache and another out of it. Removed on every way out but release().
class MirrorTemporary : public CaptureSink {
public:
    explicit MirrorTemporary(fs::path folder) : _folder(std::move(folder)), _guard(fs::path()) { open(); }

    void write(const void* data, std::size_t size) override {
        _written = _written || size > 0;
        _out->write(data, size);
    }
    void reset() override {
        if (!_written) return;
        _out.reset();
        remove_file(_guard.path);
        _guard.path.clear();
        open();
    }
    // A full destination fails the write itself, with the error a copy from the cache would meet.
    std::uint64_t available_space() const override { return UINT64_MAX / 2; }

    void close() { _out->close(); }
    const fs::path& path() const { return _guard.path; }
    std::unique_ptr<TempPathGuard> release() {
        auto guard = std::make_unique<TempPathGuard>(_guard.path);
        _guard.release();
        return guard;
    }

private:
    void open() {
        _written = false;
        std::FILE* file = create_unique_file(_folder, ".halvane-", ".part", _guard.path);
        _out = std::make_unique<OutputFile>(file, _guard.path);
    }

    fs::path _folder;
    TempPathGuard _guard;
    std::unique_ptr<OutputFile> _out;
    bool _written = false;
};

// Where a changed file's copy can be written ahead of its turn: the deepest of its mirror folders that exists,
// when nothing else is in its way (no file where one of its folders must go, no folder where the file goes).
// The run's thread makes the missing folders and moves the copy into place at the file's turn; without a place,
// it makes room and copies from the cache then, as the one-at-a-time loop does.
std::optional<fs::path> staging_folder(const fs::path& mirror, const fs::path& mirror_path) {
    if (is_folder_node(mirror_path)) return std::nullopt;
    std::optional<fs::path> deepest;
    for (fs::path at = mirror_path.parent_path();; at = at.parent_path()) {
        const auto status = node_status(at);
        if (fs::is_directory(status)) {
            if (!deepest) deepest = at;
        } else if (status.type() != fs::file_type::not_found) {
            return std::nullopt;
        }
        if (at == mirror || at.empty() || at == at.parent_path()) break;
    }
    return deepest;
}

CaptureOutcome ParallelCapture::work(CaptureTask& task, std::size_t worker) {
    CaptureOutcome outcome;
    outcome.events = std::move(task.events);
    outcome.failure = task.failure;
    outcome.is_file = task.is_file;
    if (!task.is_file) return outcome;
    outcome.relative = task.relative;
    outcome.mirror_path = task.mirror_path;
    const auto cancel = [this] { cancel_point(); };
    const auto status = [&outcome](const std::string& text) { outcome.statuses.push_back(text); };
    const auto wait = [this](double seconds) { _engine._retry_wait(seconds); };
    try {
        std::optional<std::uint64_t> mirror_size;
        if (is_file_node(task.mirror_path)) {
            std::error_code error;
            const auto size = fs::file_size(task.mirror_path, error);
            if (!error) mirror_size = size;
        }
        std::optional<std::string> mirror_hash;
        const auto differs = [&] {
            return !mirror_hash || outcome.manifest["size_bytes"].get<std::uint64_t>() != *mirror_size ||
                   outcome.manifest["file_hash"] != *mirror_hash;
        };
        if (mirror_size) {
            std::error_code error;
            const auto source_size = fs::file_size(task.path, error);
            if (!error && source_size == *mirror_size) {
                // Same size: a capture that keeps nothing decides whether the bytes are needed at all.
                std::future<std::string> ahead;
                if (*mirror_size >= OVERLAP_BYTES)
                    ahead = std::async(std::launch::async, [&] { return hash_file(task.mirror_path, cancel); });
                outcome.manifest = capture_whole_file(task.path, task.relative, cancel, status, wait);
                mirror_hash = ahead.valid() ? ahead.get() : hash_file(task.mirror_path, cancel);
                if (!differs()) return outcome;
                outcome.mirror_hash = mirror_hash;
            }
        }
        if (const auto staging = staging_folder(_run.mirror, task.mirror_path)) {
            MirrorTemporary temporary(*staging);
            outcome.manifest =
                capture_whole_file(task.path, task.relative, cancel, status, wait, CAPTURE_ATTEMPTS, &temporary);
            outcome.changed = differs();
            if (!outcome.changed) return outcome;
            temporary.close();
            if (hash_file(temporary.path(), cancel) != outcome.manifest["file_hash"].get<std::string>())
                throw std::runtime_error("Local copy verification failed: " + task.relative);
            outcome.prepared = temporary.release();
            return outcome;
        }
        auto& cache = _caches[worker];
        if (!cache)
            cache = std::make_unique<platform::AnonymousFile>(
                _engine._capture_directory.value_or(fs::temp_directory_path()), CAPTURE_CACHE_PREFIX);
        CacheSink sink(*cache);
        outcome.manifest = capture_whole_file(task.path, task.relative, cancel, status, wait, CAPTURE_ATTEMPTS, &sink);
        outcome.changed = differs();
        if (outcome.changed) outcome.cache = std::move(cache);
    } catch (const SourceReadError& error) {
        outcome.skipped = error;
    }
    return outcome;
}

void ParallelCapture::apply(CaptureOutcome& outcome, long long estimated) {
    replay(outcome.events);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if (!outcome.is_file) return;
    _run.checkpoint();
    const std::string& relative = outcome.relative;
    const fs::path& mirror_path = outcome.mirror_path;
    _engine.status("Capturing file " + group_thousands(static_cast<long long>(_run.captured.size()) + 1) +
                   " of approximately " + group_thousands(estimated) + ": " + relative);
    for (const auto& text : outcome.statuses) _engine.status(text);
    if (outcome.skipped) {
        _engine._warning(std::string("Skipped ") + outcome.skipped->what(), true, outcome.skipped->retryable);
        return;
    }
    const ordered_json& manifest = outcome.manifest;
    const auto size = manifest["size_bytes"].get<long long>();
    if (outcome.prepared) {
        _run.prepare_output(relative, mirror_path);
        _run.retain_current(relative, mirror_path, outcome.mirror_hash);
        make_dirs(mirror_path.parent_path());
        rename_over(outcome.prepared->path, mirror_path);
        outcome.prepared->release();
        _run.copied_bytes += size;
    } else if (outcome.changed) {
        _run.write_mirror_file(*outcome.cache, manifest, relative, mirror_path);
    }
    date_mirror_file(mirror_path, manifest["modified_at"].get_ref<const std::string&>());

    ordered_json entry;
    entry["relative_path"] = relative;
    entry["size_bytes"] = size;
    entry["file_hash"] = manifest["file_hash"];
    entry["modified_at"] = manifest["modified_at"];
    if (_run.read_ahead) _run.read_ahead->add(entry["file_hash"].get_ref<const std::string&>());
    _run.captured.push_back(std::move(entry));
    _run.captured_paths.insert(relative);
    _run.captured_folded.emplace(casefold(relative), relative);
    _run.total_bytes += size;
    const double done = static_cast<double>(_run.captured.size()) / static_cast<double>(std::max(estimated, 1LL));
    _engine.progress(std::min(0.85, 0.85 * done));
    _engine.status("Captured " + group_thousands(static_cast<long long>(_run.captured.size())) + " files · " +
                   group_thousands(_run.total_bytes) + " bytes · " + relative);
}

void ParallelCapture::run(const std::vector<SourceMapping>& mapping, long long estimated, std::size_t workers) {
    auto files = _engine._mapped_files(mapping, _run.set);
    OrderedPool<CaptureTask, CaptureOutcome> pool(
        workers, workers * 2, [this](CaptureTask& task, std::size_t worker) { return work(task, worker); });
    // On every way out the workers give up at their next safe point before the pool joins them.
    struct Abandon {
        std::atomic<bool>& flag;
        ~Abandon() { flag = true; }
    } abandon{_abandon};
    bool more = true;
    for (;;) {
        while (more && !pool.full()) pool.submit(next_task(files, more));
        if (pool.empty()) break;
        CaptureOutcome outcome = pool.take();
        apply(outcome, estimated);
    }
}

void LocalRun::capture_files_parallel(const std::vector<SourceMapping>& mapping, long long estimated,
                                      std::size_t workers) {
    ParallelCapture(*this, workers).run(mapping, estimated, workers);
}

void LocalRun::remove_gone_files(const ManifestEntries& previous) {
    const fs::path resolved_root = resolved(mirror);
    const std::set<fs::path> live = native_forms(captured_paths);
    for (const auto& entry : previous.files) {
        const std::string& relative = entry_path(entry);
        if (captured_paths.count(relative)) continue;
        checkpoint();
        // The same file under its other name: a case twin appeared or went, and this file's name changed.
        if (live.count(native_form(relative))) continue;
        fs::path candidate = mirror;
        for (const auto& part : relative_parts(relative)) candidate /= platform::native_name(part);
        if (!strictly_within(resolved_root, resolved(candidate))) throw std::runtime_error(INVALID_MANIFEST_PATH);
        const fs::path mirror_path = safe_output(mirror, relative);
        if (!is_file_node(mirror_path)) continue;
        // Only the letter case changed at the source: on a drive that ignores case this is the file that was
        // just captured, which must stay.
        if (const auto same = captured_folded.find(casefold(relative)); same != captured_folded.end()) {
            try {
                if (platform::file_status(mirror_path) == platform::file_status(safe_output(mirror, same->second)))
                    continue;
            } catch (const OsError&) {
                // Either file is gone: they were not one file.
            }
        }
        retain_current(relative, mirror_path);
        remove_file(mirror_path);
        engine.status("Retained deleted file " + relative);
    }
}

std::vector<ordered_json> LocalRun::carry_over(const ManifestEntries& previous,
                                               const std::unordered_set<std::string>& directory_paths) {
    // What was not captured stays as the previous point had it, unless this run put something of another kind
    // in its place (a folder where the file was, a file where one of its folders was): carrying it then would
    // make the new point contradict itself.
    std::unordered_set<std::string> files_folded;
    std::unordered_set<std::string> taken_folded;  // folders of this run and every folder above its entries
    for (const auto& [folded, path] : captured_folded) {
        files_folded.insert(folded);
        for (const auto& ancestor : proper_ancestors(folded)) taken_folded.insert(ancestor);
    }
    for (const auto& entry : directories) {
        const std::string folded = casefold(entry_path(entry));
        taken_folded.insert(folded);
        for (const auto& ancestor : proper_ancestors(folded)) taken_folded.insert(ancestor);
    }
    const auto below_captured_file = [&](const std::string& folded) {
        const auto ancestors = proper_ancestors(folded);
        return std::any_of(ancestors.begin(), ancestors.end(),
                           [&](const std::string& ancestor) { return files_folded.count(ancestor) > 0; });
    };
    // A file or folder that this run catalogued under another name (a case twin came or went) is not carried.
    const std::set<fs::path> live_files = native_forms(captured_paths);
    const std::set<fs::path> live_folders = native_forms(directory_paths);
    std::vector<ordered_json> carried;
    for (const auto& entry : previous.files) {
        const std::string& relative = entry_path(entry);
        if (captured_paths.count(relative) || live_files.count(native_form(relative))) continue;
        const std::string folded = casefold(relative);
        if (files_folded.count(folded) || taken_folded.count(folded) || below_captured_file(folded)) continue;
        carried.push_back(entry);
    }
    for (const auto& entry : previous.directories) {
        const std::string& relative = entry_path(entry);
        if (directory_paths.count(relative) || live_folders.count(native_form(relative))) continue;
        const std::string folded = casefold(relative);
        if (files_folded.count(folded) || below_captured_file(folded)) continue;
        directories.push_back(entry);
    }
    return carried;
}

void LocalRun::make_mirror_folders() {
    std::vector<ordered_json> by_depth = directories;
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [](const ordered_json& a, const ordered_json& b) { return depth(a) < depth(b); });
    for (const auto& entry : by_depth) {
        const std::string& relative = entry_path(entry);
        const fs::path path = safe_output(mirror, relative);
        if (is_file_node(path)) {
            retain_current(relative, path);
            remove_file(path);
        }
        make_dirs(path);
    }
}

void LocalRun::remove_obsolete_folders(const ManifestEntries& previous,
                                       const std::unordered_set<std::string>& directory_paths) {
    // By the folders' names on disk: a folder of this run whose catalogue name changed is not obsolete.
    const std::set<fs::path> live = native_forms(directory_paths);
    std::vector<ordered_json> obsolete;
    for (const auto& entry : previous.directories)
        if (!directory_paths.count(entry_path(entry)) && !live.count(native_form(entry_path(entry))))
            obsolete.push_back(entry);
    std::stable_sort(obsolete.begin(), obsolete.end(),
                     [](const ordered_json& a, const ordered_json& b) { return depth(a) > depth(b); });
    for (const auto& entry : obsolete) {
        const fs::path path = safe_output(mirror, entry_path(entry));
        std::error_code error;
        if (!is_folder_node(path) || !fs::is_empty(path, error) || error) continue;
        fs::remove(path, error);
        if (error) throw os_error(error, path);
    }
}

void LocalRun::write_history_index() { write_history_index(history_stamp, history_checksums); }

void LocalRun::write_history_index(const std::string& stamp_text, const ordered_json& checksums) {
    ordered_json index;
    index["job_id"] = stored_or_null(set, "id");
    index["file_hashes"] = checksums;
    const fs::path path = safe_output(set_folder, "history-index/" + stamp_text + ".json");
    make_dirs(path.parent_path());
    // Through a temporary file and a rename, so a run stopped here never leaves a torn index behind.
    fs::path temporary;
    std::FILE* file = create_unique_file(path.parent_path(), ".catalogue-", ".tmp", temporary);
    TempPathGuard guard(temporary);
    OutputFile out(file, temporary);
    const std::string text = dump_line(index);
    out.write(text.data(), text.size());
    out.sync();
    out.close();
    rename_over(temporary, path);
    guard.release();
}

void LocalRun::index_interrupted_history() {
    const fs::path history = set_folder / "history";
    if (!is_folder_node(history)) return;
    std::vector<std::string> unindexed;
    std::error_code error;
    for (fs::directory_iterator it(history, error), end; !error && it != end; it.increment(error)) {
        const std::string name = utf8_text(it->path().filename());
        if (!is_stamp(name) || name == history_stamp || !is_folder_node(it->path())) continue;
        if (node_status(set_folder / "history-index" / (name + ".json")).type() != fs::file_type::not_found) continue;
        unindexed.push_back(name);
    }
    std::sort(unindexed.begin(), unindexed.end());
    for (const std::string& name : unindexed) {
        ordered_json checksums = ordered_json::object();
        try {
            const fs::path top = safe_output(set_folder, "history/" + name);
            // Folders still to list, links never entered; each file named as the catalogue's reader names it.
            std::vector<fs::path> pending{top};
            while (!pending.empty()) {
                const fs::path folder = std::move(pending.back());
                pending.pop_back();
                for (const auto& entry : platform::read_folder(folder)) {
                    const fs::path path = folder / entry.name;
                    if (entry.type == fs::file_type::directory) {
                        pending.push_back(path);
                    } else if (entry.type == fs::file_type::regular) {
                        checkpoint();
                        const std::string relative = relative_text(path, top);
                        safe_output(top, relative);
                        engine.status("Checking the versions kept by an interrupted run: " + relative);
                        checksums[relative] = engine._hash_file(path);
                    }
                }
            }
            if (!checksums.empty()) write_history_index(name, checksums);
        } catch (const OsError&) {
            // Left as it was (a full disk, a folder that cannot be read): still listed, nothing of it lost, and
            // the next run tries again; this run's own work does not depend on it.
            continue;
        } catch (const ValueError&) {
            continue;
        }
    }
}

// ---- The phases of the run ----------------------------------------------------------------------------------

void LocalRun::capture_sources(const std::vector<fs::path>& sources) {
    const auto checkpoint = [this] { engine._check_cancelled(); };
    {
        SnapshotSources scope(
            sources, set.snapshot_mode(), engine.status,
            [this](const std::string& message) { engine._warning(message); }, engine._options.snapshot_settings,
            &engine._late_helpers);
        const auto& mapping = scope.mapping();
        const long long estimated = engine._estimate_work(mapping).first;
        directories = folder_entries(mapping);
        // A database export lives only until the selection's next file is asked for, so a set that exports
        // databases captures one file at a time; so does a run told to use one worker.
        const std::size_t workers = local_worker_count(engine._options.local_workers);
        if (workers == 1 || set.firebird_export()) {
            capture_files(mapping, estimated);
        } else {
            start_read_ahead(checkpoint);  // joined on every way out
            capture_files_parallel(mapping, estimated, workers);
        }
        // Released here rather than by the scope's end, so that release warnings are in this run's report.
        scope.leave();
    }
    if (captured.empty() && engine._counters.skipped_files > 0) {
        const auto& warnings = engine._counters.warnings;
        std::vector<std::string> first(warnings.begin(), warnings.begin() + std::min<std::size_t>(5, warnings.size()));
        throw SourceReadError("No files could be protected. " + join(first, "\n"),
                              engine._counters.retryable_skipped_files > 0);
    }
}

std::vector<ordered_json> LocalRun::update_mirror(const ManifestEntries& previous) {
    std::unordered_set<std::string> directory_paths;  // of this run's own folder entries
    for (const auto& entry : directories) directory_paths.insert(entry_path(entry));
    std::vector<ordered_json> carried;
    const bool complete = engine._counters.skipped_files == 0;
    if (complete)
        remove_gone_files(previous);
    else
        carried = carry_over(previous, directory_paths);
    make_mirror_folders();
    if (complete) remove_obsolete_folders(previous, directory_paths);
    return carried;
}

LocalRun::RecordedPoint LocalRun::record_point(std::vector<ordered_json> carried, const ordered_json& report) {
    ordered_json point;
    point["updated_at"] = iso_utc(utc_now());
    ordered_json files_list = ordered_json::array();
    // Moved: only their count is used afterwards.
    for (auto& entry : captured) files_list.push_back(std::move(entry));
    for (auto& entry : carried) files_list.push_back(std::move(entry));
    const std::size_t file_count = files_list.size();
    point["files"] = std::move(files_list);
    point["directories"] = directories;
    for (const auto& [key, value] : report.items()) point[key] = value;

    engine.status("Recording and verifying the full local restore point for " +
                  group_thousands(static_cast<long long>(file_count)) + " files\xe2\x80\xa6");
    engine.progress(0.9);
    const BlobHashes read_blobs = finish_read_ahead();
    const auto checkpoint = [this] { engine._check_cancelled(); };
    std::string point_stamp = save_point(set_folder, point, set.to_json(), checkpoint, std::nullopt, &read_blobs);
    return {std::move(point), std::move(point_stamp)};
}

void LocalRun::commit(RecordedPoint recorded) {
    engine.control.begin_commit();
    if (!history_checksums.empty()) write_history_index();
    ordered_json mirror_manifest = std::move(recorded.point);
    mirror_manifest["snapshot_id"] = recorded.stamp;
    atomic_json(set_folder, MIRROR_MANIFEST, mirror_manifest);

    if (engine._counters.skipped_files == 0) {
        // The manifest just written stands for itself and for its point: neither is read back.
        prune_file_points(set_folder, set.to_json(), &mirror_manifest);
        prune_versions(set_folder / "history", set.to_json());
    }
}

}  // namespace halvane
