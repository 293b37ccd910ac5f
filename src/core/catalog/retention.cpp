// Retention of local destinations. Full points are pruned in two passes: the first reads, checks and decides
// everything (a foreign or damaged manifest ends it before anything is gone), the second only deletes. Every
// path is tested before it is touched, and only names of the exact catalogue form are ever removed, so
// foreign files, temporary files and links in a destination survive every run.
#include "core/catalog/retention.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/catalog/local_catalog.h"
#include "core/paths/paths.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* OWNERSHIP_FAILURE = "Unexpected local restore point ownership; retention was not run.";
constexpr const char* UNSAFE_TARGET = "Unsafe retention target; no deletion performed";
constexpr const char* PROBE = ".path-check";
// The name a version folder takes while it is removed.
constexpr const char* REMOVING = ".removing-";
// Far beyond any real setting, small enough that the cutoff arithmetic cannot overflow.
constexpr long long MAX_RETENTION_DAYS = 10'000'000;

[[noreturn]] void throw_fs(const std::error_code& error, const fs::path& path) {
    throw OsError::from_errno(error.value(), path);
}

// `path` with every link followed as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = platform::resolved_path(path, error);
    if (error) throw_fs(error, path);
    return result;
}

// The names in a folder, in no particular order. File-system errors become OsError like every other.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : platform::read_folder(folder)) names.push_back(platform::catalogue_name(entry.name));
    return names;
}

fs::file_type own_type(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) throw_fs(error, path);
    return status.type();
}

bool is_plain_folder(const fs::path& path) {
    return own_type(path) == fs::file_type::directory && !platform::is_link_or_junction(path);
}

bool is_plain_file(const fs::path& path) {
    return own_type(path) == fs::file_type::regular && !platform::is_link_or_junction(path);
}

void remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) throw_fs(error, path);
}

// A retention setting as a whole number: an integer, a whole-valued number, or decimal digits held as text.
long long whole_setting(const ordered_json& set, const char* key, long long fallback) {
    const auto found = set.is_object() ? set.find(key) : set.end();
    if (!set.is_object() || found == set.end() || found->is_null()) return fallback;
    const ordered_json& value = *found;
    std::optional<long long> number;
    if (value.is_number_unsigned()) {
        number = static_cast<long long>(std::min<unsigned long long>(value.get<unsigned long long>(), LLONG_MAX));
    } else if (value.is_number_integer()) {
        number = value.get<long long>();
    } else if (value.is_number_float()) {
        const double real = value.get<double>();
        if (std::isfinite(real)) number = static_cast<long long>(std::clamp(std::trunc(real), -1e18, 1e18));
    } else if (value.is_string()) {
        number = parse_whole_number(value.get_ref<const std::string&>());
    }
    if (!number) {
        throw ValueError("The backup set's retention settings are not whole numbers; retention was not run.");
    }
    return *number;
}

struct Policy {
    Instant cutoff;
    long long max_versions = 0;  // 0: no count limit

    // Whether the version of `stamp` at `position` (newest first, from 0) goes.
    bool removes(const std::string& stamp, size_t position) const {
        const std::optional<Instant> when = parse_stamp(stamp);
        const bool too_old = when && *when < cutoff;
        const bool beyond_count = max_versions > 0 && position >= static_cast<unsigned long long>(max_versions);
        return too_old || beyond_count;
    }
};

Policy retention_policy(const ordered_json& set) {
    const long long days = std::clamp(whole_setting(set, "retention_days", 30), 1LL, MAX_RETENTION_DAYS);
    const long long versions = std::max(whole_setting(set, "retention_max_versions", 0), 0LL);
    return {utc_now() - std::chrono::days(days), versions};
}

bool strictly_inside(const fs::path& root, const fs::path& path) {
    fs::path ancestor = path;
    while (ancestor.has_relative_path()) {
        ancestor = ancestor.parent_path();
        if (platform::same_path(ancestor, root)) return true;
    }
    return false;
}

fs::path without_trailing_separator(fs::path path) {
    while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

// What retention needs of a point: its place, whether it protects the set, and the blobs it names (as numbers of
// the prune's table of hashes, so that many points of one set cost little memory).
struct Point {
    std::string stamp;
    std::string file;  // "snapshots/<stamp>.json"
    std::vector<std::uint32_t> hashes;
    bool complete_without_skips = false;
};

// A point as a reader gives it, before its hashes are numbered.
struct PointRead {
    std::vector<std::string> hashes;
    bool complete_without_skips = false;
};

std::vector<std::string> file_hashes(const ordered_json& manifest) {
    std::vector<std::string> hashes;
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return hashes;
    hashes.reserve(files->size());
    for (const ordered_json& file : *files) hashes.push_back(file.at("file_hash").get<std::string>());
    return hashes;
}

// Numbers for the hashes of every point read.
class HashTable {
public:
    std::vector<std::uint32_t> number(const std::vector<std::string>& hashes) {
        std::vector<std::uint32_t> numbers;
        numbers.reserve(hashes.size());
        for (const std::string& hash : hashes)
            numbers.push_back(_ids.emplace(hash, static_cast<std::uint32_t>(_ids.size())).first->second);
        return numbers;
    }
    std::optional<std::uint32_t> find(const std::string& hash) const {
        const auto it = _ids.find(hash);
        if (it == _ids.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return _ids.size(); }

private:
    std::unordered_map<std::string, std::uint32_t> _ids;
};

bool zero_or_absent(const ordered_json& manifest, const char* key) {
    const auto found = manifest.find(key);
    return found == manifest.end() || found->is_null() || (found->is_number() && found->get<double>() == 0);
}

void keep_hashes(const std::vector<std::uint32_t>& hashes, std::vector<bool>& kept) {
    for (const std::uint32_t hash : hashes) kept[hash] = true;
}

bool is_lower_hex_pair(const std::string& name) {
    return name.size() == 2 && std::all_of(name.begin(), name.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Tests every file and folder below the version folder `relative` (itself tested already) without entering
// links: the test refuses a link before it could be followed.
void test_tree(const fs::path& root, const std::string& relative) {
    const fs::path folder = safe_output(root, relative);
    for (const std::string& name : entry_names(folder)) {
        const std::string inner = relative + "/" + name;
        const fs::path path = safe_output(root, inner);
        if (own_type(path) == fs::file_type::directory) test_tree(root, inner);
    }
}

// The marker of an archive when it can be read, parsed and is an object; a link is never read.
std::optional<ordered_json> image_marker(const fs::path& folder) {
    const fs::path marker = folder / IMAGE_MARKER;
    try {
        if (!is_plain_file(marker)) return std::nullopt;
        return read_json(marker);
    } catch (const ValueError&) {
        return std::nullopt;
    } catch (const OsError&) {
        return std::nullopt;
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// Pass one: reads and checks every point of the set `set_id` before anything is decided, newest first. The
// point this run has just written is `current`, the mirror manifest in memory; neither file is read back.
std::vector<Point> read_points(const fs::path& root, const fs::path& snapshots, const ordered_json& set_id,
                               const ordered_json* current, HashTable& table) {
    std::optional<std::string> current_point;
    if (current)
        if (const auto id = current->find("snapshot_id"); id != current->end() && id->is_string())
            current_point = id->get<std::string>();

    std::vector<Point> points;
    for (const std::string& name : entry_names(snapshots)) {
        if (!name.ends_with(".json")) continue;
        const std::string base = name.substr(0, name.size() - 5);
        if (!is_stamp(base)) continue;
        points.push_back(Point{base, "snapshots/" + name, {}, false});
    }
    const auto read_point = [&](std::size_t index) {
        const Point& point = points[index];
        PointRead read;
        if (current_point && point.stamp == *current_point) {
            read.hashes = file_hashes(*current);
            read.complete_without_skips = zero_or_absent(*current, "skipped_files");
            return read;
        }
        const ordered_json manifest = read_json(safe_output(root, point.file));
        if (manifest.value("format", ordered_json()) != POINT_FORMAT ||
            manifest.value("job_id", ordered_json()) != set_id) {
            throw std::runtime_error(OWNERSHIP_FAILURE);
        }
        check_manifest(manifest);
        read.hashes = file_hashes(manifest);
        read.complete_without_skips =
            manifest.value("status", ordered_json()) == "complete" && zero_or_absent(manifest, "skipped_files");
        return read;
    };
    // One point at a time on this thread: a parsed point is large, and the run's own memory, freed by now,
    // takes it, where reader threads would each claim fresh memory for theirs.
    for (std::size_t index = 0; index < points.size(); ++index) {
        PointRead read = read_point(index);
        points[index].hashes = table.number(read.hashes);
        points[index].complete_without_skips = read.complete_without_skips;
    }
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.stamp > b.stamp; });
    return points;
}

// The mirror's current content: it stays even when the point it came from goes.
std::vector<std::uint32_t> mirror_hashes(const fs::path& root, const ordered_json* current, HashTable& table) {
    const fs::path mirror_manifest = safe_output(root, MIRROR_MANIFEST);
    if (current) return table.number(file_hashes(*current));
    if (own_type(mirror_manifest) == fs::file_type::not_found) return {};
    const ordered_json manifest = read_json(mirror_manifest);
    check_manifest(manifest);
    return table.number(file_hashes(manifest));
}

// The points the policy removes (their manifest paths) go to `removed_points`; returns, per hash number, whether
// a kept point or the mirror still names it. The newest complete point without skipped files always stays.
std::vector<bool> kept_hashes(const std::vector<Point>& points, const Policy& policy, std::size_t hash_count,
                              const std::vector<std::uint32_t>& mirror, std::vector<std::string>& removed_points) {
    const auto protected_point =
        std::find_if(points.begin(), points.end(), [](const Point& p) { return p.complete_without_skips; });
    std::vector<bool> kept(hash_count, false);
    for (size_t position = 0; position < points.size(); ++position) {
        const Point& point = points[position];
        const bool is_protected = protected_point != points.end() && &point == &*protected_point;
        if (!is_protected && policy.removes(point.stamp, position)) {
            removed_points.push_back(point.file);
        } else {
            keep_hashes(point.hashes, kept);
        }
    }
    keep_hashes(mirror, kept);
    return kept;
}

// The content files (paths under `root`) that no kept point names.
std::vector<std::string> unkept_blobs(const fs::path& root, const fs::path& contents, const HashTable& table,
                                      const std::vector<bool>& kept) {
    const auto is_kept = [&](const std::string& hash) {
        const auto number = table.find(hash);
        return number && kept[*number];
    };
    std::vector<std::string> removed_blobs;
    if (!is_plain_folder(contents)) return removed_blobs;
    // Names are judged before their paths are tested: a foreign name is never touched, so it cannot
    // stop retention either.
    for (const std::string& prefix : entry_names(contents)) {
        if (!is_lower_hex_pair(prefix)) continue;
        const fs::path folder = safe_output(root, "contents/" + prefix);
        if (!is_plain_folder(folder)) continue;
        for (const std::string& name : entry_names(folder)) {
            if (!is_hash(name) || !name.starts_with(prefix) || is_kept(name)) continue;
            const std::string relative = "contents/" + prefix + "/" + name;
            if (is_plain_file(safe_output(root, relative))) removed_blobs.push_back(relative);
        }
    }
    return removed_blobs;
}

}  // namespace

void prune_file_points(const fs::path& root, const ordered_json& set, const ordered_json* current) {
    const fs::path snapshots = safe_output(root, "snapshots");
    const fs::path contents = safe_output(root, "contents");
    if (!is_plain_folder(snapshots)) return;

    const Policy policy = retention_policy(set);
    const ordered_json set_id = set.is_object() && set.contains("id") ? set["id"] : ordered_json();
    HashTable table;
    const std::vector<Point> points = read_points(root, snapshots, set_id, current, table);
    const std::vector<std::uint32_t> mirror = mirror_hashes(root, current, table);
    std::vector<std::string> removed_points;
    const std::vector<bool> kept = kept_hashes(points, policy, table.size(), mirror, removed_points);
    const std::vector<std::string> removed_blobs = unkept_blobs(root, contents, table, kept);

    // Pass two: manifests first, so that no remaining point ever names a missing blob.
    for (const std::string& relative : removed_points) remove_file(safe_output(root, relative));
    for (const std::string& relative : removed_blobs) remove_file(safe_output(root, relative));
}

namespace {

// Ends the removals of versions that a stopped run left half done (see prune_versions): the renamed folder, and
// the history index of its stamp while no version of that stamp is back.
void finish_removals(const fs::path& folder, bool image) {
    for (const std::string& name : entry_names(folder)) {
        if (!name.starts_with(REMOVING)) continue;
        const std::string version = name.substr(std::string_view(REMOVING).size());
        if (!is_stamp(version)) continue;
        const fs::path leftover = safe_output(folder, name);
        if (!is_plain_folder(leftover)) continue;
        if (!image && own_type(folder / path_from_utf8(version)) == fs::file_type::not_found) {
            const fs::path index = safe_output(folder.parent_path(), "history-index/" + version + ".json");
            if (is_plain_file(index)) remove_file(index);
        }
        test_tree(folder, name);
        std::error_code error;
        fs::remove_all(leftover, error);
        if (error) throw_fs(error, leftover);
    }
}

}  // namespace

void prune_versions(const fs::path& root, const ordered_json& set, bool image) {
    const fs::path folder = without_trailing_separator(platform::absolute_path(root));
    if (platform::is_link_or_junction(folder) || own_type(folder) != fs::file_type::directory) return;
    finish_removals(folder, image);

    const Policy policy = retention_policy(set);
    const ordered_json set_id = set.is_object() && set.contains("id") ? set["id"] : ordered_json();

    std::vector<std::string> versions;
    for (const std::string& name : entry_names(folder)) {
        if (!is_stamp(name) || !is_plain_folder(folder / path_from_utf8(name))) continue;
        safe_output(folder, name + "/" + PROBE);
        if (image) {
            // An archive whose marker does not show it complete and ours is no version of this set: it is
            // never removed and does not count.
            const std::optional<ordered_json> marker = image_marker(folder / path_from_utf8(name));
            if (!marker || marker->value("job_id", ordered_json()) != set_id ||
                marker->value("status", ordered_json()) != "complete") {
                continue;
            }
        }
        versions.push_back(name);
    }
    std::sort(versions.begin(), versions.end(), std::greater<>());

    const fs::path resolved_root = without_trailing_separator(resolved(folder));
    for (size_t position = 0; position < versions.size(); ++position) {
        const std::string& name = versions[position];
        if (image && position == 0) continue;  // the newest complete archive always survives
        if (!policy.removes(name, position)) continue;

        test_tree(folder, name);
        const fs::path version = safe_output(folder, name);
        if (!strictly_inside(resolved_root, without_trailing_separator(resolved(version)))) {
            throw std::runtime_error(UNSAFE_TARGET);
        }
        // Out of the stamp names in one rename first: a run stopped while the files go must never leave a
        // version that is still listed, with its index naming files that are gone. The next prune ends it.
        const fs::path leaving = safe_output(folder, std::string(REMOVING) + name);
        std::error_code error;
        fs::rename(version, leaving, error);
        if (error) throw_fs(error, version);

        if (!image) {
            const fs::path index = safe_output(folder.parent_path(), "history-index/" + name + ".json");
            if (is_plain_file(index)) remove_file(index);
        }
        fs::remove_all(leaving, error);
        if (error) throw_fs(error, leaving);
    }
}

}  // namespace halvane
