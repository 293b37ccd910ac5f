// The catalogue format: its JSON files, the manifest rules, the blob store, dated points, and the reader's
// listing of points and their entries. Every path taken from a catalogue or a folder listing passes
// safe_output before it is read or written, so a hostile catalogue can never reach outside its roots.
#include "core/catalog/local_catalog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/paths/catalogue_names.h"
#include "core/paths/paths.h"
#include "platform/platform.h"
#include "util/hashing.h"
#include "util/ordered_pool.h"
#include "util/tempfiles.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace fs = std::filesystem;

namespace {

// Headroom that must stay free on top of the file being copied. store_blob refuses a copy when the
// free space is below size plus this, so a file of 104857600 bytes needs at least 121634816 bytes
// available.
constexpr std::uint64_t SPACE_MARGIN = 16777216;
// Counts code points of the error message alone; warning_text adds the lead and the file name in
// full in front of the cut text.
constexpr std::size_t WARNING_MESSAGE_LIMIT = 180;
// Deeper than any manifest the client writes; refused before parsing so that a hostile file cannot exhaust
// the stack of the recursive copies made of its values.
constexpr std::size_t MAX_JSON_DEPTH = 512;
// Has the form is_hash accepts, so _validate_paths can give it to entries without a checksum and
// still run them through validate_manifest. It goes only into the temporary copy made there, not
// into the entries handed back.
const std::string ZERO_HASH(64, '0');

constexpr const char* NOT_AN_OBJECT = "The local catalogue is not an object.";
constexpr const char* INVALID_ENTRIES = "Invalid local catalogue entries.";
constexpr const char* INVALID_ENTRY = "Invalid local catalogue entry.";
constexpr const char* COLLIDING_PATHS = "The catalogue contains colliding Windows paths.";
constexpr const char* INVALID_CHECKSUM = "A local catalogue checksum is missing or invalid.";
constexpr const char* INVALID_SIZE = "Invalid file size in local catalogue.";
constexpr const char* FILE_AS_FOLDER = "A catalogue file also appears as a directory.";
constexpr const char* INVALID_CONTENT_CHECKSUM = "Invalid content checksum.";
constexpr const char* DAMAGED_CONTENT =
    "Retained local content is damaged. Existing points were kept; verify the backup disk.";
constexpr const char* NO_SPACE =
    "Not enough space to retain a complete local restore point. Free space or choose a larger backup disk. "
    "Previous dated points were kept; the current mirror may contain partial updates.";
// The words "changed while" are among TRANSIENT_WORDS and the text holds no blocked word, so
// _transient_text accepts this message as retryable. Rewording it can change that verdict.
constexpr const char* FILES_CHANGED = "Local files changed while recording a restore point; previous points were kept.";
constexpr const char* INVALID_POINT_DATE = "Invalid restore point date.";
constexpr const char* SELECT_FOLDER = "Select an available local backup set folder or image archive folder.";
constexpr const char* FOREIGN_POINT = "Unrecognised format or different backup-set owner";
constexpr const char* INVALID_POINT = "Invalid local restore point.";
constexpr const char* UNKNOWN_POINT = "Unknown local restore point.";
constexpr const char* OTHER_SET = "Restore point belongs to another backup set.";
constexpr const char* INCOMPLETE_IMAGE = "This Windows image archive is incomplete.";
constexpr const char* UNREADABLE_FOLDER = "A local backup folder could not be read; recovery was stopped.";
constexpr const char* CONTENT_MISSING = "Expected local backup content is missing.";
constexpr const char* SEPARATOR = " \u00b7 ";

// Drops the result of fclose, so this is the closer for failure paths. A file whose content
// matters goes through close_written, which empties the handle first and reports a failed close.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// What exists at a path, links not followed (a checked path holds no link anyway).
fs::file_type kind_of(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    // A missing name, or a parent that is a file, simply means that nothing is there. Other
    // errors, such as refused access, are thrown, so that callers do not take an unreadable item
    // for an absent one.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        catalog_io::throw_fs_error(error, path);
    return error ? fs::file_type::not_found : status.type();
}

bool present(const fs::path& path) { return kind_of(path) != fs::file_type::not_found; }
bool is_folder(const fs::path& path) { return kind_of(path) == fs::file_type::directory; }
bool is_plain_file(const fs::path& path) { return kind_of(path) == fs::file_type::regular; }

void make_folders(const fs::path& folder) {
    std::error_code error;
    // The return value is ignored because it is false for a folder that already exists; only the
    // error code tells a failure from that ordinary case.
    fs::create_directories(folder, error);
    if (error) catalog_io::throw_fs_error(error, folder);
}

void write_all(std::FILE* file, const void* data, std::size_t size, const fs::path& path) {
    // EIO stands in when the library left errno at 0, so the error raised does not carry a code
    // that means success. An empty buffer writes nothing and cannot fail here.
    if (size && std::fwrite(data, 1, size, file) != size) throw OsError::from_errno(errno ? errno : EIO, path);
}

// Closes a written file, reporting what the close itself reports (a full disk may surface only here).
void close_written(FileHandle& file, const fs::path& path) {
    // Ownership is given up before the close because fclose ends the stream even when it reports
    // an error; a second close by FileCloser would touch a dead stream.
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) throw OsError::from_errno(errno ? errno : EIO, path);
}

// Returns a pointer into `object`, valid only while that object lives and is not restructured. A
// key that is present with a JSON null gives a non-null pointer to that null, so callers can tell
// it from an absent key.
const ordered_json* field(const ordered_json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool has_text(const ordered_json* value) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// "skipped_files" counts as zero when absent, null or a number equal to 0.
bool nonzero(const ordered_json* value) {
    // The boolean false counts as zero as well. Text, lists and objects count as nonzero even when
    // empty, so an unexpected value makes a point partial rather than complete.
    if (!value || value->is_null()) return false;
    if (value->is_number()) return *value != 0;
    return !(value->is_boolean() && !value->get<bool>());
}

bool is_format_2(const ordered_json& manifest) {
    const ordered_json* format = field(manifest, "format");
    // Numbers are compared by value, so an integer matches the same number written as floating
    // point, while the number written as text does not match.
    return format && format->is_number() && *format == POINT_FORMAT;
}

bool owner_differs(const ordered_json& job_id, const ordered_json& manifest) {
    // Without a known owner there is nothing to compare, and every manifest is accepted. With a
    // known owner, a manifest that names none counts as foreign.
    if (job_id.is_null()) return false;
    const ordered_json* owner = field(manifest, "job_id");
    return !owner || *owner != job_id;
}

std::string warning_text(const std::string& lead, const std::string& name, const char* message) {
    return lead + name + ": " + cut_code_points(message, WARNING_MESSAGE_LIMIT);
}

// The manifest with its "files" or "directories", absent meaning empty; anything but a list is refused.
const ordered_json& entry_list(const ordered_json& value, const char* key) {
    // Static because the function returns a reference, which must outlive the call. In the other
    // case the reference points into `value`, so the caller has to keep the manifest alive while
    // it uses the list.
    static const ordered_json empty = ordered_json::array();
    const ordered_json* list = field(value, key);
    if (!list) return empty;
    if (!list->is_array()) throw ValueError(INVALID_ENTRIES);
    return *list;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------------------

FileExistsError::FileExistsError(const std::string& message) : OsError(EEXIST, message), _message(message) {}

namespace catalog_io {

void throw_fs_error(const std::error_code& error, const fs::path& path) { throw os_error(error, path); }

unsigned char* block_buffer(int slot) {
    struct Buffers {
        std::unique_ptr<unsigned char[]> slots[2];
    };
    auto& buffer = platform::thread_cache<Buffers>().slots[slot ? 1 : 0];
    if (!buffer) buffer.reset(new unsigned char[LOCAL_BLOCK_SIZE]);
    return buffer.get();
}

std::size_t read_block(platform::InputFile& file, unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    // A read may deliver less than was asked for without being at the end, so it is repeated until
    // the block is full. A short block therefore means the end of the file, and 0 means nothing
    // was left.
    while (filled < size) {
        const std::size_t count = file.read(buffer + filled, size - filled);
        if (count == 0) break;
        filled += count;
    }
    return filled;
}

std::vector<std::string> list_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) throw_fs_error(error, folder);
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // listing were finished. The check after the loop is what keeps a partial listing from passing
    // as a whole one.
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        names.push_back(platform::catalogue_name(it->path().filename()));
    }
    if (error) throw_fs_error(error, folder);
    // Folder order is unspecified, so sorting makes walks repeatable and lets points() go through
    // the names backwards in descending order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string modified_text(std::int64_t modified_ns) {
    // Rounds to the nearest microsecond, with ties going to the even one: 1500 ns becomes 2 and
    // 2500 ns also becomes 2. A time written here and set again by _date can thus differ from the
    // original by up to half a microsecond.
    const auto micro = std::chrono::round<std::chrono::microseconds>(std::chrono::nanoseconds(modified_ns));
    return iso_utc(Instant(micro));
}

}  // namespace catalog_io

bool is_hash(std::string_view text) {
    // Upper-case digits are refused, so one digest has one spelling. That matters because digests
    // are compared as plain text and also name the blob's file.
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string blob_path(std::string_view hash) {
    // A hash that begins with ab is stored as contents/ab/ followed by all 64 digits, which
    // spreads the blobs over at most 256 folders. Nothing is checked here: the callers run is_hash
    // first.
    return "contents/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

std::string hash_file(const fs::path& path, const Checkpoint& checkpoint, std::size_t block_size) {
    platform::InputFile file(path, platform::InputFile::AccessTime::keep);
    unsigned char* buffer = catalog_io::block_buffer();
    block_size = std::clamp<std::size_t>(block_size, 1, LOCAL_BLOCK_SIZE);
    Sha256 digest;
    for (;;) {
        if (checkpoint) checkpoint();
        const std::size_t count = catalog_io::read_block(file, buffer, block_size);
        if (count == 0) break;
        digest.update(buffer, count);
    }
    return to_hex(digest.final());
}

std::string point_date(std::string_view text) {
    const auto instant = parse_stamp(text);
    if (!instant) throw ValueError(INVALID_POINT_DATE);
    const LocalTime local = utc_to_local(*instant);
    std::string out = iso_local(local);
    // Index 10 is the character right after a date written as YYYY-MM-DD, the separator before the
    // time; a space replaces it for display.
    out[10] = ' ';
    char fraction[16];
    // Floor, unlike truncation, keeps the difference from going negative for times before the
    // epoch. The six-digit format keeps leading zeros, so 7 microseconds become .000007.
    const auto micro = (local - std::chrono::floor<std::chrono::seconds>(local)).count();
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micro));
    out += fraction;
    // The zone name is asked for at the point's own instant, not for the present moment, so a
    // point made in summer keeps its summer-time name when it is listed in winter.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
    const std::string zone = platform::local_zone_name(seconds);
    if (!zone.empty()) out += " " + zone;
    return out;
}

// ---- JSON files -------------------------------------------------------------------------------------------

ordered_json read_json(const fs::path& path) {
    // A FIFO or device node in place of a catalogue file is damage; opening it could block for ever.
    if (const fs::file_type type = kind_of(path); type != fs::file_type::regular && type != fs::file_type::not_found)
        throw ValueError("The local catalogue file is not a regular file.");
    const std::string text = read_text_file(path);
    if (!json_depth_within(text, MAX_JSON_DEPTH)) throw ValueError("The local catalogue is nested too deeply.");
    ordered_json value;
    try {
        value = ordered_json::parse(text);
    } catch (const ordered_json::exception& error) {
        // A syntax error, or a number too large for any type (out_of_range 406). nlohmann prefixes its own
        // category ("[json.exception.parse_error.101] "); the rest is the sentence.
        std::string message = error.what();
        if (const auto end = message.find("] "); message.starts_with("[json.exception.") && end != std::string::npos)
            message.erase(0, end + 2);
        // No path in the text: callers name the file themselves, and point warnings keep only 180 characters.
        throw ValueError("Invalid JSON: " + message);
    }
    if (!value.is_object()) throw ValueError(NOT_AN_OBJECT);
    return value;
}

void atomic_json(const fs::path& root, std::string_view relative, const ordered_json& value) {
    // The text is written to a temporary file, forced to disk, closed, and only then renamed over
    // the target. Whatever throws before the rename leaves the old file in place, and the guard
    // removes the temporary one.
    const fs::path target = safe_output(root, relative);
    const fs::path folder = target.parent_path();
    make_folders(folder);
    const std::string text = dump_indented(value);
    // The guard outlives the open file, so the removal never meets an open handle (Windows refuses that).
    TempPathGuard guard{fs::path()};
    // Created in the target's own folder so that both names are on one volume, where a rename
    // needs no copying.
    FileHandle file(create_unique_file(folder, ".catalogue-", ".tmp", guard.path));
    const fs::path created = guard.path;
    write_all(file.get(), text.data(), text.size(), created);
    // Must come before the rename. Otherwise, after a power loss, the final name could stand for
    // content that had not reached the disk.
    platform::sync_file(file.get());
    close_written(file, created);
    rename_over(created, target);
    // The temporary name no longer exists once the rename has succeeded, so the guard has nothing
    // left to remove.
    guard.release();
}

// ---- Manifest rules ---------------------------------------------------------------------------------------

namespace {

// The rules of validate_manifest; the entries are copied into `copies` unless it is null.
void check_entries(const ordered_json& value, ManifestEntries* copies) {
    if (!value.is_object()) throw ValueError(INVALID_ENTRIES);
    const ordered_json& files = entry_list(value, "files");
    const ordered_json& directories = entry_list(value, "directories");

    ManifestEntries unused;
    ManifestEntries& result = copies ? *copies : unused;
    if (copies) {
        result.files.reserve(files.size());
        result.directories.reserve(directories.size());
    }
    // Folded whole path -> whether it is a file; the components of every entry, files first.
    std::unordered_map<std::string, bool> recorded;
    recorded.reserve(files.size() + directories.size());
    std::vector<std::vector<std::string>> all_parts;
    all_parts.reserve(files.size() + directories.size());

    auto visit = [&](const ordered_json& entry, bool is_file) {
        if (!entry.is_object()) throw ValueError(INVALID_ENTRY);
        const ordered_json* path = field(entry, "relative_path");
        std::vector<std::string> parts = relative_parts(path ? *path : ordered_json());
        if (!recorded.emplace(casefold(path->get_ref<const std::string&>()), is_file).second)
            throw ValueError(COLLIDING_PATHS);
        if (is_file) {
            const ordered_json* hash = field(entry, "file_hash");
            if (!hash || !hash->is_string() || !is_hash(hash->get_ref<const std::string&>()))
                throw ValueError(INVALID_CHECKSUM);
            const ordered_json* size = field(entry, "size_bytes");
            if (size && !(size->is_number_unsigned() || (size->is_number_integer() && size->get<std::int64_t>() >= 0)))
                throw ValueError(INVALID_SIZE);
        }
        if (copies) (is_file ? result.files : result.directories).push_back(entry);
        all_parts.push_back(std::move(parts));
    };
    for (const auto& entry : files) visit(entry, true);
    for (const auto& entry : directories) visit(entry, false);

    // Every leading run must be spelt one way throughout: Docs/a.txt and docs/b.txt would share one folder on
    // Windows under two names.
    std::unordered_map<std::string, std::string> spelling;
    std::vector<std::vector<std::string>> folded_runs(all_parts.size());
    for (std::size_t i = 0; i < all_parts.size(); ++i) {
        const auto& parts = all_parts[i];
        std::string written, folded;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k) {
                written += '/';
                folded += '/';
            }
            written += parts[k];
            folded += casefold(parts[k]);
            const auto [it, inserted] = spelling.emplace(folded, written);
            if (!inserted && it->second != written) throw ValueError(COLLIDING_PATHS);
            folded_runs[i].push_back(folded);
        }
    }
    for (const auto& runs : folded_runs) {
        for (std::size_t k = 0; k + 1 < runs.size(); ++k) {
            const auto it = recorded.find(runs[k]);
            if (it != recorded.end() && it->second) throw ValueError(FILE_AS_FOLDER);
        }
    }
}

}  // namespace

ManifestEntries validate_manifest(const ordered_json& value) {
    ManifestEntries result;
    check_entries(value, &result);
    return result;
}

void check_manifest(const ordered_json& value) { check_entries(value, nullptr); }

// ---- Blobs and points -------------------------------------------------------------------------------------

namespace {

// The hash of an existing blob when it was worked out ahead, else nothing (the caller hashes the blob itself).
using KnownHash = std::function<std::optional<std::string>()>;

// Forces copied blobs to stable storage and renames them into place on a few worker threads, so that a save's
// loop goes on copying while the disk catches up. A blob still gets its final name only after it was verified
// and is on disk; the point's manifest waits for every blob (finish). A failure is reported as the loop would
// have met it: the earliest failing blob in manifest order, after every blob before it was dealt with. Blobs
// not yet published when the save stops for another reason lose their temporary files.
class BlobPublisher {
public:
    BlobPublisher() {
        // hardware_concurrency may return 0 when the number is unknown; at least one worker is
        // needed, or the queue would never drain.
        const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t count = std::min<std::size_t>(MAX_WORKERS, hardware);
        try {
            for (std::size_t i = 0; i < count; ++i) _workers.emplace_back([this] { work(); });
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a thread that
            // was not joined ends the program. The workers already started are therefore stopped
            // and joined here.
            abandon();
            throw;
        }
    }
    ~BlobPublisher() { abandon(); }
    BlobPublisher(const BlobPublisher&) = delete;
    BlobPublisher& operator=(const BlobPublisher&) = delete;

    // Takes over the closed-for-reading, verified temporary copy `temporary` (still open as `file`) of `blob`.
    void publish(FileHandle file, fs::path temporary, fs::path blob) {
        std::unique_lock lock(_mutex);
        // Blocks the copying loop while 32 blobs are queued. A blob that a worker has taken no
        // longer counts, so with four workers up to 36 temporary files can be open in the
        // publisher.
        _changed.wait(lock, [&] { return _queue.size() < MAX_QUEUED || _stopping; });
        _queue.push_back({_sequence++, std::move(file), std::move(temporary), std::move(blob)});
        ++_pending;
        // One condition variable serves the workers, a full queue and the waits for the end.
        // Waking a single thread could pick one whose condition is still false, so all of them are
        // woken.
        _changed.notify_all();
    }

    // Throws the earliest failure once every blob handed over before it has been dealt with; else nothing.
    void check() {
        std::unique_lock lock(_mutex);
        // Costs only a lock while nothing has failed, so it can run for each entry. After a
        // failure it waits for the blobs still in work, because an earlier one of them may fail
        // too and then has to be the one reported. The failure is kept, so a later finish throws
        // it again.
        if (!_failure) return;
        _changed.wait(lock, [&] { return _pending == 0; });
        std::rethrow_exception(_failure);
    }

    // Waits for every blob handed over; throws the earliest failure.
    void finish() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _pending == 0; });
        if (_failure) std::rethrow_exception(_failure);
    }

private:
    static constexpr std::size_t MAX_WORKERS = 8;
    // Bounds the open temporary files.
    static constexpr std::size_t MAX_QUEUED = 32;

    struct Task {
        std::uint64_t sequence = 0;
        FileHandle file;
        fs::path temporary;
        fs::path blob;
    };

    void abandon() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
            // Drops what no worker has started; each file is closed before it is removed, since
            // Windows refuses to remove an open one. A blob already taken is completed by its
            // worker and may still get its final name.
            for (Task& task : _queue) {
                task.file.reset();
                std::error_code ignored;
                fs::remove(task.temporary, ignored);
            }
            _pending -= _queue.size();
            _queue.clear();
        }
        _changed.notify_all();
        // Joined after the lock was released, because a worker needs the mutex to record its
        // result before it can leave. The list is then cleared, so a second call finds nothing to
        // join.
        for (auto& worker : _workers) worker.join();
        _workers.clear();
    }

    void work() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [&] { return _stopping || !_queue.empty(); });
            // An empty queue after the wait means that stopping was requested. abandon sets the
            // flag and empties the queue under one lock, so a worker does not go on to further
            // blobs after that.
            if (_queue.empty()) return;
            Task task = std::move(_queue.front());
            _queue.pop_front();
            _changed.notify_all();
            // The slow disk work runs without the lock, so the other workers and the copying loop
            // can go on. The task is a local variable by now and belongs to this thread alone.
            lock.unlock();
            std::exception_ptr error;
            try {
                // The order is the guarantee: content on disk, then a close without error, then
                // the final name. store_blob treats a plain file under a blob's name as stored
                // content, so nothing half-written may appear there.
                platform::sync_file(task.file.get());
                close_written(task.file, task.temporary);
                rename_over(task.temporary, task.blob);
            } catch (...) {
                error = std::current_exception();
                task.file.reset();
                std::error_code ignored;
                fs::remove(task.temporary, ignored);
            }
            lock.lock();
            // Workers finish in any order. If blob 5 fails first and blob 3 afterwards, 3 replaces
            // it; a failure of blob 7 after that is ignored.
            if (error && (!_failure || task.sequence < _failed_sequence)) {
                _failure = error;
                _failed_sequence = task.sequence;
            }
            // Counted down only after the failure was recorded, within the same locked section, so
            // a waiter that sees 0 also sees the error.
            --_pending;
            _changed.notify_all();
        }
    }

    // Guards the queue, the counters, the failure and the stop flag. The list of workers is
    // touched only by the thread that creates and destroys the publisher.
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Task> _queue;
    std::uint64_t _sequence = 0;
    std::size_t _pending = 0;  // handed over and not yet dealt with
    std::exception_ptr _failure;
    std::uint64_t _failed_sequence = 0;
    bool _stopping = false;
    std::vector<std::thread> _workers;
};

std::string store_blob(const fs::path& root, const fs::path& source, std::string_view expected_hash,
                       const Checkpoint& checkpoint, const KnownHash& known, BlobPublisher* publisher) {
    if (!is_hash(expected_hash)) throw ValueError(INVALID_CONTENT_CHECKSUM);
    const std::string relative = blob_path(expected_hash);
    const fs::path blob = safe_output(root, relative);
    const fs::path folder = blob.parent_path();
    make_folders(folder);

    if (is_plain_file(blob)) {
        std::optional<std::string> hash = known ? known() : std::nullopt;
        if (!hash) hash = hash_file(blob, checkpoint);
        if (*hash != expected_hash) throw std::runtime_error(DAMAGED_CONTENT);
        return relative;
    }

    platform::InputFile input(source, platform::InputFile::AccessTime::keep);
    const std::uint64_t size = input.status().size;
    std::error_code error;
    const std::uint64_t available = platform::available_space(folder, error);
    if (error) catalog_io::throw_fs_error(error, folder);
    if (available < size + SPACE_MARGIN) throw std::runtime_error(NO_SPACE);

    TempPathGuard guard{fs::path()};
    FileHandle file(create_unique_file(folder, ".content-", ".tmp", guard.path));
    const fs::path created = guard.path;
    unsigned char* buffer = catalog_io::block_buffer();
    Sha256 digest;
    for (;;) {
        if (checkpoint) checkpoint();
        const std::size_t count = catalog_io::read_block(input, buffer, LOCAL_BLOCK_SIZE);
        if (count == 0) break;
        digest.update(buffer, count);
        write_all(file.get(), buffer, count, created);
    }
    input.close();
    if (publisher) {
        // The check needs only the bytes read; the publisher forces them to disk before the rename.
        if (to_hex(digest.final()) != expected_hash) throw std::runtime_error(FILES_CHANGED);
        if (std::fflush(file.get()) != 0) throw OsError::from_errno(errno ? errno : EIO, created);
        guard.release();
        publisher->publish(std::move(file), created, blob);
        return relative;
    }
    platform::sync_file(file.get());
    close_written(file, created);
    if (to_hex(digest.final()) != expected_hash) throw std::runtime_error(FILES_CHANGED);
    rename_over(created, blob);
    guard.release();
    return relative;
}

// The blob work of one entry, done on a worker ahead of the save's loop: an existing blob is hashed (its check),
// a missing one copied from the mirror file into a temporary file beside its place, hashed as it is read. The
// loop takes the results in entry order and decides there, so the verdicts, errors and publications keep their
// order; a result never taken removes its temporary file.
struct BlobCopy {
    std::optional<std::string> existing_hash;  // the blob was already there
    std::string hash;                          // of the bytes copied
    FileHandle file;
    std::unique_ptr<TempPathGuard> guard;
    fs::path blob;
};

BlobCopy copy_blob(const fs::path& root, const fs::path& source, std::string_view expected_hash,
                   const Checkpoint& checkpoint, const BlobHashes* read_ahead) {
    if (!is_hash(expected_hash)) throw ValueError(INVALID_CONTENT_CHECKSUM);
    BlobCopy copy;
    copy.blob = safe_output(root, blob_path(expected_hash));
    const fs::path folder = copy.blob.parent_path();
    make_folders(folder);
    if (is_plain_file(copy.blob)) {
        const auto known = read_ahead ? read_ahead->find(std::string(expected_hash)) : BlobHashes::const_iterator();
        copy.existing_hash =
            read_ahead && known != read_ahead->end() ? known->second : hash_file(copy.blob, checkpoint);
        return copy;
    }
    platform::InputFile input(source, platform::InputFile::AccessTime::keep);
    const std::uint64_t size = input.status().size;
    std::error_code error;
    const std::uint64_t available = platform::available_space(folder, error);
    if (error) catalog_io::throw_fs_error(error, folder);
    if (available < size + SPACE_MARGIN) throw std::runtime_error(NO_SPACE);

    copy.guard = std::make_unique<TempPathGuard>(fs::path());
    copy.file.reset(create_unique_file(folder, ".content-", ".tmp", copy.guard->path));
    unsigned char* buffer = catalog_io::block_buffer();
    Sha256 digest;
    for (;;) {
        if (checkpoint) checkpoint();
        const std::size_t count = catalog_io::read_block(input, buffer, LOCAL_BLOCK_SIZE);
        if (count == 0) break;
        digest.update(buffer, count);
        write_all(copy.file.get(), buffer, count, copy.guard->path);
    }
    input.close();
    if (std::fflush(copy.file.get()) != 0) throw OsError::from_errno(errno ? errno : EIO, copy.guard->path);
    copy.hash = to_hex(digest.final());
    return copy;
}

constexpr std::size_t MAX_BLOB_WORKERS = 8;

// Stops the workers of a save that is left early: their next checkpoint throws this, which nobody takes.
struct SaveAbandoned {};

}  // namespace

std::string store_content(const fs::path& root, const fs::path& source, std::string_view expected_hash,
                          const Checkpoint& checkpoint) {
    // Without a publisher the blob is forced to disk and renamed before this returns. Without a
    // known hash, an existing blob is read in full to verify it.
    return store_blob(root, source, expected_hash, checkpoint, {}, nullptr);
}

std::optional<std::string> read_blob_hash(const fs::path& root, std::string_view hash, const Checkpoint& checkpoint) {
    if (!is_hash(hash)) throw ValueError(INVALID_CONTENT_CHECKSUM);
    const fs::path blob = safe_output(root, blob_path(hash));
    if (!is_plain_file(blob)) return std::nullopt;
    return hash_file(blob, checkpoint);
}

std::string save_point(const fs::path& root, const ordered_json& manifest, const ordered_json& set,
                       const Checkpoint& checkpoint, const std::optional<std::string>& stamp,
                       const BlobHashes* read_ahead) {
    ordered_json lent = manifest;
    return save_point(root, lent, set, checkpoint, stamp, read_ahead);
}

std::string save_point(const fs::path& root, ordered_json& manifest, const ordered_json& set,
                       const Checkpoint& checkpoint, const std::optional<std::string>& stamp,
                       const BlobHashes* read_ahead) {
    check_manifest(manifest);
    const ordered_json& files = entry_list(manifest, "files");
    const fs::path mirror = root / "current";
    // Each content once, at its first entry; the blobs are checked or copied on a few workers ahead of the loop.
    std::unordered_map<std::string, std::size_t> first_entry;
    std::vector<std::size_t> firsts;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (first_entry.emplace(files[i]["file_hash"].get_ref<const std::string&>(), i).second) firsts.push_back(i);
    BlobPublisher publisher;
    std::atomic<bool> abandoned{false};
    const Checkpoint worker_checkpoint = [&] {
        if (abandoned) throw SaveAbandoned{};
        if (checkpoint) checkpoint();
    };
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_BLOB_WORKERS);
    OrderedPool<std::size_t, BlobCopy> pool(workers, 2 * workers, [&](std::size_t& i, std::size_t) {
        const ordered_json& entry = files[i];
        return copy_blob(root, safe_output(mirror, entry["relative_path"]),
                         entry["file_hash"].get_ref<const std::string&>(), worker_checkpoint, read_ahead);
    });
    struct Abandon {
        std::atomic<bool>& flag;
        ~Abandon() { flag = true; }
    } abandon{abandoned};
    std::size_t given = 0;
    try {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const ordered_json& entry = files[i];
            if (checkpoint) checkpoint();
            publisher.check();
            safe_output(mirror, entry["relative_path"]);
            const std::string& hash = entry["file_hash"].get_ref<const std::string&>();
            // A later entry with the same content: its blob was found intact or stored above, and a blob never
            // changes once in place.
            if (first_entry.at(hash) != i) continue;
            while (given < firsts.size() && !pool.full()) pool.submit(firsts[given++]);
            BlobCopy copy = pool.take();
            if (copy.existing_hash) {
                if (*copy.existing_hash != hash) throw std::runtime_error(DAMAGED_CONTENT);
                continue;
            }
            // The check needs only the bytes read; the publisher forces them to disk before the rename.
            if (copy.hash != hash) throw std::runtime_error(FILES_CHANGED);
            const fs::path temporary = copy.guard->path;
            copy.guard->release();
            publisher.publish(std::move(copy.file), temporary, copy.blob);
        }
    } catch (const BackupCancelled&) {
        throw;
    } catch (...) {
        // A blob handed over before this entry may have failed meanwhile; that one comes first.
        publisher.finish();
        throw;
    }
    publisher.finish();
    if (stamp && !is_stamp(*stamp)) throw ValueError(INVALID_POINT_DATE);
    const std::string point_id = stamp ? *stamp : halvane::stamp(utc_now());

    // Assigning keeps the position of a field the manifest already has, so a converted point keeps its order. The
    // entry lists, by far the largest part, are lent to the point while it is written rather than copied.
    ordered_json point = ordered_json::object();
    for (auto it = manifest.begin(); it != manifest.end(); ++it)
        point[it.key()] = it.key() == "files" || it.key() == "directories" ? ordered_json() : it.value();
    struct Lend {
        ordered_json& from;
        ordered_json& to;
        std::vector<const char*> keys;
        ~Lend() {
            for (const char* key : keys) from[key].swap(to[key]);
        }
    } lend{manifest, point, {}};
    for (const char* key : {"files", "directories"}) {
        const auto member = manifest.find(key);
        if (member != manifest.end() && member->is_array()) {
            point[key].swap(*member);
            lend.keys.push_back(key);
        } else {
            point[key] = ordered_json::array();
        }
    }
    point["format"] = POINT_FORMAT;
    const ordered_json* id = field(set, "id");
    point["job_id"] = id ? *id : ordered_json();
    point["point_id"] = point_id;
    point["status"] = nonzero(field(manifest, "skipped_files")) ? "partial" : "complete";
    atomic_json(root, "snapshots/" + point_id + ".json", point);
    return point_id;
}

// ---- The reader -------------------------------------------------------------------------------------------

LocalCatalog::LocalCatalog(const fs::path& folder) : job_id(nullptr) {
    fs::path path = platform::normal_path(platform::absolute_path(folder));
    while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    const fs::path name = path.filename();
    if (name == "current" || name == "history" || name == "snapshots") path = path.parent_path();
    std::error_code error;
    if (!fs::is_directory(path, error)) throw std::runtime_error(SELECT_FOLDER);
    safe_output(path, ".path-check");
    root = path;
    warnings.clear();
    const fs::path marker = safe_output(root, OWNERSHIP_MARKER);
    if (present(marker)) {
        const ordered_json value = read_json(marker);
        const ordered_json* id = field(value, "job_id");
        job_id = id ? *id : ordered_json();
    }
}

std::vector<ordered_json> LocalCatalog::points() {
    // The warnings describe the latest listing only, so a repeated call does not pile them up.
    warnings.clear();
    std::vector<ordered_json> full;

    const fs::path snapshots = safe_output(root, "snapshots");
    if (is_folder(snapshots)) {
        const auto names = catalog_io::list_names(snapshots);
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            const std::string& name = *it;
            // Other names are skipped without a warning, including temporary files that an
            // interrupted atomic_json may have left here.
            if (!name.ends_with(".json")) continue;
            const std::string point = name.substr(0, name.size() - 5);
            if (!is_stamp(point)) continue;
            // A damaged or foreign point becomes a warning and the loop goes on, so one bad file
            // does not hide the others.
            try {
                const ordered_json manifest = read_json(safe_output(root, "snapshots/" + name));
                if (!is_format_2(manifest) || owner_differs(job_id, manifest)) throw ValueError(FOREIGN_POINT);
                // Called only for its exceptions: a point that could not be read later is not
                // offered. The blobs themselves are not opened here.
                validate_manifest(manifest);
                std::string label = point_date(point) + SEPARATOR + "Full point";
                if (nonzero(field(manifest, "skipped_files"))) label += std::string(SEPARATOR) + "Partial";
                const ordered_json* updated = field(manifest, "updated_at");
                full.push_back({{"id", "point:" + point},
                                {"label", label},
                                {"kind", "snapshot"},
                                {"created_at", updated && !updated->is_null() ? *updated : ordered_json(point)}});
            } catch (const ValueError& error) {
                warnings.push_back(warning_text("Unavailable restore point ", name, error.what()));
            } catch (const std::runtime_error& error) {
                warnings.push_back(warning_text("Unavailable restore point ", name, error.what()));
            } catch (const ordered_json::exception& error) {
                warnings.push_back(warning_text("Unavailable restore point ", name, error.what()));
            }
        }
    }

    // The order of the result is fixed: the current mirror, then full points, legacy folders and
    // images, the last three each by descending name.
    std::vector<ordered_json> result;
    if (is_folder(safe_output(root, "current")))
        result.push_back({{"id", "current"}, {"label", "Current local mirror"}, {"kind", "current"}});
    for (auto& record : full) result.push_back(std::move(record));

    const fs::path history = safe_output(root, "history");
    if (is_folder(history)) {
        const auto names = catalog_io::list_names(history);
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!is_stamp(*it) || !fs::is_directory(history / path_from_utf8(*it))) continue;
            // Only the check matters here. It stands outside any try block, so a failure ends the
            // whole listing instead of adding a warning.
            safe_output(root, "history/" + *it);
            std::string label = *it;
            label[10] = ' ';
            result.push_back({{"id", "legacy:" + *it},
                              {"label", label + SEPARATOR + "Legacy changed files only"},
                              {"kind", "legacy"}});
        }
    }

    // Image archives: the root itself when it is one archive, else its stamp-named archive folders.
    struct Candidate {
        std::string id, name;
        fs::path marker;
    };
    std::vector<Candidate> candidates;
    const fs::path own_marker = safe_output(root, IMAGE_MARKER);
    // A marker in the root means the folder is itself one archive, so its sub-folders are not
    // searched for others.
    if (present(own_marker)) {
        candidates.push_back({"image:.", utf8_text(root.filename()), own_marker});
    } else {
        const auto names = catalog_io::list_names(root);
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!is_stamp(*it) || !fs::is_directory(root / path_from_utf8(*it))) continue;
            candidates.push_back({"image:" + *it, *it, safe_output(root, *it + "/" + IMAGE_MARKER)});
        }
    }
    for (const Candidate& candidate : candidates) {
        if (!is_plain_file(candidate.marker)) continue;
        try {
            const ordered_json marker = read_json(candidate.marker);
            const ordered_json* status = field(marker, "status");
            // An archive that is unfinished or belongs to another owner is left out silently; only
            // one whose marker cannot be read or parsed gives a warning.
            if (!status || *status != "complete") continue;
            if (owner_differs(job_id, marker)) continue;
            // When the root itself is the archive, its folder can have any name; one that is not a
            // stamp is shown as it stands.
            const std::string date = is_stamp(candidate.name) ? point_date(candidate.name) : candidate.name;
            result.push_back(
                {{"id", candidate.id}, {"label", date + SEPARATOR + "Windows system/volume image"}, {"kind", "image"}});
        } catch (const ValueError& error) {
            warnings.push_back(warning_text("Unavailable image point ", candidate.name, error.what()));
        } catch (const std::runtime_error& error) {
            warnings.push_back(warning_text("Unavailable image point ", candidate.name, error.what()));
        } catch (const ordered_json::exception& error) {
            warnings.push_back(warning_text("Unavailable image point ", candidate.name, error.what()));
        }
    }
    return result;
}

fs::path LocalCatalog::_physical(std::string_view point_id) const {
    if (point_id == "current") return safe_output(root, "current");
    const std::size_t colon = point_id.find(':');
    // Without a colon, `kind` is the whole id and `rest` is empty, so the id fails the stamp test
    // below and is refused.
    const std::string_view kind = point_id.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view() : point_id.substr(colon + 1);
    // Has to come before the stamp test, which the single dot would not pass.
    if (kind == "image" && rest == ".") {
        safe_output(root, ".path-check");
        return root;
    }
    // Only a stamp may become part of a path, whatever the kind. An id starting with "point:" ends
    // as unknown here, because a dated point has no folder of its own; _manifest and _source deal
    // with those before calling this.
    if (!is_stamp(rest)) throw ValueError(INVALID_POINT);
    if (kind == "legacy") return safe_output(root, "history/" + std::string(rest));
    if (kind == "image") return safe_output(root, rest);
    throw ValueError(UNKNOWN_POINT);
}

namespace {

struct WalkState {
    fs::path top;
    bool skip_marker = false;
    std::vector<ordered_json> files;
    std::vector<std::string> file_keys;  // per file entry: its path as each name maps on its own (index keys)
    std::vector<ordered_json> directories;
    CataloguePaths names;  // case twins on disk (a run kept both versions) get distinct entry paths
};

// Top-down like a folder walk: at each level the sub-folders, then the plain files, then each sub-folder's
// own level in turn. Other kinds of node (pipes, sockets) are no backup content and are left out. `prefix` is
// the folder's path with each name mapped on its own, as history indexes name files.
void walk_level(WalkState& state, const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    try {
        names = catalog_io::list_names(folder);
    } catch (const OsError&) {
        std::throw_with_nested(std::runtime_error(UNREADABLE_FOLDER));
    }
    std::vector<std::pair<std::string, fs::path>> folders;
    std::vector<std::pair<std::string, fs::path>> files;
    for (const std::string& name : names) {
        if (state.skip_marker && prefix.empty() && name == IMAGE_MARKER) continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const fs::path path = safe_output(state.top, relative);
        const fs::file_type type = kind_of(path);
        if (type == fs::file_type::directory)
            folders.emplace_back(relative, path);
        else if (type == fs::file_type::regular)
            files.emplace_back(relative, path);
    }
    for (const auto& [relative, path] : folders) {
        const platform::FileStatus status = platform::file_status(path);
        state.directories.push_back({{"relative_path", state.names.admit(relative)},
                                     {"modified_at", catalog_io::modified_text(status.modified_ns)}});
    }
    for (const auto& [relative, path] : files) {
        const platform::FileStatus status = platform::file_status(path);
        state.files.push_back({{"relative_path", state.names.admit(relative)},
                               {"size_bytes", status.size},
                               {"file_hash", nullptr},
                               {"modified_at", catalog_io::modified_text(status.modified_ns)}});
        state.file_keys.push_back(relative);
    }
    for (const auto& [relative, path] : folders) walk_level(state, path, relative);
}

}  // namespace

ManifestEntries LocalCatalog::_manifest(std::string_view point_id) const {
    if (point_id.starts_with("point:")) {
        const std::string point(point_id.substr(6));
        if (!is_stamp(point)) throw ValueError(INVALID_POINT);
        const ordered_json manifest = read_json(safe_output(root, "snapshots/" + point + ".json"));
        if (!is_format_2(manifest) || owner_differs(job_id, manifest)) throw std::runtime_error(OTHER_SET);
        return validate_manifest(manifest);
    }
    const fs::path folder = _physical(point_id);
    ordered_json checksums = ordered_json::object();
    if (point_id == "current") {
        const fs::path mirror_manifest = safe_output(root, MIRROR_MANIFEST);
        if (present(mirror_manifest)) return validate_manifest(read_json(mirror_manifest));
    } else if (point_id.starts_with("legacy:")) {
        const fs::path index = safe_output(root, "history-index/" + std::string(point_id.substr(7)) + ".json");
        if (present(index)) {
            const ordered_json value = read_json(index);
            if (const ordered_json* hashes = field(value, "file_hashes")) checksums = *hashes;
        }
    } else {
        const ordered_json marker = read_json(safe_output(folder, IMAGE_MARKER));
        const ordered_json* status = field(marker, "status");
        if (!status || *status != "complete") throw std::runtime_error(INCOMPLETE_IMAGE);
        if (const ordered_json* hashes = field(marker, "file_hashes")) checksums = *hashes;
    }

    WalkState state;
    state.top = folder;
    state.skip_marker = point_id.starts_with("image:");
    walk_level(state, folder, "");

    if (!checksums.is_object()) throw std::runtime_error(CONTENT_MISSING);
    if (!checksums.empty()) {
        std::unordered_map<std::string, ordered_json*> by_path;
        by_path.reserve(state.files.size());
        for (std::size_t i = 0; i < state.files.size(); ++i) by_path.emplace(state.file_keys[i], &state.files[i]);
        for (auto it = checksums.begin(); it != checksums.end(); ++it) {
            const auto found = by_path.find(it.key());
            if (found == by_path.end()) throw std::runtime_error(CONTENT_MISSING);
            (*found->second)["file_hash"] = it.value();
        }
    }
    _validate_paths(state.files, state.directories);
    return {std::move(state.files), std::move(state.directories)};
}

ManifestEntries LocalCatalog::_validate_paths(const std::vector<ordered_json>& files,
                                              const std::vector<ordered_json>& directories) {
    ordered_json manifest = {{"files", ordered_json::array()}, {"directories", ordered_json::array()}};
    // The checks run on a copy in which an absent or empty hash gets the placeholder, as
    // validate_manifest would refuse such an entry. The caller gets the entries unchanged, so an
    // unknown checksum is still recognisable.
    ordered_json& listed = manifest["files"];
    for (const auto& entry : files) {
        listed.push_back(entry);
        if (entry.is_object() && !has_text(field(entry, "file_hash"))) listed.back()["file_hash"] = ZERO_HASH;
    }
    for (const auto& entry : directories) manifest["directories"].push_back(entry);
    validate_manifest(manifest);
    return {files, directories};
}

fs::path LocalCatalog::_source(std::string_view point_id, const ordered_json& entry) const {
    // A dated point finds its content by hash alone, so entries with equal hashes share one blob.
    // The other kinds read the file at its own path below the point's folder.
    if (point_id.starts_with("point:")) {
        const ordered_json* hash = field(entry, "file_hash");
        // Tested again because the entry comes from the caller, and blob_path would turn whatever
        // text it is given into a path.
        if (!hash || !hash->is_string() || !is_hash(hash->get_ref<const std::string&>()))
            throw ValueError(INVALID_CHECKSUM);
        return safe_output(root, blob_path(hash->get_ref<const std::string&>()));
    }
    const ordered_json* path = field(entry, "relative_path");
    return safe_output(_physical(point_id), path ? *path : ordered_json());
}

void LocalCatalog::_date(const fs::path& path, const ordered_json& entry) {
    const ordered_json* modified = field(entry, "modified_at");
    // Without a recorded time the file's times are left as they are; text that is present but
    // unreadable throws instead.
    if (!has_text(modified)) return;
    const std::string& text = modified->get_ref<const std::string&>();
    // A time written without an offset is read as local time.
    const auto instant = parse_iso(text, MissingOffset::local);
    if (!instant) throw ValueError("Invalid isoformat string: '" + text + "'");
    // The instant counts microseconds while set_file_times is given nanoseconds, so 5 becomes
    // 5000.
    const std::int64_t ns = instant->time_since_epoch().count() * 1000;
    platform::set_file_times(path, ns, ns);
}

}  // namespace halvane
