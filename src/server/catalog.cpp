// Browsing, download, deletion and chunk collection.
#include "server/catalog.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "server/accounts.h"
#include "server/bodies.h"
#include "server/http_errors.h"
#include "server/uploads.h"
#include "util/ids.h"
#include "util/log.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

// The exclusive upper bound of the paths below a folder prefix ("Docs/" -> "Docs0"): "/" is followed by "0".
std::string prefix_end(const std::string& prefix) { return prefix.substr(0, prefix.size() - 1) + "0"; }

// An empty prefix stands for the whole tree. The callers then leave out the range condition,
// because prefix_end needs a final "/" to replace.
void require_prefix(const std::string& prefix) {
    if (!is_folder_prefix(prefix))
        throw_invalid(ordered_json::array({"query", "prefix"}),
                      "Must be empty or a folder's relative path ending with \"/\"");
}

// Removes a run's files and marks it deleted; the row stays as a tombstone so a repeated deletion answers
// the same. The caller holds the mutex and a transaction.
void delete_session_locked(Service& service, const std::string& user_id, const std::string& session_id) {
    // The chunk rows go first, because the subquery finds them through the run's rows in files.
    // With files emptied first it would match nothing, and collect_garbage would go on seeing
    // those chunks as used.
    service.db
        .prepare("DELETE FROM file_chunks WHERE file_id IN (SELECT id FROM files WHERE session_id = ? AND user_id = ?)")
        .with(session_id, user_id)
        .run();
    service.db.prepare("DELETE FROM files WHERE session_id = ? AND user_id = ?").with(session_id, user_id).run();
    service.db.prepare("DELETE FROM session_parts WHERE session_id = ?").with(session_id).run();
    // COALESCE keeps the finish time of a run that had already ended and gives an open one the
    // current time, so a repeated deletion does not move it. Leaving 'uploading' also stops the
    // run from protecting its chunks in collect_garbage.
    service.db
        .prepare(
            "UPDATE sessions SET status = 'deleted', finished_at = COALESCE(finished_at, ?), total_files = 0 "
            "WHERE id = ? AND user_id = ?")
        .with(service.now_text(), session_id, user_id)
        .run();
}

// A file that is already gone is no error for fs::remove, so it counts as removed. False means the
// file may still be there, and collect_garbage then remembers the path.
bool remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) {
        log::warning("server", "Could not remove " + path.string() + ": " + error.message());
        return false;
    }
    return true;
}

}  // namespace

ordered_json list_files(Service& service, const std::string& user_id, std::int64_t limit, std::int64_t offset,
                        const std::string& query, const std::string& prefix,
                        const std::optional<std::string>& session_id) {
    require_prefix(prefix);
    if (session_id) require_uuid(*session_id, "session_id");
    // A read connection of its own and a time bound: a long search holds neither the writer nor other
    // accounts' requests.
    Reader reader(service.db, std::chrono::milliseconds(service.settings.search_milliseconds));
    if (session_id) session_record(service, reader, user_id, *session_id);
    // The statement text is built from fixed fragments only; every value is a bound parameter.
    std::string sql =
        "SELECT f.id, f.session_id, f.relative_path, f.size_bytes, f.encrypted, f.modified_at FROM files f "
        "JOIN sessions s ON s.id = f.session_id WHERE f.user_id = ?1";
    // Each parameter has a fixed number, so leaving out an optional clause does not shift the
    // others: without a session or prefix, the limit is still parameter 6. Each bind below must
    // repeat the condition of its clause.
    if (session_id) sql += " AND f.session_id = ?2";
    // A range instead of LIKE, so "%" and "_" in folder names are ordinary characters. For "Docs/"
    // the range runs from "Docs/" up to "Docs0": "Docs/a" is inside, "Docs2/a" and "Docs.txt" are
    // outside.
    if (!prefix.empty()) sql += " AND f.relative_path >= ?3 AND f.relative_path < ?4";
    if (!query.empty()) sql += " AND instr(lower(f.relative_path), lower(?5)) > 0";
    // The session id separates runs with equal started_us. Without it their files could mix, and
    // the pages cut by LIMIT and OFFSET would have no fixed order to rely on.
    sql += session_id ? " ORDER BY f.relative_path" : " ORDER BY s.started_us DESC, f.session_id, f.relative_path";
    sql += " LIMIT ?6 OFFSET ?7";
    auto statement = reader.prepare(sql);
    statement.bind(1, user_id);
    if (session_id) statement.bind(2, *session_id);
    if (!prefix.empty()) statement.bind(3, prefix).bind(4, prefix_end(prefix));
    if (!query.empty()) statement.bind(5, query);
    statement.bind(6, limit).bind(7, offset);
    ordered_json files = ordered_json::array();
    // The time bound of the reader shows up as an exception from a step, the first or a later one.
    // The rows gathered so far are then dropped, so the client gets a whole page or an error, not
    // a shortened list.
    const auto next = [&] {
        try {
            return statement.step();
        } catch (const ReadTooLong&) {
            throw HttpError(422,
                            "The search took longer than this server allows. Search for a longer text or "
                            "within one folder.");
        }
    };
    while (next()) {
        ordered_json file = ordered_json::object();
        file["id"] = statement.text(0);
        file["session_id"] = statement.text(1);
        file["relative_path"] = statement.text(2);
        file["size_bytes"] = statement.integer(3);
        file["encrypted"] = statement.integer(4) != 0;
        file["modified_at"] = statement.text(5);
        files.push_back(std::move(file));
    }
    return files;
}

// Reads the rows of all files below the prefix and folds the deeper ones into their first folder
// in one pass. Paging comes afterwards, in memory, because folder sizes, file counts and the total
// need every row; a small limit shortens the answer but not the read.
ordered_json browse_directory(Service& service, const std::string& user_id, const std::string& session_id,
                              const std::string& prefix, std::int64_t offset, std::int64_t limit) {
    require_prefix(prefix);
    struct Folder {
        std::int64_t size_bytes = 0;
        std::int64_t file_count = 0;
    };
    std::map<std::string, Folder> folders;  // std::string compares bytes: code-point order for UTF-8
    ordered_json files = ordered_json::array();
    bool encrypted = false;
    {
        Reader reader(service.db);
        const ordered_json session = session_record(service, reader, user_id, session_id);
        if (!is_restore_point_status(session["status"].get<std::string>()))
            throw HttpError(409, "This backup run is not a restore point.");
        encrypted = session["encrypted"].get<bool>();
        std::string sql =
            "SELECT id, relative_path, size_bytes, encrypted, modified_at FROM files "
            "WHERE session_id = ?1 AND user_id = ?2";
        if (!prefix.empty()) sql += " AND relative_path >= ?3 AND relative_path < ?4";
        sql += " ORDER BY relative_path";
        auto statement = reader.prepare(sql);
        statement.bind(1, session_id).bind(2, user_id);
        if (!prefix.empty()) statement.bind(3, prefix).bind(4, prefix_end(prefix));
        while (statement.step()) {
            const std::string path = statement.text(1);
            // With the prefix "Docs/", the path "Docs/a/b.txt" leaves "a/b.txt" and counts towards
            // folder "a", while "Docs/x.txt" leaves "x.txt", which has no slash and is listed as a
            // file.
            const std::string rest = path.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash != std::string::npos) {
                // The first file below a folder creates its entry with zero totals. Folders are
                // known only through their files, so an empty one does not appear.
                Folder& folder = folders[rest.substr(0, slash)];
                folder.size_bytes += statement.integer(2);
                ++folder.file_count;
                continue;
            }
            ordered_json file = ordered_json::object();
            file["relative_path"] = path;
            file["name"] = rest;
            file["kind"] = "file";
            file["size_bytes"] = statement.integer(2);
            file["encrypted"] = statement.integer(3) != 0;
            file["id"] = statement.text(0);
            file["modified_at"] = statement.text(4);
            files.push_back(std::move(file));
        }
    }
    const auto total = static_cast<std::int64_t>(folders.size() + files.size());
    ordered_json entries = ordered_json::array();
    std::int64_t position = 0;
    // Counts every entry but keeps only those inside the page. With 3 folders, 2 files, offset 2
    // and limit 2, it keeps positions 2 and 3, the last folder and the first file; has_more is
    // true because 4 is less than 5.
    const auto take = [&](ordered_json entry) {
        if (position >= offset && position < offset + limit) entries.push_back(std::move(entry));
        ++position;
    };
    for (const auto& [name, folder] : folders) {
        ordered_json entry = ordered_json::object();
        entry["relative_path"] = prefix + name + "/";
        entry["name"] = name;
        entry["kind"] = "folder";
        entry["size_bytes"] = folder.size_bytes;
        // A folder has no row of its own, so it takes the flag of the run; files carry the flag of
        // their own row.
        entry["encrypted"] = encrypted;
        entry["file_count"] = folder.file_count;
        take(std::move(entry));
    }
    for (auto& file : files) take(std::move(file));
    ordered_json listing = ordered_json::object();
    listing["session_id"] = session_id;
    listing["prefix"] = prefix;
    listing["offset"] = offset;
    listing["limit"] = limit;
    listing["total"] = total;
    listing["entries"] = std::move(entries);
    listing["has_more"] = offset + limit < total;
    listing["encrypted"] = encrypted;
    return listing;
}

ordered_json file_manifest(Service& service, const std::string& user_id, const std::string& file_id) {
    Reader reader(service.db);
    auto query = reader.prepare("SELECT id, session_id, manifest FROM files WHERE id = ? AND user_id = ?");
    query.with(file_id, user_id);
    if (!query.step()) throw_not_found("The file");
    ordered_json answer = ordered_json::object();
    answer["id"] = query.text(0);
    answer["session_id"] = query.text(1);
    const ordered_json stored = parse_json(query.text(2)).value_or(ordered_json::object());
    // The stored manifest's keys are laid over the answer, so one named "id" or "session_id" would
    // replace the value set above. Text that does not parse adds nothing.
    for (const auto& [key, value] : stored.items()) answer[key] = value;
    return answer;
}

ChunkBody download_chunk(Service& service, const std::string& user_id, const std::string& file_id,
                         const std::string& content_id) {
    if (!is_hex_digest(content_id))
        throw_invalid(ordered_json::array({"path", "content_id"}),
                      "The content id must be 64 lower-case hexadecimal characters");
    fs::path path;
    ChunkBody chunk;
    {
        Reader reader(service.db);
        auto listed = reader.prepare("SELECT 1 FROM file_chunks WHERE file_id = ? AND content_id = ? AND user_id = ?");
        listed.with(file_id, content_id, user_id);
        if (!listed.step()) throw_not_found("The chunk");
        // The file name needs the hash of this account's body as well as the content id, since
        // accounts may hold different bodies for one content id. This recorded hash is what the
        // caller receives; the bytes read below are not hashed here.
        auto held = reader.prepare("SELECT cipher_sha256 FROM user_chunks WHERE user_id = ? AND content_id = ?");
        held.with(user_id, content_id);
        if (!held.step()) throw_not_found("The chunk");
        chunk.sha256 = held.text(0);
        path = service.files.chunk_path(content_id, chunk.sha256);
    }
    // The read connection is closed by now, so a collection may remove the body after the lookup.
    // That ends as "not found", like an unlisted chunk.
    auto body = service.files.read(path);
    if (!body) throw_not_found("The chunk");
    chunk.body = std::move(*body);
    return chunk;
}

ordered_json delete_session(Service& service, const std::string& user_id, const std::string& session_id) {
    {
        std::lock_guard guard(service.db.mutex());
        session_record_locked(service, user_id, session_id);
        Transaction transaction(service.db);
        delete_session_locked(service, user_id, session_id);
        transaction.commit();
    }
    // The folder goes only after the commit, so a deletion that fails in the database keeps its
    // part files. An error here can be ignored: run_maintenance removes folders of sessions that
    // are no longer uploading.
    std::error_code ignored;
    fs::remove_all(service.files.session_folder(session_id), ignored);
    ordered_json answer = ordered_json::object();
    answer["id"] = session_id;
    answer["status"] = "deleted";
    // Called after the block above has released the mutex, since the collection takes it itself
    // and opens its own transaction. True can also come from a file that an earlier collection
    // left behind.
    answer["cleanup_pending"] = collect_garbage(service, user_id);
    return answer;
}

ordered_json delete_set_data(Service& service, const std::string& user_id, const std::string& set_id) {
    std::vector<std::string> sessions;
    {
        std::lock_guard guard(service.db.mutex());
        backup_set_locked(service, user_id, set_id);
        // Runs deleted earlier are skipped, so deleted_sessions counts only what this call deleted
        // and a repeated call reports 0.
        auto query = service.db.prepare(
            "SELECT id FROM sessions WHERE backup_set_id = ? AND user_id = ? AND status != 'deleted'");
        query.with(set_id, user_id);
        while (query.step()) sessions.push_back(query.text(0));
        const std::string now = service.now_text();
        // One transaction covers all the runs and the set itself, so the set is not marked deleted
        // while some of its runs remain.
        Transaction transaction(service.db);
        for (const auto& session_id : sessions) delete_session_locked(service, user_id, session_id);
        service.db
            .prepare(
                "UPDATE backup_sets SET status = 'deleted', deleted_at = COALESCE(deleted_at, ?), updated_at = ? "
                "WHERE id = ? AND user_id = ?")
            .with(now, now, set_id, user_id)
            .run();
        transaction.commit();
    }
    for (const auto& session_id : sessions) {
        std::error_code ignored;
        fs::remove_all(service.files.session_folder(session_id), ignored);
    }
    ordered_json answer = ordered_json::object();
    answer["backup_set_id"] = set_id;
    answer["status"] = "deleted";
    answer["deleted_sessions"] = static_cast<std::int64_t>(sessions.size());
    answer["cleanup_pending"] = collect_garbage(service, user_id);
    return answer;
}

bool collect_garbage(Service& service, const std::optional<std::string>& user_id, bool ignore_grace) {
    // Everything, the file removals included, runs inside one write transaction: a chunk upload of this or
    // of another process (the operator's gc beside a running server) cannot record a body between the check
    // that nobody holds it and the removal of its file.
    std::lock_guard guard(service.db.mutex());
    Transaction transaction(service.db);
    const std::int64_t now = service.now();
    // With a clock of 1,000,000 and 3 grace days the cutoff is 740,800: an uncommitted body
    // uploaded at 740,799 may go, one from 740,800 stays. INT64_MAX puts every real upload time
    // before the cutoff.
    const std::int64_t cutoff = ignore_grace ? INT64_MAX : now - service.settings.grace_days * 86400;
    // Must run before the candidate query, which treats any row left in session_chunks as a use of
    // the chunk. A lease that expires exactly now still counts as open, here and in that query.
    service.db
        .prepare(
            "DELETE FROM session_chunks WHERE session_id NOT IN "
            "(SELECT id FROM sessions WHERE status = 'uploading' AND lease_expires >= ?)")
        .with(now)
        .run();
    // A record is a candidate only if no file lists it, the session that uploaded it is not open,
    // and no open session's plan counts on it. The grace period applies to uncommitted bodies
    // only; committed ones go as soon as they are unused.
    std::string sql =
        "SELECT uc.user_id, uc.content_id, uc.cipher_sha256 FROM user_chunks uc "
        "WHERE NOT EXISTS (SELECT 1 FROM file_chunks fc WHERE fc.user_id = uc.user_id AND fc.content_id = "
        "uc.content_id) "
        "AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = uc.session_id AND s.status = 'uploading' "
        "AND s.lease_expires >= ?3) "
        "AND NOT EXISTS (SELECT 1 FROM session_chunks p WHERE p.user_id = uc.user_id AND p.content_id = "
        "uc.content_id) "
        "AND (uc.committed = 1 OR uc.uploaded_at < ?1)";
    if (user_id) sql += " AND uc.user_id = ?2";
    auto candidates = service.db.prepare(sql);
    candidates.bind(1, cutoff).bind(3, now);
    if (user_id) candidates.bind(2, *user_id);
    // The rows are gathered before any is deleted, because the query reads the same table that the
    // deletions change.
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    while (candidates.step()) rows.emplace_back(candidates.text(0), candidates.text(1), candidates.text(2));

    auto remove_row = service.db.prepare("DELETE FROM user_chunks WHERE user_id = ? AND content_id = ?");
    for (const auto& [owner, content_id, body_sha256] : rows) {
        remove_row.reset();
        remove_row.with(owner, content_id).run();
    }
    // A set, because several accounts may have given up the same body and its file is to be
    // removed once.
    std::set<std::string> paths;
    for (const auto& [owner, content_id, body_sha256] : rows)
        paths.insert(service.files.chunk_path(content_id, body_sha256).string());
    {
        auto listed = service.db.prepare("SELECT path FROM pending_removals");
        while (listed.step()) paths.insert(listed.text(0));
    }
    // The earlier leftovers are now in paths. The loop below writes back only those that fail
    // again, so a path whose body is held once more also drops off the list.
    service.db.prepare("DELETE FROM pending_removals").run();
    // A chunk file is named "<content id>-<body sha256>"; a body that some account holds (again) stays.
    auto still_held = service.db.prepare("SELECT 1 FROM user_chunks WHERE content_id = ? AND cipher_sha256 = ?");
    auto remember = service.db.prepare("INSERT OR IGNORE INTO pending_removals (path) VALUES (?)");
    bool left = false;
    for (const auto& path : paths) {
        const std::string name = fs::path(path).filename().string();
        // 64 characters, the dash and 64 more make 129, so the two hashes start at 0 and 65. A
        // name of another shape cannot be looked up and is removed without the check.
        if (name.size() == 129 && name[64] == '-') {
            still_held.reset();
            still_held.with(name.substr(0, 64), name.substr(65));
            if (still_held.step()) continue;
        }
        if (!remove_file(path)) {
            remember.reset();
            remember.with(path).run();
            left = true;
        }
    }
    transaction.commit();
    service.metrics.count_collection(static_cast<std::int64_t>(rows.size()));
    return left;
}

void run_maintenance(Service& service) {
    expire_leases(service);
    collect_garbage(service);
    service.db.checkpoint();
    // Part folders of sessions that are no longer open, and temporaries of server processes that are gone.
    std::vector<fs::path> stale;
    {
        std::lock_guard guard(service.db.mutex());
        std::error_code error;
        // Folder names are session ids, as session_folder builds them. If the directory cannot be
        // opened, the loop sees no entries and nothing is taken for stale.
        for (const auto& entry : fs::directory_iterator(service.files.data_dir() / "sessions", error)) {
            auto query = service.db.prepare("SELECT 1 FROM sessions WHERE id = ? AND status = 'uploading'");
            query.with(entry.path().filename().string());
            if (!query.step()) stale.push_back(entry.path());
        }
    }
    for (const auto& path : stale) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    service.files.remove_orphan_temporaries();
    // A slow pass over the stored bodies: damage on the disk is found without waiting for a plan to need it.
    const ScrubResult scrubbed = scrub_some(service, service.settings.scrub_bytes_per_round);
    if (scrubbed.damaged)
        log::warning("server", "The scrub found " + std::to_string(scrubbed.damaged) +
                                   " damaged chunk bodies and moved them aside; the next backups upload them again.");
}

}  // namespace halvane::server
