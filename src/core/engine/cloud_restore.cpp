// Restoring files of a cloud restore point into a fresh folder. Each file is downloaded chunk by chunk into a
// temporary ".halvane-*.part" file beside its final place, decrypted when the run was encrypted, and checked
// chunk by chunk and as a whole against its manifest; only a verified file is renamed into place, so a wrong
// password, a damaged or substituted chunk or a cancel never leaves a partial file under the final name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/backup_engine.h"
#include "core/paths/paths.h"
#include "core/service/api.h"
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
const char* const INVALID_MANIFEST =
    "The server returned an invalid file manifest. This restore point cannot be restored.";
const char* const NO_SERVICE = "Sign in to Halvane before restoring from the cloud.";

constexpr const char* PART_PREFIX = ".halvane-";
constexpr const char* PART_SUFFIX = ".part";

struct ChunkEntry {
    std::string content_id;
    long long index = 0;
    long long size = 0;
    std::optional<std::string> salt;
};

// The manifest's chunk list in "index" order. The service is not trusted: anything but the expected shape is
// refused before a byte is written.
std::vector<ChunkEntry> chunk_entries(const ordered_json& manifest) {
    const auto chunks = manifest.find("chunks");
    if (chunks == manifest.end() || !chunks->is_array()) throw ValueError(INVALID_MANIFEST);
    std::vector<ChunkEntry> entries;
    entries.reserve(chunks->size());
    for (const auto& chunk : *chunks) {
        if (!chunk.is_object()) throw ValueError(INVALID_MANIFEST);
        const auto id = chunk.find("content_id");
        const auto index = chunk.find("index");
        const auto size = chunk.find("size");
        if (id == chunk.end() || !id->is_string() || index == chunk.end() || !index->is_number_integer() ||
            size == chunk.end() || !size->is_number_integer() || size->get<long long>() < 0)
            throw ValueError(INVALID_MANIFEST);
        ChunkEntry entry{id->get<std::string>(), index->get<long long>(), size->get<long long>(), std::nullopt};
        if (const auto salt = chunk.find("salt"); salt != chunk.end() && salt->is_string())
            entry.salt = salt->get<std::string>();
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ChunkEntry& a, const ChunkEntry& b) { return a.index < b.index; });
    return entries;
}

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

    KeyCache keys;  // wiped with its keys on every way out
    const std::string count = std::to_string(files.size());
    for (std::size_t number = 1; number <= files.size(); ++number) {
        const ordered_json& file = files[number - 1];
        _check_cancelled();
        const ordered_json& relative = file.at("relative_path");
        const fs::path output = safe_output(destination, relative);
        status("Restoring " + std::to_string(number) + "/" + count + ": " + relative.get<std::string>());
        restore_file(file_id_of(file), output, password, false, &keys);
    }
    return destination;
}

fs::path BackupEngine::restore_file(const std::string& file_id, const fs::path& destination_path,
                                    const std::optional<std::string>& password, bool overwrite, KeyCache* key_cache) {
    if (!api) throw std::runtime_error(NO_SERVICE);
    _check_cancelled();
    const ordered_json manifest = api->file_manifest(file_id);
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
        KeyCache local;
        KeyCache& cache = key_cache ? *key_cache : local;
        auto cached = cache.find(salt);
        if (cached == cache.end()) cached = cache.emplace(salt, derive_key(*password, salt)).first;
        key = cached->second;
    }

    const fs::path folder = destination_path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) throw os_error(error, folder);
    }
    fs::path created;
    std::FILE* raw = create_unique_file(folder.empty() ? fs::path(".") : folder, PART_PREFIX, PART_SUFFIX, created);
    // Declared in this order so that the file is closed before the guard removes it.
    TempPathGuard guard(created);
    std::unique_ptr<std::FILE, FileCloser> part(raw);

    Sha256 digest;
    long long written = 0;
    std::vector<unsigned char> plain;
    for (std::size_t number = 1; number <= chunks.size(); ++number) {
        const ChunkEntry& chunk = chunks[number - 1];
        _check_cancelled();
        const std::string body = api->restore_chunk(file_id, chunk.content_id);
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
        if (length > 0 && std::fwrite(data, 1, length, part.get()) != length) throw_errno(created);
        progress(static_cast<double>(number) / static_cast<double>(chunks.size()));
    }
    if (std::fflush(part.get()) != 0) throw_errno(created);
    platform::sync_file(part.get());
    if (std::fclose(part.release()) != 0) throw_errno(created);
    _check_cancelled();

    const auto size = manifest.find("size_bytes");
    const bool size_matches = size != manifest.end() && size->is_number_integer() && size->get<long long>() == written;
    if (!size_matches || to_hex(digest.final()) != text_member(manifest, "file_hash"))
        throw std::runtime_error(FILE_WRONG);
    if (!overwrite && path_exists(destination_path))
        throw std::runtime_error(APPEARED + utf8_text(destination_path.filename()));
    if (publish(created, destination_path, overwrite)) guard.release();

    if (const auto modified = parse_iso(text_member(manifest, "modified_at"))) {
        const long long nanoseconds = modified->time_since_epoch().count() * 1000LL;
        platform::set_file_times(destination_path, nanoseconds, nanoseconds);
    }
    progress(1.0);
    status("Restored " + utf8_text(destination_path.filename()));
    return destination_path;
}

}  // namespace halvane
