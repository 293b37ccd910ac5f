// Stable capture of one source file into a private, anonymous cache: the file is read once per attempt, cut into
// chunks, each chunk named by its content id (and encrypted for encrypted sets), and file-system metadata taken
// before, during and after the read proves that one unchanged version was seen. A file that changes or is busy
// is captured again, with cancellable waits between attempts; one that still fails becomes a SourceReadError,
// which the run records as a skipped file. Callers upload or copy from the cache only, never from the source.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/capture/crypto.h"
#include "core/capture/retries.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace halvane {

// The plain chunk size, and the block size of local copies.
inline constexpr std::size_t CHUNK_SIZE = 4194304;

// Extensions of possible live database files, compared in lower case.
inline constexpr std::array<std::string_view, 9> DATABASE_SUFFIXES{".db",  ".fdb",   ".gdb",    ".ldf",    ".mdb",
                                                                   ".mdf", ".accdb", ".sqlite", ".sqlite3"};

// Free space that the cache folder's volume keeps beyond what the cache needs.
inline constexpr std::uint64_t CAPTURE_SPACE_RESERVE = 16777216;
inline constexpr const char* CAPTURE_CACHE_PREFIX = "halvane-capture-";

inline constexpr const char* FILE_GREW_MESSAGE = "File grew while being captured";
inline constexpr const char* FILE_CHANGED_MESSAGE = "File changed while being captured";
inline constexpr const char* CAPTURE_SPACE_MESSAGE =
    "Not enough free space for the verified capture cache. Free temporary space or choose a larger disk-image "
    "staging drive. Existing backups are unchanged.";

// The five values that identify one version of a file: volume, file identifier, size, modification time and
// status-change time (on Windows the creation time), as the platform's file status reports them.
using Fingerprint = platform::FileStatus;
inline Fingerprint fingerprint(const platform::FileStatus& status) { return status; }

// The first four alone: what must not change between the open file's last look and a look through its path.
struct ShortFingerprint {
    std::uint64_t volume = 0;
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const ShortFingerprint&, const ShortFingerprint&) = default;
};
inline ShortFingerprint short_fingerprint(const platform::FileStatus& status) {
    return {status.volume, status.file_id, status.size, status.modified_ns};
}

// The SourceReadError for a failed operation on a source file: the error's message, its C-library number
// (absent when it has none) and Windows code, and the retry verdict on it.
SourceReadError source_read_error(const OsError& error);

// Runs one operation on the source file; an OsError becomes a SourceReadError (see source_read_error).
template <class Operation, class... Arguments>
decltype(auto) source_call(Operation&& operation, Arguments&&... arguments) {
    try {
        return std::invoke(std::forward<Operation>(operation), std::forward<Arguments>(arguments)...);
    } catch (const OsError& error) {
        throw source_read_error(error);
    }
}

// A successful capture, for as long as the caller works with it: the file manifest, the cache (readable, at its
// start) and one (position in the cache, length in the cache) pair per chunk entry. An encrypted cache holds the
// encrypted chunks back to back. The cache is closed and deleted when the object goes away, on every way out.
class FileCapture {
public:
    FileCapture(ordered_json manifest, std::unique_ptr<platform::AnonymousFile> cache,
                std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets)
        : _manifest(std::move(manifest)), _cache(std::move(cache)), _offsets(std::move(offsets)) {}
    FileCapture(FileCapture&&) noexcept = default;
    FileCapture& operator=(FileCapture&&) noexcept = default;
    FileCapture(const FileCapture&) = delete;
    FileCapture& operator=(const FileCapture&) = delete;
    ~FileCapture() = default;

    // "relative_path", "size_bytes", "modified_at", "file_hash", "encrypted", "chunks" (each chunk entry with
    // "content_id", "index", "size" and, when a salt was given, "salt").
    const ordered_json& manifest() const { return _manifest; }
    platform::AnonymousFile& cache() { return *_cache; }
    // Hands the cache over for the next capture_file call of the same caller, once the capture's bytes are no
    // longer needed; the capture has no cache afterwards. The next capture empties it before writing.
    std::unique_ptr<platform::AnonymousFile> release_cache() { return std::move(_cache); }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& offsets() const { return _offsets; }

private:
    ordered_json _manifest;
    std::unique_ptr<platform::AnonymousFile> _cache;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> _offsets;
};

// The room on one cache volume that captures running side by side have claimed. Each capture checks the free
// space for its own cache beside what the others still have to write into theirs, so that several captures
// started at once cannot each see the same free space and together fill the volume.
class CaptureSpace {
public:
    // One capture's claim on the volume, given back when it goes; `wrote` counts what its cache holds already.
    class Claim {
    public:
        Claim(CaptureSpace& space, std::uint64_t needed) : _space(space), _needed(needed) {}
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        void wrote(std::uint64_t bytes) { _written += bytes; }
        // What this capture still has to write.
        std::uint64_t outstanding() const;

    private:
        CaptureSpace& _space;
        const std::uint64_t _needed;
        std::atomic<std::uint64_t> _written{0};
    };

    // Claims `needed` bytes when `available` (the volume's free space, read under the ledger's lock) holds
    // them, what the other claims still have to write and CAPTURE_SPACE_RESERVE; else throws the run-ending
    // std::runtime_error CAPTURE_SPACE_MESSAGE.
    std::unique_ptr<Claim> claim(std::uint64_t needed, const std::function<std::uint64_t()>& available);

private:
    std::mutex _mutex;
    std::vector<const Claim*> _claims;
};

// How many times a busy or changing file is read before its capture gives up.
inline constexpr int CAPTURE_ATTEMPTS = 3;

// What a capture works with besides the file itself. Empty callbacks do nothing.
struct CaptureOptions {
    // The chunk key of an encrypted set and the set's salt text (written into every chunk entry); absent for
    // unencrypted captures.
    std::optional<ChunkKey> key{};
    std::optional<std::string> salt{};
    // The operation's checkpoint, called before every attempt and every chunk; may throw BackupCancelled.
    std::function<void()> cancel{};
    // Receives "Retrying busy or changing file <relative> (<next>/<attempts>)".
    std::function<void(const std::string&)> status{};
    // The cancellable wait between attempts, given 1 second after the first attempt, 2 after the second, and so on.
    std::function<void(double seconds)> retry_wait{};
    int attempts = CAPTURE_ATTEMPTS;
    // Absent: CHUNK_SIZE.
    std::optional<std::size_t> chunk_size{};
    // Where a new cache is created; absent: the system's temporary folder.
    std::optional<std::filesystem::path> cache_folder{};
    // A cache that an earlier capture released (see FileCapture::release_cache), emptied before every attempt.
    std::unique_ptr<platform::AnonymousFile> recycled{};
    // The claims of the captures that run beside this one on the same cache volume; absent: this one alone.
    CaptureSpace* space = nullptr;
};

// Captures the file at `path` (called `relative` in the backup and in messages) into a new anonymous cache
// "halvane-capture-*" in the options' cache folder, or into the recycled cache. A run that captures many files
// passes each cache on to the next capture, so it creates one file instead of one per capture.
// Throws SourceReadError "<relative>: <message> (after N attempts)" when the file could not be captured; a
// run-ending std::runtime_error (CAPTURE_SPACE_MESSAGE) when the cache volume is too full; OsError for a cache that
// cannot be written; BackupCancelled from `cancel` or `retry_wait`. Large files are read, hashed, identified,
// encrypted and written by a short pipeline of worker threads that live as long as the call; memory stays at one
// chunk plus its ciphertext.
[[nodiscard]] FileCapture capture_file(const std::filesystem::path& path, const std::string& relative,
                                       CaptureOptions options = {});

// Where a capture puts the bytes it reads: the capture cache, or for a destination that keeps whole files the
// temporary file that becomes the copy. Called by the capture's own threads, one at a time.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    // Appends all of `data`. Throws OsError.
    virtual void write(const void* data, std::size_t size) = 0;
    // Empties the sink before an attempt, so that nothing of an earlier attempt stays in it.
    virtual void reset() = 0;
    // Bytes that can still be written: a capture needs its size plus CAPTURE_SPACE_RESERVE.
    virtual std::uint64_t available_space() const = 0;
};

// The stable capture of a destination that keeps whole files (the local mirror): the attempts, checks, waits,
// messages and errors of capture_file, with only the whole-file values computed. Returns "relative_path",
// "size_bytes", "modified_at" and "file_hash". With `sink` the bytes read are also written to it; without it
// nothing of the file is written anywhere, so a file whose hash shows it unchanged costs one read.
[[nodiscard]] ordered_json capture_whole_file(const std::filesystem::path& path, const std::string& relative,
                                              const std::function<void()>& cancel,
                                              const std::function<void(const std::string&)>& status,
                                              const std::function<void(double seconds)>& retry_wait,
                                              int attempts = CAPTURE_ATTEMPTS, CaptureSink* sink = nullptr);

}  // namespace halvane
