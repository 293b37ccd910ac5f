// Restoring files of a cloud restore point into a fresh folder. Each file is downloaded chunk by chunk into a
// temporary ".halvane-*.part" file beside its final place, decrypted when the run was encrypted, and checked
// chunk by chunk and as a whole against its manifest; only a verified file is renamed into place, so a wrong
// password, a damaged or substituted chunk or a cancel never leaves a partial file under the final name.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/backup_engine.h"
#include "core/engine/restore_records.h"
#include "core/engine/worker_pool.h"
#include "core/paths/paths.h"
#include "core/service/api.h"
#include "core/service/cloud_catalog.h"
#include "platform/platform.h"
#include "util/hashing.h"
#include "util/tempfiles.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

const char* const COLLIDING_PATHS = "This selection contains colliding Windows paths. Select one restore point.";
const char* const NEEDS_PASSWORD = "Enter the encryption password used for this backup set.";
const char* const NO_SALT = "This encrypted restore point has no key-derivation metadata.";
const char* const MIXED_SALTS = "This encrypted restore point contains inconsistent key-derivation metadata.";
const char* const WRONG_PASSWORD =
    "The encryption password is incorrect, or this restore point is damaged. Check the password and retry; the "
    "destination file has not been changed.";
const char* const CHUNK_SIZE_WRONG = "Restore verification failed: incorrect chunk size.";
const char* const FILE_WRONG = "Restore verification failed. The downloaded file size or hash does not match.";
const char* const APPEARED = "Restore destination appeared while downloading: ";
const char* const INVALID_MANIFEST = INVALID_MANIFEST_MESSAGE;
const char* const NO_SERVICE = "Sign in to Halvane before restoring from the cloud.";

constexpr const char* PART_PREFIX = ".halvane-";
constexpr const char* PART_SUFFIX = ".part";

using ChunkEntry = ManifestChunk;

std::vector<ChunkEntry> chunk_entries(const ordered_json& manifest) { return manifest_chunks(manifest); }

std::string file_id_of(const ordered_json& record) {
    const auto id = record.is_object() ? record.find("id") : record.end();
    if (id == record.end() || id->is_null()) throw ValueError(INVALID_MANIFEST);
    return id->is_string() ? id->get<std::string>() : id->dump();
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Moves the verified temporary file to `target`. Without `overwrite`, a file that exists there is never
// replaced: a hard link publishes the file only when the name is free; volumes without hard links fall back to
// a check followed by the rename. Returns whether the temporary name was moved; a linked one is left for the
// caller's guard to remove.
bool publish(const fs::path& temporary, const fs::path& target, bool overwrite) {
    std::error_code error;
    if (!overwrite) {
        fs::create_hard_link(temporary, target, error);
        if (!error) return false;
        if (error == std::errc::file_exists || path_exists(target))
            throw std::runtime_error(APPEARED + utf8_text(target.filename()));
        error.clear();
    }
    fs::rename(temporary, target, error);
    if (error) throw os_error(error, target);
    return true;
}

// Files whose manifests are fetched ahead of the one being written, and the largest file whose chunks come
// with its manifest (so at most 64 MiB of bodies wait in memory), in bytes and in chunks.
constexpr std::size_t MANIFESTS_AHEAD = 64;
constexpr long long SMALL_FILE_BYTES = 1048576;
constexpr std::size_t SMALL_FILE_CHUNKS = 2;
// Workers that make restored files durable, and how many written files may wait for their sync and their name:
// enough that small files keep coming while one sync of the file system runs (tens to hundreds of
// milliseconds), and each waiting file holds an open stream, so well below the 512 streams a Windows process
// may have open.
constexpr std::size_t FLUSH_WORKERS = 8;
constexpr std::size_t MAX_FLUSHING = 384;

// What was fetched for one file ahead of its turn: its manifest and, for a small file, every chunk body in
// manifest order. A failure is kept and raised when the file's turn comes, as a one-by-one restore would.
struct Prefetched {
    ordered_json manifest;
    std::vector<std::string> bodies;
    bool has_bodies = false;
};

template <class T>
std::shared_future<T> submit_download(WorkerPool& pool, std::function<T()> fetch) {
    auto promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> result = promise->get_future().share();
    pool.submit([promise, fetch = std::move(fetch)] {
        try {
            promise->set_value(fetch());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return result;
}

// The manifest, then the bodies of a small file whose manifest is well formed; an encrypted file's bodies only
// when there is a password to open them.
Prefetched prefetch_file(HalvaneAPI& api, const std::string& file_id, bool has_password) {
    Prefetched fetched;
    fetched.manifest = api.file_manifest(file_id);
    if (!fetched.manifest.is_object()) return fetched;
    const auto encrypted = fetched.manifest.find("encrypted");
    if (!has_password && encrypted != fetched.manifest.end() && encrypted->is_boolean() && encrypted->get<bool>())
        return fetched;
    std::vector<ChunkEntry> chunks;
    try {
        chunks = chunk_entries(fetched.manifest);
    } catch (const ValueError&) {
        return fetched;  // refused on its turn, before anything is written
    }
    long long total = 0;
    for (const auto& chunk : chunks) total += chunk.size;
    // A file of more chunks has them downloaded side by side when its turn comes.
    if (total > SMALL_FILE_BYTES || chunks.size() > SMALL_FILE_CHUNKS) return fetched;
    for (const auto& chunk : chunks) fetched.bodies.push_back(api.restore_chunk(file_id, chunk.content_id));
    fetched.has_bodies = true;
    return fetched;
}

// The bodies of one file's chunks in manifest order, downloaded a few at a time ahead of the writer.
class ChunkFeed {
public:
    ChunkFeed(BackupEngine& engine, WorkerPool& pool, const std::string& file_id, const std::vector<ChunkEntry>& chunks,
              Prefetched* prefetched)
        : _engine(engine), _pool(pool), _file_id(file_id), _chunks(chunks), _prefetched(prefetched) {
        _ahead = std::max<std::size_t>(2, 2 * engine.options().cloud_connections);
    }

    std::string next() {
        if (_prefetched && _prefetched->has_bodies) return std::move(_prefetched->bodies.at(_taken++));
        while (_pending.size() < _ahead && _queued < _chunks.size()) {
            const std::string content_id = _chunks[_queued++].content_id;
            std::shared_ptr<HalvaneAPI> api = _engine.api;
            const std::string file_id = _file_id;
            _pending.push_back(submit_download<std::string>(
                _pool, [api, file_id, content_id] { return api->restore_chunk(file_id, content_id); }));
        }
        std::shared_future<std::string> body = std::move(_pending.front());
        _pending.pop_front();
        ++_taken;
        try {
            return std::move(const_cast<std::string&>(body.get()));
        } catch (...) {
            _engine.control.checkpoint();  // a download ended by a cancel reports the cancel
            throw;
        }
    }

private:
    BackupEngine& _engine;
    WorkerPool& _pool;
    const std::string& _file_id;
    const std::vector<ChunkEntry>& _chunks;
    Prefetched* _prefetched;
    std::size_t _ahead = 2;
    std::size_t _queued = 0;
    std::size_t _taken = 0;
    std::deque<std::shared_future<std::string>> _pending;
};

// The status texts and progress values of one file: applied at once, or held while files before it still wait
// to be published, so that they reach the callbacks in the order of a one-by-one restore.
class Effects {
public:
    Effects(BackupEngine& engine, bool hold) : _engine(engine), _hold(hold) {}
    void status(const std::string& text) {
        if (_hold)
            _held.emplace_back(text, 0.0);
        else
            _engine.status(text);
    }
    void progress(double fraction) {
        if (_hold)
            _held.emplace_back(std::nullopt, fraction);
        else
            _engine.progress(fraction);
    }
    void release() {
        _hold = false;
        for (const auto& [text, fraction] : _held) {
            if (text)
                _engine.status(*text);
            else
                _engine.progress(fraction);
        }
        _held.clear();
    }

private:
    BackupEngine& _engine;
    bool _hold;
    std::vector<std::pair<std::optional<std::string>, double>> _held;
};

// A file written in full and verified against its manifest, waiting for its bytes to reach the disk before it
// takes its final name. Members in this order, so the file is closed before the guard removes it.
struct Written {
    Written(BackupEngine& engine, bool hold) : effects(engine, hold) {}
    Effects effects;
    fs::path created;
    std::unique_ptr<TempPathGuard> guard;
    std::unique_ptr<std::FILE, FileCloser> part;
    fs::path destination;
    bool overwrite = false;
    std::string modified_at;
    std::shared_future<void> synced;
};

// Downloads, decrypts, checks and writes one file from its manifest into a temporary file beside
// `destination_path`; the file is left open for flush_written.
void write_verified(BackupEngine& engine, WorkerPool& pool, const std::string& file_id, Prefetched& fetched,
                    const std::optional<std::string>& password, BackupEngine::KeyCache* key_cache, Written& out);

// Forces one file's bytes to the disk and closes it.
void flush_written(Written& file) {
    platform::sync_file(file.part.get());
    if (std::fclose(file.part.release()) != 0) throw_errno(file.created);
}

// Makes restored files durable together: one sync of the file system covers every file whose bytes were handed
// to the system before that sync began, so a restore of many small files waits for a few syncs instead of one
// per file. Where the platform syncs single files only, each file is synced on its own.
class GroupSync {
public:
    // Forces the file's bytes to the disk and closes it.
    void flush(Written& file) {
        // The ticket is taken only once the bytes have left the stream's buffer: a sync that begins after it
        // then covers them.
        if (std::fflush(file.part.get()) != 0) throw_errno(file.created);
        const std::uint64_t ticket = _written.fetch_add(1) + 1;
        {
            std::lock_guard guard(_mutex);
            if (_synced < ticket) {
                const std::uint64_t covered = _written.load();
                if (platform::sync_file_system(file.part.get())) _synced = covered;
            }
        }
        if (std::fclose(file.part.release()) != 0) throw_errno(file.created);
    }

private:
    std::atomic<std::uint64_t> _written{0};
    std::mutex _mutex;
    std::uint64_t _synced = 0;
};

// Moves a flushed file to its final name and gives it its time. After a failure elsewhere the files completed
// before it are still published, without asking for the cancel again.
void publish_written(BackupEngine& engine, Written& file, bool check_cancel) {
    if (check_cancel) engine.control.checkpoint();
    if (!file.overwrite && path_exists(file.destination))
        throw std::runtime_error(APPEARED + utf8_text(file.destination.filename()));
    if (publish(file.created, file.destination, file.overwrite)) file.guard->release();
    if (const auto modified = parse_iso(file.modified_at)) {
        const long long nanoseconds = modified->time_since_epoch().count() * 1000LL;
        platform::set_file_times(file.destination, nanoseconds, nanoseconds);
    }
    file.effects.progress(1.0);
    file.effects.status("Restored " + utf8_text(file.destination.filename()));
}

}  // namespace

fs::path BackupEngine::restore_files(const ordered_json& files, const fs::path& destination,
                                     const std::optional<std::string>& password) {
    if (!files.is_array()) throw ValueError(INVALID_MANIFEST);
    // Every file is checked before anything is written.
    std::set<std::string> folded;
    for (const auto& file : files) {
        const ordered_json relative = file.is_object() ? file.value("relative_path", ordered_json()) : ordered_json();
        relative_parts(relative);
        file_id_of(file);
        if (!folded.insert(casefold(relative.get<std::string>())).second) throw ValueError(COLLIDING_PATHS);
    }
    for (const auto& file : files) {
        const ordered_json& relative = file.at("relative_path");
        if (path_exists(safe_output(destination, relative)))
            throw std::runtime_error("Restore destination already contains " + relative.get<std::string>() +
                                     ". Choose an empty folder.");
    }

    // What an earlier restore left when it was killed goes first; this one is on record until it ends.
    sweep_interrupted_restores();
    const RestoreRecord record(destination);

    KeyCache keys;  // wiped with its keys on every way out
    const std::string count = group_thousands(static_cast<long long>(files.size()));
    // Declared after the key cache, so its workers are joined before the keys go on every way out.
    WorkerPool pool(_options.cloud_connections, "HalvaneDownload");
    std::deque<std::shared_future<Prefetched>> ahead;
    std::size_t queued = 0;
    const bool has_password = password && !password->empty();
    const auto queue_more = [&] {
        for (; ahead.size() < MANIFESTS_AHEAD && queued < files.size(); ++queued) {
            std::shared_ptr<HalvaneAPI> client = api;
            const std::string file_id = file_id_of(files[queued]);
            ahead.push_back(submit_download<Prefetched>(
                pool, [client, file_id, has_password] { return prefetch_file(*client, file_id, has_password); }));
        }
    };
    // Files written and verified wait here, in order, while their bytes reach the disk on the flush workers;
    // each is published when it and every file before it are flushed. Declared after both pools, so a file whose
    // flush still runs is dropped (and its temporary removed) only once the workers are joined.
    GroupSync group_sync;
    WorkerPool flushes(FLUSH_WORKERS, "HalvaneRestoreSync");
    std::deque<std::shared_ptr<Written>> pending;
    const auto publish_front = [&](bool check_cancel) {
        std::shared_ptr<Written> front = std::move(pending.front());
        pending.pop_front();
        front->synced.get();
        publish_written(*this, *front, check_cancel);
        if (!pending.empty()) pending.front()->effects.release();
    };
    std::shared_ptr<Written> current;  // the file being written, not yet waiting in `pending`
    try {
        for (std::size_t number = 1; number <= files.size(); ++number) {
            while (!pending.empty() &&
                   (pending.size() >= MAX_FLUSHING ||
                    pending.front()->synced.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
                publish_front(true);
            const ordered_json& file = files[number - 1];
            _check_cancelled();
            const ordered_json& relative = file.at("relative_path");
            current = std::make_shared<Written>(*this, !pending.empty());
            Written* written = current.get();
            written->destination = safe_output(destination, relative);
            written->overwrite = false;
            written->effects.status("Restoring " + group_thousands(static_cast<long long>(number)) + "/" + count +
                                    ": " + relative.get<std::string>());
            if (!api) throw std::runtime_error(NO_SERVICE);
            queue_more();
            std::shared_future<Prefetched> next = std::move(ahead.front());
            ahead.pop_front();
            queue_more();
            Prefetched fetched;
            try {
                fetched = std::move(const_cast<Prefetched&>(next.get()));
            } catch (...) {
                _check_cancelled();
                throw;
            }
            write_verified(*this, pool, file_id_of(file), fetched, password, &keys, *written);
            auto flushed = std::make_shared<std::promise<void>>();
            written->synced = flushed->get_future().share();
            flushes.submit([flushed, file = current, &group_sync] {
                try {
                    group_sync.flush(*file);
                    flushed->set_value();
                } catch (...) {
                    flushed->set_exception(std::current_exception());
                }
            });
            pending.push_back(std::move(current));
        }
        while (!pending.empty()) publish_front(true);
    } catch (...) {
        // What a one-by-one restore would have published before this failure is published still; a failure of
        // one of those is the one reported.
        while (!pending.empty()) publish_front(false);
        if (current) current->effects.release();
        throw;
    }
    return destination;
}

fs::path BackupEngine::restore_file(const std::string& file_id, const fs::path& destination_path,
                                    const std::optional<std::string>& password, bool overwrite, KeyCache* key_cache) {
    if (!api) throw std::runtime_error(NO_SERVICE);
    _check_cancelled();
    Prefetched fetched;
    fetched.manifest = api->file_manifest(file_id);
    WorkerPool pool(_options.cloud_connections, "HalvaneDownload");
    Written written(*this, false);
    written.destination = destination_path;
    written.overwrite = overwrite;
    write_verified(*this, pool, file_id, fetched, password, key_cache, written);
    flush_written(written);
    publish_written(*this, written, true);
    return destination_path;
}

namespace {

void write_verified(BackupEngine& engine, WorkerPool& pool, const std::string& file_id, Prefetched& fetched,
                    const std::optional<std::string>& password, BackupEngine::KeyCache* key_cache, Written& out) {
    const ordered_json& manifest = fetched.manifest;
    if (!manifest.is_object()) throw ValueError(INVALID_MANIFEST);
    const std::vector<ChunkEntry> chunks = chunk_entries(manifest);

    std::optional<ChunkKey> key;
    const auto encrypted = manifest.find("encrypted");
    if (encrypted != manifest.end() && encrypted->is_boolean() && encrypted->get<bool>() && !chunks.empty()) {
        if (!password || password->empty()) throw std::runtime_error(NEEDS_PASSWORD);
        if (!chunks.front().salt) throw ValueError(NO_SALT);
        const std::string& salt = *chunks.front().salt;
        for (const auto& chunk : chunks)
            if (chunk.salt != salt) throw ValueError(MIXED_SALTS);
        BackupEngine::KeyCache local;
        BackupEngine::KeyCache& cache = key_cache ? *key_cache : local;
        auto cached = cache.find(salt);
        if (cached == cache.end()) cached = cache.emplace(salt, derive_key(*password, salt)).first;
        key = cached->second;
    }

    const fs::path folder = out.destination.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw os_error(error, folder);
    }
    std::FILE* raw = create_unique_file(folder.empty() ? fs::path(".") : folder, PART_PREFIX, PART_SUFFIX, out.created);
    out.guard = std::make_unique<TempPathGuard>(out.created);
    out.part.reset(raw);

    Sha256 digest;
    long long written = 0;
    std::vector<unsigned char> plain;
    ChunkFeed feed(engine, pool, file_id, chunks, &fetched);
    for (std::size_t number = 1; number <= chunks.size(); ++number) {
        const ChunkEntry& chunk = chunks[number - 1];
        engine.control.checkpoint();
        const std::string body = feed.next();
        const unsigned char* data = reinterpret_cast<const unsigned char*>(body.data());
        std::size_t length = body.size();
        if (key) {
            try {
                decrypt_chunk_into(body.data(), body.size(), *key, chunk.content_id, plain);
            } catch (const ChunkAuthenticationError&) {
                throw std::runtime_error(WRONG_PASSWORD);
            }
            data = plain.data();
            length = plain.size();
        }
        if (static_cast<long long>(length) != chunk.size) throw std::runtime_error(CHUNK_SIZE_WRONG);
        digest.update(data, length);
        written += static_cast<long long>(length);
        if (length > 0 && std::fwrite(data, 1, length, out.part.get()) != length) throw_errno(out.created);
        out.effects.progress(static_cast<double>(number) / static_cast<double>(chunks.size()));
    }
    if (std::fflush(out.part.get()) != 0) throw_errno(out.created);
    engine.control.checkpoint();

    // Checked before the flush, from the bytes as they were written: a wrong file never reaches its name.
    const auto size = manifest.find("size_bytes");
    const bool size_matches = size != manifest.end() && size->is_number_integer() && size->get<long long>() == written;
    if (!size_matches || to_hex(digest.final()) != text_member(manifest, "file_hash"))
        throw std::runtime_error(FILE_WRONG);
    out.modified_at = text_member(manifest, "modified_at");
}

}  // namespace

}  // namespace halvane
