// Catalogue browsing and chunk download. The service's listings are distrusted: every path is checked against
// the safe-path rules, the folder that was asked for, and Windows name collisions before it is used.
#include "core/service/cloud_catalog.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/capture/capture.h"
#include "core/capture/crypto.h"
#include "core/paths/paths.h"
#include "core/service/api.h"
#include "util/errors.h"
#include "util/hashing.h"
#include "util/text.h"

namespace halvane {

namespace {

// Strips at most one slash, so "docs/" becomes "docs" while "docs//" keeps one and still reaches
// the path rules with its empty part. An empty string comes back unchanged, because back() must
// not be called on it.
std::string without_trailing_slash(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

// A missing key or a value of another type counts as unequal instead of raising a JSON type error,
// so a session id sent as a number does not match its text form.
bool text_member_equals(const ordered_json& record, const char* key, const std::string& expected) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() && found->get<std::string>() == expected;
}

}  // namespace

// Works from the outside in: the echoed request first, then the shape of the entries, then each
// path. It returns nothing and changes nothing, so a caller may use the listing only once this has
// returned without throwing.
void check_directory_listing(const ordered_json& listing, const std::string& session_id, const std::string& prefix,
                             long long offset) {
    if (!listing.is_object()) throw ApiError(DIFFERENT_FOLDER_MESSAGE);
    const auto echoed_offset = listing.find("offset");
    // The type test must come before get, which throws a JSON error on text and would quietly
    // truncate a fraction such as 100.5 to 100.
    const bool same_offset = echoed_offset != listing.end() && echoed_offset->is_number_integer() &&
                             echoed_offset->get<long long>() == offset;
    if (!text_member_equals(listing, "session_id", session_id) || !text_member_equals(listing, "prefix", prefix) ||
        !same_offset)
        throw ApiError(DIFFERENT_FOLDER_MESSAGE);

    const auto entries = listing.find("entries");
    if (entries == listing.end() || !entries->is_array()) throw ApiError(INVALID_ENTRY_MESSAGE);
    // Holds the case-folded paths of this page only; a new set is made for each call.
    std::set<std::string> seen;
    for (const auto& entry : *entries) {
        if (!entry.is_object() || !entry.contains("relative_path") || !entry["relative_path"].is_string())
            throw ApiError(INVALID_ENTRY_MESSAGE);
        const std::string path = entry["relative_path"].get<std::string>();
        const std::string bare = without_trailing_slash(path);
        // Called only for its exception; the parts are not needed. It gets the path without its
        // slash, since a folder's trailing slash is a marker and not part of a name.
        relative_parts(bare);
        const std::string kind = text_member(entry, "kind");
        // The last condition ties the slash to the kind in both directions: a folder must end with
        // one and a file must not.
        bool valid = path.starts_with(prefix) && (kind == "file" || kind == "folder") &&
                     (path.ends_with("/") == (kind == "folder"));
        if (valid) {
            // An entry must be a direct child of the folder. With prefix "docs/", "docs/work/"
            // leaves "work" and passes, "docs/work/a.txt" leaves "work/a.txt" and is refused for
            // its inner slash, and "docs/" itself leaves nothing and is refused.
            const std::string rest = without_trailing_slash(path.substr(prefix.size()));
            valid = !rest.empty() && rest.find('/') == std::string::npos;
        }
        if (!valid) throw ApiError(INVALID_ENTRY_MESSAGE);
        // A file and a folder of the same name collide on Windows just like two files do.
        if (!seen.insert(casefold(bare)).second) throw ApiError(COLLIDING_FOLDER_MESSAGE);
    }
}

// Returns one page as the service sent it. The check that records belong to the requested run and
// folder is made by session_files, so other callers must not assume it.
ordered_json HalvaneAPI::files(long long offset, const std::string& query, long long limit,
                               const std::optional<std::string>& session_id, const std::string& prefix) {
    RequestOptions options;
    options.params = {{"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}, {"q", query}};
    if (!prefix.empty()) options.params.emplace_back("prefix", prefix);
    if (session_id) options.params.emplace_back("session_id", *session_id);
    return _request_json("GET", "/api/v1/files", options);
}

ordered_json HalvaneAPI::browse_directory(const std::string& session_id, const std::string& prefix, long long offset) {
    RequestOptions options;
    options.params = {
        {"prefix", prefix}, {"offset", std::to_string(offset)}, {"limit", std::to_string(BROWSE_PAGE_SIZE)}};
    ordered_json listing;
    try {
        listing = _request_json("GET", "/api/v1/backups/sessions/" + path_segment(session_id) + "/browse", options);
    } catch (const ApiError& error) {
        // Only a 404 gets the browse sentence; any other status is rethrown unchanged, with its
        // own detail and reference.
        if (error.status_code == 404) throw ApiError(BROWSE_UPDATE_MESSAGE);
        throw;
    }
    check_directory_listing(listing, session_id, prefix, offset);
    return listing;
}

ordered_json HalvaneAPI::session_files(const std::string& session_id, const std::string& prefix,
                                       const PageCallback& on_page) {
    ordered_json all = ordered_json::array();
    while (true) {
        // The number of records gathered so far is the next offset. For 1200 records the calls use
        // offsets 0, 500 and 1000, and the third page, with 200 records, ends the loop. For
        // exactly 1000, an empty third page ends it.
        const ordered_json page = files(static_cast<long long>(all.size()), "", RESOLVE_PAGE_SIZE, session_id, prefix);
        if (!page.is_array()) throw ApiError(RUN_MISMATCH_MESSAGE);
        for (const auto& record : page) {
            if (!record.is_object() || !text_member_equals(record, "session_id", session_id))
                throw ApiError(RUN_MISMATCH_MESSAGE);
            if (!prefix.empty() && !text_member(record, "relative_path").starts_with(prefix))
                throw ApiError(OUTSIDE_FOLDER_MESSAGE);
        }
        for (const auto& record : page) all.push_back(record);
        if (on_page) on_page(all.size());
        // Tested after every page, so a service that keeps sending full pages cannot make the loop
        // run on without end.
        if (all.size() > MAX_RESOLVED_FILES) throw ApiError(CATALOGUE_SIZE_MESSAGE);
        if (static_cast<long long>(page.size()) < RESOLVE_PAGE_SIZE) return all;
    }
}

// Reduces the folders to the outermost ones, lists each, adds the single files outside them, then
// removes repeated ids and sorts by path. A selection that is not an array yields an empty result.
ordered_json HalvaneAPI::selected_files(const std::string& session_id, const ordered_json& selections,
                                        const PageCallback& on_page) {
    std::vector<std::string> prefixes;
    std::vector<ordered_json> chosen_files;
    if (selections.is_array()) {
        for (const auto& selection : selections) {
            if (!selection.is_object()) continue;
            const std::string kind = text_member(selection, "kind");
            if (kind == "folder") {
                const std::string prefix = text_member(selection, "relative_path");
                if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
            } else if (kind == "file") {
                chosen_files.push_back(selection);
            }
        }
    }
    // Shorter prefixes go first so that an outer folder is already kept when its inner ones are
    // tested: "docs/" (5 characters) comes before "docs/work/" (10), which is then dropped. The
    // empty prefix sorts ahead of everything.
    std::stable_sort(prefixes.begin(), prefixes.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> kept;
    for (const std::string& prefix : prefixes) {
        if (!prefix.empty()) {
            try {
                relative_parts(without_trailing_slash(prefix));
            } catch (const ValueError&) {
                throw ApiError(INVALID_SELECTED_FOLDER);
            }
            // The slash makes the starts_with tests stop at a folder boundary; without it "docs"
            // would also cover "docs-old/".
            if (!prefix.ends_with("/")) throw ApiError(INVALID_SELECTED_FOLDER);
        }
        // A folder inside a kept folder is covered by it; the empty prefix covers everything.
        const bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const std::string& outer) { return prefix.starts_with(outer); });
        if (!covered) kept.push_back(prefix);
    }

    std::vector<ordered_json> collected;
    for (const std::string& prefix : kept) {
        // session_files counts from zero for each folder, so the earlier total is added: after 700
        // records, a first page of 500 is reported as 1200.
        const std::size_t before = collected.size();
        const ordered_json folder = session_files(session_id, prefix, [&](std::size_t running) {
            if (on_page) on_page(before + running);
        });
        for (const auto& record : folder) collected.push_back(record);
    }
    for (ordered_json file : chosen_files) {
        const std::string path = text_member(file, "relative_path");
        const bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const std::string& folder) { return path.starts_with(folder); });
        // The folder's own listing already supplies the records beneath it.
        if (covered) continue;
        file["session_id"] = session_id;
        collected.push_back(std::move(file));
    }

    std::unordered_set<std::string> ids;
    std::vector<ordered_json> unique;
    for (auto& record : collected) {
        const auto id = record.find("id");
        // The id is compared in its JSON form, so the number 7 and the text "7" stay distinct.
        // Records without an id are all kept, as there is nothing to compare.
        const std::string key = id == record.end() ? std::string() : id->dump();
        if (id != record.end() && !ids.insert(key).second) continue;
        unique.push_back(std::move(record));
    }
    std::stable_sort(unique.begin(), unique.end(), [](const ordered_json& a, const ordered_json& b) {
        return text_member(a, "relative_path") < text_member(b, "relative_path");
    });
    ordered_json result = ordered_json::array();
    for (auto& record : unique) result.push_back(std::move(record));
    return result;
}

ordered_json HalvaneAPI::file_manifest(const std::string& file_id) {
    return _request_json("GET", "/api/v1/files/" + path_segment(file_id) + "/manifest");
}

std::string HalvaneAPI::restore_chunk(const std::string& file_id, const std::string& content_id) {
    RequestOptions options;
    // Three times the default of 60 seconds, as the answer carries a whole chunk.
    options.timeout = 180;
    // No chunk is longer than a capture block sealed by the cipher, whatever a session allowed.
    options.answer_limit = CHUNK_SIZE + CHUNK_OVERHEAD;
    // A cancel ends a download in flight at once rather than after the whole chunk.
    if (control) options.abort = [running = control] { return running->is_cancelled(); };
    HttpResponse answer =
        _request("GET", "/api/v1/files/" + path_segment(file_id) + "/chunks/" + path_segment(content_id), options);
    // The digest is taken over the body as received, still encrypted if it was stored so. A
    // missing header is refused like a wrong digest.
    const auto expected = answer.header("X-Cipher-SHA256");
    if (!expected || *expected != sha256_hex(answer.body)) throw ApiError(DOWNLOAD_FAILED_MESSAGE);
    // A member of a local is not moved implicitly on return; without std::move the whole chunk
    // would be copied.
    return std::move(answer.body);
}

ordered_json HalvaneAPI::delete_cloud_backup(const std::string& session_id) {
    RequestOptions options;
    // DELETE is not repeated by default; a second attempt names the same run, so it asks for the
    // same end state.
    options.retry_safe = true;
    return _request_json("DELETE", "/api/v1/backups/sessions/" + path_segment(session_id), options);
}

ordered_json HalvaneAPI::delete_cloud_set(const std::string& backup_set_id) {
    RequestOptions options;
    options.retry_safe = true;
    return _request_json("DELETE", "/api/v1/backup-sets/" + path_segment(backup_set_id) + "/cloud-data", options);
}

std::vector<ManifestChunk> manifest_chunks(const ordered_json& manifest) {
    // A manifest that is not an object takes the end iterator, so the next line refuses it
    // together with a missing list.
    const auto chunks = manifest.is_object() ? manifest.find("chunks") : manifest.end();
    if (chunks == manifest.end() || !chunks->is_array()) throw ValueError(INVALID_MANIFEST_MESSAGE);
    std::vector<ManifestChunk> entries;
    entries.reserve(chunks->size());
    for (const auto& chunk : *chunks) {
        if (!chunk.is_object()) throw ValueError(INVALID_MANIFEST_MESSAGE);
        const auto id = chunk.find("content_id");
        const auto index = chunk.find("index");
        const auto size = chunk.find("size");
        // The order matters: each iterator is compared with end before it is dereferenced, and
        // size is read only once known to be an integer. Zero is accepted, a negative size is not.
        if (id == chunk.end() || !id->is_string() || index == chunk.end() || !index->is_number_integer() ||
            size == chunk.end() || !size->is_number_integer() || size->get<long long>() < 0)
            throw ValueError(INVALID_MANIFEST_MESSAGE);
        ManifestChunk entry{id->get<std::string>(), index->get<long long>(), size->get<long long>(), std::nullopt};
        // The salt is optional: when absent or not text it stays nullopt, and the manifest is
        // still accepted.
        if (const auto salt = chunk.find("salt"); salt != chunk.end() && salt->is_string())
            entry.salt = salt->get<std::string>();
        entries.push_back(std::move(entry));
    }
    // The service's list order is not relied on: indexes 2, 0, 1 come out as 0, 1, 2.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ManifestChunk& a, const ManifestChunk& b) { return a.index < b.index; });
    return entries;
}

}  // namespace halvane
