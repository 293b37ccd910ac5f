// The reading operations of an open local catalogue: one page of a folder of a point, the entries a selection
// chooses, verification of a point's bytes, and restore into a new folder. Nothing here writes into the
// catalogue, and restore never writes into a folder that existed before it started.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>

#include "core/catalog/local_catalog.h"
#include "core/paths/catalogue_names.h"
#include "core/paths/paths.h"
#include "platform/platform.h"
#include "util/file_open.h"
#include "util/hashing.h"
#include "util/ordered_pool.h"
#include "util/tempfiles.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace fs = std::filesystem;

namespace {

constexpr const char* INVALID_PAGE = "Invalid browser page.";
constexpr const char* NOT_PRESENT = "The selected path is not present in this restore point.";
constexpr const char* CHECKSUM_MISMATCH = "Local backup checksum mismatch: ";
constexpr const char* SIZE_MISMATCH = "Local backup file size mismatch: ";
constexpr const char* EXISTING_DESTINATION = "Choose a new restore folder; existing files will never be overwritten.";
constexpr const char* INSIDE_CATALOGUE = "Restore outside the local backup directory.";
constexpr const char* CONTENT_MISSING = "Local backup content is missing: ";
constexpr const char* RESTORE_VERIFY_FAILED = "Local restore verification failed: ";

const std::string& path_of(const ordered_json& entry) { return entry["relative_path"].get_ref<const std::string&>(); }

// The recorded checksum, or nullptr for a file without one.
const std::string* checksum_of(const ordered_json& entry) {
    const auto it = entry.find("file_hash");
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The recorded size, or nullopt when the entry has none.
std::optional<std::uint64_t> recorded_size(const ordered_json& entry) {
    const auto it = entry.find("size_bytes");
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    throw ValueError("Invalid file size in local catalogue.");
}

std::uint64_t size_of(const ordered_json& entry) { return recorded_size(entry).value_or(0); }

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

struct Reporter {
    const ReadCallbacks& callbacks;
    double total;

    explicit Reporter(const ReadCallbacks& callbacks, std::uint64_t total_bytes)
        : callbacks(callbacks), total(static_cast<double>(std::max<std::uint64_t>(total_bytes, 1))) {}
    void checkpoint() const {
        if (callbacks.checkpoint) callbacks.checkpoint();
    }
    void status(const std::string& text) const {
        if (callbacks.status) callbacks.status(text);
    }
    void progress(double done) const {
        if (callbacks.progress) callbacks.progress(std::min(1.0, done / total));
    }
    void finished() const {
        if (callbacks.progress) callbacks.progress(1.0);
    }
};

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};

// Creates `path` as a new file; an existing node of any kind (a planted link too) makes it fail.
std::unique_ptr<std::FILE, FileCloser> create_new_file(const fs::path& path) {
    std::FILE* file = open_new_file(path);
    if (!file) throw_errno(path);
    return std::unique_ptr<std::FILE, FileCloser>(file);
}

bool inside_or_same(const fs::path& ancestor, const fs::path& path) {
    fs::path node = path;
    while (true) {
        if (platform::same_path(node, ancestor)) return true;
        if (!node.has_relative_path()) return false;
        node = node.parent_path();
    }
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path out = platform::resolved_path(path, error);
    if (error) catalog_io::throw_fs_error(error, path);
    while (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
    return out;
}

// ---- Files read on several threads ---------------------------------------------------------------------------
//
// Verify and restore read and check independent files on a bounded pool of workers, while the calling thread
// goes through the files in order: it calls the checkpoint and reports each file, then takes that file's result
// and replays its progress block by block, so messages, progress values and the first error come exactly as a
// one-file-at-a-time loop gives them. Workers call the checkpoint before every block they read.

constexpr std::size_t MAX_READERS = 16;

std::size_t reader_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_READERS); }

// Stops the workers of a pool that is left early: their next checkpoint throws this, which nobody takes.
struct ReadAbandoned {};

class Readers {
public:
    explicit Readers(const Reporter& report) : _report(report) {}
    // The checkpoint of work on a worker thread.
    void checkpoint() const {
        if (_abandoned) throw ReadAbandoned{};
        _report.checkpoint();
    }
    void abandon() { _abandoned = true; }

private:
    const Reporter& _report;
    std::atomic<bool> _abandoned{false};
};

// Sets `readers` abandoned on every way out of a scope declared after the pool, before the pool joins.
struct AbandonOnExit {
    Readers& readers;
    ~AbandonOnExit() { readers.abandon(); }
};

// Reads `input` to its end in LOCAL_BLOCK_SIZE blocks: the SHA-256 (with `digest`, reset first), the bytes read
// and each block's size, optionally writing every block to `output`.
struct BlockRead {
    std::string hash;
    std::uint64_t bytes = 0;
    std::vector<std::size_t> blocks;
};

BlockRead read_blocks(platform::InputFile& input, const Readers& readers, std::FILE* output = nullptr,
                      const fs::path& output_path = {}) {
    unsigned char* buffer = catalog_io::block_buffer();
    Sha256 digest;
    BlockRead read;
    for (;;) {
        readers.checkpoint();
        const std::size_t count = catalog_io::read_block(input, buffer, LOCAL_BLOCK_SIZE);
        if (count == 0) break;
        digest.update(buffer, count);
        if (output && std::fwrite(buffer, 1, count, output) != count) throw_errno(output_path);
        read.bytes += count;
        read.blocks.push_back(count);
    }
    input.close();
    read.hash = to_hex(digest.final());
    return read;
}

}  // namespace

ordered_json LocalCatalog::browse(std::string_view point_id, std::string_view prefix, long long offset,
                                  long long limit) const {
    if (!prefix.empty()) relative_parts(prefix);
    if (offset < 0 || limit < 1 || limit > 1000) throw ValueError(INVALID_PAGE);

    struct Child {
        std::string name, relative;
        bool folder = false;
        std::uint64_t size = 0;
        std::string folded;
    };
    std::vector<Child> children;

    const bool from_manifest =
        point_id == "current" || (point_id.starts_with("point:") && is_stamp(point_id.substr(6)));
    if (!from_manifest) {
        const fs::path top = _physical(point_id);
        const fs::path folder = prefix.empty() ? top : safe_output(top, prefix);
        const bool image = point_id.starts_with("image:");
        struct Listed {
            std::string name;
            fs::path path;
            fs::file_status status;
        };
        std::vector<Listed> listed;
        for (const std::string& name : catalog_io::list_names(folder)) {
            if (image && prefix.empty() && name == IMAGE_MARKER) continue;
            const fs::path path = safe_output(top, prefix.empty() ? name : std::string(prefix) + "/" + name);
            std::error_code error;
            const fs::file_status status = fs::symlink_status(path, error);
            if (error) catalog_io::throw_fs_error(error, path);
            listed.push_back({name, path, status});
        }
        // Case twins on disk get the names the point's entries give them: folders first, then files, in name
        // order, the later twin with a mapped letter.
        CataloguePaths names;
        for (const int pass : {0, 1, 2}) {
            for (const Listed& item : listed) {
                const int kind = fs::is_directory(item.status) ? 0 : fs::is_regular_file(item.status) ? 1 : 2;
                if (kind != pass) continue;
                const std::string name = names.admit(item.name);
                Child child{name, prefix.empty() ? name : std::string(prefix) + "/" + name, kind == 0, 0, {}};
                if (!child.folder) child.size = platform::file_status(item.path).size;
                children.push_back(std::move(child));
            }
        }
    } else {
        const ManifestEntries entries = _manifest(point_id);
        const std::string lead = prefix.empty() ? std::string() : std::string(prefix) + "/";
        std::unordered_map<std::string, std::size_t> index;
        auto visit = [&](const ordered_json& entry, bool folder_entry) {
            const std::string& path = path_of(entry);
            if (!path.starts_with(lead) || path == prefix) return;
            const std::string rest = path.substr(lead.size());
            const std::size_t slash = rest.find('/');
            const bool folder = folder_entry || slash != std::string::npos;
            const std::string name = rest.substr(0, slash);
            const std::uint64_t size = folder ? 0 : size_of(entry);
            const auto [it, inserted] = index.emplace(lead + name, children.size());
            if (inserted) {
                children.push_back({name, lead + name, folder, size, {}});
            } else {
                children[it->second].folder = folder;
                children[it->second].size = size;
            }
        };
        for (const auto& entry : entries.directories) visit(entry, true);
        for (const auto& entry : entries.files) visit(entry, false);
    }

    for (Child& child : children) child.folded = casefold(child.name);
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
        if (a.folder != b.folder) return a.folder;
        if (a.folded != b.folded) return a.folded < b.folded;
        return a.name < b.name;
    });

    const auto total = static_cast<long long>(children.size());
    ordered_json page_entries = ordered_json::array();
    for (long long i = offset; i < total && i < offset + limit; ++i) {
        const Child& child = children[static_cast<std::size_t>(i)];
        page_entries.push_back({{"name", child.name},
                                {"relative_path", child.relative},
                                {"kind", child.folder ? "folder" : "file"},
                                {"size_bytes", child.size}});
    }
    return {{"entries", std::move(page_entries)}, {"has_more", total > offset + limit}, {"total", total}};
}

ManifestEntries LocalCatalog::_selection(std::string_view point_id, const ordered_json& selections) const {
    ManifestEntries entries = _manifest(point_id);

    std::vector<std::string> paths;
    if (!selections.is_null() && !selections.is_array()) throw ValueError(INVALID_BACKUP_PATH);
    if (selections.is_array()) {
        for (const auto& item : selections) {
            const ordered_json* value = &item;
            if (item.is_object()) {
                const auto it = item.find("relative_path");
                static const ordered_json absent;
                value = it == item.end() ? &absent : &*it;
            }
            if (value->is_string() && value->get_ref<const std::string&>().empty()) {
                paths.emplace_back();
                continue;
            }
            relative_parts(*value);
            paths.push_back(value->get<std::string>());
        }
    }
    if (paths.empty()) paths.emplace_back();

    const bool whole = std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.empty(); });
    auto chosen = [&](const ordered_json& entry) {
        if (whole) return true;
        const std::string& path = path_of(entry);
        for (const std::string& selected : paths) {
            if (path == selected) return true;
            if (path.size() > selected.size() && path[selected.size()] == '/' && path.starts_with(selected))
                return true;
        }
        return false;
    };
    ManifestEntries result;
    for (auto& entry : entries.files)
        if (chosen(entry)) result.files.push_back(std::move(entry));
    for (auto& entry : entries.directories)
        if (chosen(entry)) result.directories.push_back(std::move(entry));
    if (!whole && result.files.empty() && result.directories.empty()) throw std::runtime_error(NOT_PRESENT);
    return result;
}

ordered_json LocalCatalog::verify(std::string_view point_id, const ordered_json& selections,
                                  const ReadCallbacks& callbacks) const {
    const ManifestEntries chosen = _selection(point_id, selections);
    std::uint64_t total = 0;
    for (const auto& entry : chosen.files) total += size_of(entry);
    const Reporter report(callbacks, total);

    Readers readers(report);
    OrderedPool<std::size_t, BlockRead> pool(reader_count(), 2 * reader_count(), [&](std::size_t& index, std::size_t) {
        const fs::path source = _source(point_id, chosen.files[index]);
        // Only plain files are opened: a FIFO or device node in the catalogue is damage, and would block.
        std::error_code error;
        const fs::file_type type = fs::symlink_status(source, error).type();
        if (type != fs::file_type::regular && type != fs::file_type::not_found)
            throw std::runtime_error(CONTENT_MISSING + path_of(chosen.files[index]));
        platform::InputFile input(source, platform::InputFile::AccessTime::keep);
        return read_blocks(input, readers);
    });
    AbandonOnExit abandon{readers};
    std::size_t given = 0;
    std::uint64_t finished = 0;
    long long without_checksum = 0;
    for (std::size_t index = 0; index < chosen.files.size(); ++index) {
        const ordered_json& entry = chosen.files[index];
        const std::string& relative = path_of(entry);
        report.checkpoint();
        report.status("Verifying " + relative);
        while (given < chosen.files.size() && !pool.full()) pool.submit(given++);
        const BlockRead read = pool.take();
        std::uint64_t done = 0;
        for (const std::size_t block : read.blocks) {
            done += block;
            report.progress(static_cast<double>(finished + done));
        }
        const std::string* checksum = checksum_of(entry);
        if (checksum && read.hash != *checksum) throw std::runtime_error(CHECKSUM_MISMATCH + relative);
        const auto size = recorded_size(entry);
        if (size && *size != read.bytes) throw std::runtime_error(SIZE_MISMATCH + relative);
        if (!checksum) ++without_checksum;
        finished += size_of(entry);
        report.progress(static_cast<double>(finished));
    }
    report.finished();
    return {{"files", chosen.files.size()},
            {"directories", chosen.directories.size()},
            {"without_historical_checksum", without_checksum},
            {"verified", true}};
}

namespace {

// The restore's destination: a new folder, outside the catalogue at `root`, whose name is a safe output path.
fs::path checked_target(const fs::path& destination, const fs::path& root) {
    fs::path target = platform::normal_path(platform::absolute_path(destination));
    while (target.has_relative_path() && !target.has_filename()) target = target.parent_path();
    safe_output(target, ".path-check");
    {
        std::error_code error;
        const auto status = fs::symlink_status(target, error);
        if (!error && status.type() != fs::file_type::not_found) throw FileExistsError(EXISTING_DESTINATION);
    }
    if (inside_or_same(resolved(root), resolved(target))) throw std::runtime_error(INSIDE_CATALOGUE);
    return target;
}

void create_target(const fs::path& target) {
    std::error_code error;
    // create_directory reports a folder that appeared meanwhile as "not created", not as an error.
    if (!fs::create_directory(target, error)) {
        if (error) catalog_io::throw_fs_error(error, target);
        throw OsError::from_errno(EEXIST, target);
    }
}

// Creates the chosen folders, shallowest first; returns them in that order, for their dates at the end.
std::vector<const ordered_json*> create_folders(const std::vector<ordered_json>& directories, const fs::path& target,
                                                const Reporter& report) {
    std::vector<const ordered_json*> folders;
    folders.reserve(directories.size());
    for (const auto& entry : directories) folders.push_back(&entry);
    std::stable_sort(folders.begin(), folders.end(), [](const ordered_json* a, const ordered_json* b) {
        return depth_of(path_of(*a)) < depth_of(path_of(*b));
    });
    for (const ordered_json* entry : folders) {
        report.checkpoint();
        const fs::path folder = safe_output(target, path_of(*entry));
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) catalog_io::throw_fs_error(error, folder);
    }
    return folders;
}

// A restored file, verified and dated by a worker; it stays the restore's only once its turn has come, so a
// failure leaves exactly the files before it, as when one file is restored at a time.
struct Restored {
    std::unique_ptr<TempPathGuard> guard;
    BlockRead copy;
    BlockRead check;
};

using DateFile = void (*)(const fs::path& path, const ordered_json& entry);

// A worker's step: copies `source` to the entry's place under `target`, checks the copy against the catalogue
// and reads it back.
Restored restore_file(const ordered_json& entry, const fs::path& source, const fs::path& target, Readers& readers,
                      DateFile date) {
    const std::string& relative = path_of(entry);
    const fs::path output = safe_output(target, relative);
    {
        std::error_code error;
        fs::create_directories(output.parent_path(), error);
        if (error) catalog_io::throw_fs_error(error, output.parent_path());
    }
    platform::InputFile input(source, platform::InputFile::AccessTime::keep);
    // Once created the output is ours: any way out but its turn removes it, after its handle is closed.
    Restored restored{std::make_unique<TempPathGuard>(fs::path()), {}, {}};
    auto file = create_new_file(output);
    restored.guard->path = output;
    restored.copy = read_blocks(input, readers, file.get(), output);
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) throw_errno(output);
    const std::string* checksum = checksum_of(entry);
    const auto size = recorded_size(entry);
    if ((checksum && restored.copy.hash != *checksum) || (size && *size != restored.copy.bytes))
        throw std::runtime_error(CHECKSUM_MISMATCH + relative);
    platform::InputFile written(output);
    restored.check = read_blocks(written, readers);
    if (restored.check.hash != restored.copy.hash) throw std::runtime_error(RESTORE_VERIFY_FAILED + relative);
    date(output, entry);
    return restored;
}

// Restores `files` (their contents at `sources`) on the reader workers, taking each in its turn.
void restore_files(const std::vector<ordered_json>& files, const std::vector<fs::path>& sources, const fs::path& target,
                   const Reporter& report, DateFile date) {
    Readers readers(report);
    OrderedPool<std::size_t, Restored> pool(reader_count(), 2 * reader_count(), [&](std::size_t& index, std::size_t) {
        return restore_file(files[index], sources[index], target, readers, date);
    });
    AbandonOnExit abandon{readers};
    std::size_t given = 0;
    std::uint64_t finished = 0;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const ordered_json& entry = files[index];
        const std::string& relative = path_of(entry);
        report.checkpoint();
        report.status("Restoring " + relative);
        while (given < files.size() && !pool.full()) pool.submit(given++);
        Restored restored = pool.take();
        std::uint64_t copied = 0;
        for (const std::size_t block : restored.copy.blocks) {
            copied += block;
            report.progress(static_cast<double>(finished) + static_cast<double>(copied) / 2);
        }
        std::uint64_t position = 0;
        for (const std::size_t block : restored.check.blocks) {
            position += block;
            report.progress(static_cast<double>(finished) + static_cast<double>(copied + position) / 2);
        }
        // A cancel that came during this file's turn still removes it, as it would have mid-copy.
        report.checkpoint();
        restored.guard->release();
        finished += size_of(entry);
        report.progress(static_cast<double>(finished));
    }
}

}  // namespace

ordered_json LocalCatalog::restore(std::string_view point_id, const fs::path& destination,
                                   const ordered_json& selections, const ReadCallbacks& callbacks) const {
    const ManifestEntries chosen = _selection(point_id, selections);
    const fs::path target = checked_target(destination, root);

    // Pre-flight: every path and every source is checked before anything is created.
    std::vector<fs::path> sources;
    sources.reserve(chosen.files.size());
    for (const auto& entry : chosen.files) {
        const std::string& relative = path_of(entry);
        safe_output(target, relative);
        fs::path source = _source(point_id, entry);
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(source, error)))
            throw std::runtime_error(CONTENT_MISSING + relative);
        sources.push_back(std::move(source));
    }
    for (const auto& entry : chosen.directories) safe_output(target, path_of(entry));

    if (callbacks.checkpoint) callbacks.checkpoint();
    create_target(target);

    std::uint64_t total = 0;
    for (const auto& entry : chosen.files) total += size_of(entry);
    const Reporter report(callbacks, total);
    const std::vector<const ordered_json*> folders = create_folders(chosen.directories, target, report);
    restore_files(chosen.files, sources, target, report, &LocalCatalog::_date);

    // Deepest first, after every file: writing into a folder would change its time again.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) _date(safe_output(target, path_of(**it)), **it);
    report.finished();
    return {
        {"destination", utf8_text(target)}, {"files", chosen.files.size()}, {"directories", chosen.directories.size()}};
}

}  // namespace halvane
