// The on-disk catalogue of a local destination: a plain mirror of the newest files, dated full points whose
// bytes live in a store of immutable hash-named blobs, and the changed-only history of every run. This module
// holds the shared writers (atomic JSON files, blobs, points), the manifest rules, and the reader
// `LocalCatalog`. It knows nothing of the backup engine; the run that writes a catalogue is the engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "util/errors.h"
#include "util/json_io.h"

namespace halvane {

namespace platform {
class InputFile;
}

// A safe point of long work: waits out a pause, throws BackupCancelled after a cancel. Empty does nothing.
using Checkpoint = std::function<void()>;
using ProgressCallback = std::function<void(double fraction)>;
using StatusCallback = std::function<void(const std::string& text)>;

inline constexpr const char* OWNERSHIP_MARKER = "halvane-set.json";
inline constexpr const char* IMAGE_MARKER = "halvane-image.json";
inline constexpr const char* MIRROR_MANIFEST = "manifest.json";
inline constexpr const char* BACKUP_FOLDER = "Halvane Backups";
inline constexpr const char* IMAGE_FOLDER = "Halvane Images";
inline constexpr int POINT_FORMAT = 2;
// Block size of every copy and hash of catalogue files; a safe point comes before each block.
inline constexpr std::size_t LOCAL_BLOCK_SIZE = 4194304;
// The block of a plain hash: reads this size stream as fast as larger ones, and the many threads that hash at
// once each touch only this much of their buffer.
inline constexpr std::size_t HASH_BLOCK_SIZE = 1048576;

// A file-system error whose text is one complete sentence, without the bracketed code (the file-exists
// refusal of a restore destination). `errno_value` keeps the code for callers that test it.
class FileExistsError : public OsError {
public:
    explicit FileExistsError(const std::string& message);
    const char* what() const noexcept override { return _message.what(); }

private:
    std::runtime_error _message;  // copied without allocating, as exceptions must be
};

// True when `text` is a SHA-256 digest as exactly 64 lower-case hexadecimal digits.
bool is_hash(std::string_view text);

// The display date of a stamp: local date and time with microseconds and the local zone's name.
// Throws ValueError for text that is not a stamp.
std::string point_date(std::string_view stamp);

// The JSON object in a catalogue file. Throws ValueError "The local catalogue is not an object." for another
// top-level value; file-system errors (OsError) and syntax errors (ValueError) pass through.
ordered_json read_json(const std::filesystem::path& path);

// Writes `value` (two-space indentation, non-ASCII as \u escapes) at `relative` under `root` through an
// exclusive ".catalogue-*.tmp" beside it, forced to disk and renamed over the target.
void atomic_json(const std::filesystem::path& root, std::string_view relative, const ordered_json& value);

// Copies of a manifest's file entries and folder entries.
struct ManifestEntries {
    std::vector<ordered_json> files;
    std::vector<ordered_json> directories;
};

// Checks every path, collision, checksum and size rule of a manifest and returns copies of its entries.
ManifestEntries validate_manifest(const ordered_json& value);
// The same rules, for a reader that needs no copies.
void check_manifest(const ordered_json& value);

// Makes sure the intact blob of `expected_hash` is in the catalogue at `root`, copying it from `source` when
// it is missing; returns "contents/<2 digits>/<hash>".
std::string store_content(const std::filesystem::path& root, const std::filesystem::path& source,
                          std::string_view expected_hash, const Checkpoint& checkpoint = {});

// Blobs read ahead of save_point: content hash -> the hash of the blob's bytes as read (see read_blob_hash).
using BlobHashes = std::unordered_map<std::string, std::string>;

// Records a dated full point of the mirror at `root` described by `manifest`; only "id" of `job` is used.
// Returns the point's stamp (the given one, or now). A blob found in place is checked against `read_ahead`
// when it is listed there, else read again; a blob never changes once in place.
std::string save_point(const std::filesystem::path& root, const ordered_json& manifest, const ordered_json& set,
                       const Checkpoint& checkpoint = {}, const std::optional<std::string>& stamp = std::nullopt,
                       const BlobHashes* read_ahead = nullptr);
// The same for a manifest the caller owns: its entry lists are moved into the written point and back, so the
// point costs no copy of them. On return, normal or not, `manifest` holds what it held.
std::string save_point(const std::filesystem::path& root, ordered_json& manifest, const ordered_json& set,
                       const Checkpoint& checkpoint = {}, const std::optional<std::string>& stamp = std::nullopt,
                       const BlobHashes* read_ahead = nullptr);

// The hash of the bytes of the blob of `hash` in the catalogue at `root`, or nothing when no plain file is in its
// place: the check save_point makes of a blob already stored, for a reader that makes it ahead.
std::optional<std::string> read_blob_hash(const std::filesystem::path& root, std::string_view hash,
                                          const Checkpoint& checkpoint = {});

// "contents/<first two digits>/<hash>": the blob of a HASH relative to the catalogue root.
std::string blob_path(std::string_view hash);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read in blocks of `block_size` (at most
// LOCAL_BLOCK_SIZE) into this thread's reusable buffer, with `checkpoint`
// before each block. The catalogue reads its own files this way, so the file's access time is left alone.
// Throws OsError.
std::string hash_file(const std::filesystem::path& path, const Checkpoint& checkpoint = {},
                      std::size_t block_size = HASH_BLOCK_SIZE);

// Helpers shared by the catalogue's modules.
namespace catalog_io {
// OsError for a failed std::filesystem call on `path`.
[[noreturn]] void throw_fs_error(const std::error_code& error, const std::filesystem::path& path);
// This thread's reusable LOCAL_BLOCK_SIZE buffer; `slot` 0 or 1, for work that needs two at once. hash_file,
// store_content, verify and restore use slot 0, so their callers must not hold data there across the call.
unsigned char* block_buffer(int slot = 0);
// Reads up to `size` bytes, fewer only at the end of the file. Throws OsError.
std::size_t read_block(platform::InputFile& file, unsigned char* buffer, std::size_t size);
// Names of the entries of `folder`, sorted. Throws OsError.
std::vector<std::string> list_names(const std::filesystem::path& folder);
// The modification time of a file status as timestamp text.
std::string modified_text(std::int64_t modified_ns);
}  // namespace catalog_io

// Callbacks of verification and restore; each empty one does nothing. `progress` and `status` come on the
// thread that called verify or restore, in file order. `checkpoint` comes on that thread and also on the
// reader threads, before every block they read, several at once: it must be safe to call from any thread.
struct ReadCallbacks {
    Checkpoint checkpoint;
    ProgressCallback progress;
    StatusCallback status;
};

// The reader of one catalogue folder (a file set folder, an image archive set folder or one image archive).
// It keeps no state beyond these fields; every operation reads the disk afresh. Operations other than
// `points` only read `root` and `job_id`, so several threads may call them at once.
class LocalCatalog {
public:
    explicit LocalCatalog(const std::filesystem::path& root);

    std::filesystem::path root;
    ordered_json job_id;                // the ownership marker's "job_id", or null
    std::vector<std::string> warnings;  // points that failed to list, refreshed by points()

    // Point records ("id", "label", "kind", and "created_at" for snapshots): the mirror, full points,
    // legacy points, image points, each group newest first.
    std::vector<ordered_json> points();

    // Reading operations (local_restore.cpp). `selections` is null, or a list of records with
    // "relative_path" or of relative path texts; null or empty means the whole point.
    ordered_json browse(std::string_view point_id, std::string_view prefix = "", long long offset = 0,
                        long long limit = 200) const;
    ordered_json verify(std::string_view point_id, const ordered_json& selections = nullptr,
                        const ReadCallbacks& callbacks = {}) const;
    ordered_json restore(std::string_view point_id, const std::filesystem::path& destination,
                         const ordered_json& selections = nullptr, const ReadCallbacks& callbacks = {}) const;

private:
    // Tests reach these steps through one narrow seam that they define.
    friend struct LocalCatalogTestAccess;

    std::filesystem::path _physical(std::string_view point_id) const;
    ManifestEntries _manifest(std::string_view point_id) const;
    static ManifestEntries _validate_paths(const std::vector<ordered_json>& files,
                                           const std::vector<ordered_json>& directories);
    std::filesystem::path _source(std::string_view point_id, const ordered_json& entry) const;
    static void _date(const std::filesystem::path& path, const ordered_json& entry);
    ManifestEntries _selection(std::string_view point_id, const ordered_json& selections) const;
};

}  // namespace halvane
