// Upload sessions from open to commit.
#include "server/uploads.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/accounts.h"
#include "server/bodies.h"
#include "server/http_errors.h"
#include "server/retention.h"
#include "util/errors.h"
#include "util/hashing.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/tempfiles.h"
#include "util/text.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

// Takes a backup from an open session to a restore point: the client asks which chunks are
// missing, uploads those and the parts of a catalogue, and the commit joins, checks and stores
// that catalogue; failing or cancelling ends the session early. The steps share the session's row
// with its status and lease, the records of its parts and pinned chunks, and a folder of part
// files. Writing, hashing and most syncing run without the write mutex, so a later locked step
// repeats the checks made before it. Functions ending in _locked expect the caller to hold that
// mutex.
const char* SESSION_COLUMNS =
    "s.id, s.backup_set_id, b.name, s.device_id, s.status, s.encrypted, s.started_at, s.finished_at, "
    "s.lease_seconds, s.lease_expires, s.total_files, s.total_bytes, s.uploaded_bytes, s.warnings, "
    "s.warning_count, s.skipped_files, s.retryable_skipped_files, s.error_message "
    "FROM sessions s LEFT JOIN backup_sets b ON b.id = s.backup_set_id";

// Shared by expire_one_locked and expire_leases, so a session reads the same whichever of them
// ended it.
const char* EXPIRED_MESSAGE = "The upload lease expired before the backup was committed.";

// Lease ends are stored as Unix seconds, while the record's other times are stored as text, so
// this one is converted on the way out.
std::string iso_from_unix(std::int64_t seconds) { return iso_utc(Instant(std::chrono::seconds(seconds))); }

ordered_json nullable(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Reads the columns by position, so the numbers here must follow the order in SESSION_COLUMNS,
// from s.id at 0 to s.error_message at 17. A column added in the middle there shifts the ones
// after it here.
ordered_json session_from_row(Service& service, const Statement& row) {
    ordered_json session = ordered_json::object();
    const std::string status = row.text(4);
    session["id"] = row.text(0);
    session["backup_set_id"] = row.text(1);
    // The LEFT JOIN keeps a session whose backup set row is gone; its name then reads as empty
    // text.
    session["backup_set_name"] = row.text(2);
    session["device_id"] = nullable(row.optional_text(3));
    session["status"] = status;
    session["started_at"] = row.text(6);
    session["finished_at"] = nullable(row.optional_text(7));
    session["lease_seconds"] = row.integer(8);
    // A lease end is reported just for an open session; the stored number outlives the session but
    // no longer means anything.
    session["lease_expires_at"] = status == "uploading" ? ordered_json(iso_from_unix(row.integer(9))) : nullptr;
    session["backup_protocol_version"] = BACKUP_PROTOCOL_VERSION;
    session["max_chunk_bytes"] = service.settings.max_chunk_bytes;
    session["encrypted"] = row.integer(5) != 0;
    session["total_files"] = row.integer(10);
    session["files"] = row.integer(10);
    session["total_bytes"] = row.integer(11);
    session["uploaded_bytes"] = row.integer(12);
    // Stored warnings that cannot be parsed become an empty list instead of making the whole
    // record unreadable.
    session["warnings"] = parse_json(row.text(13)).value_or(ordered_json::array());
    session["warning_count"] = row.integer(14);
    session["skipped_files"] = row.integer(15);
    session["retryable_skipped_files"] = row.integer(16);
    session["error_message"] = nullable(row.optional_text(17));
    return session;
}

// The conditions sit in the UPDATE itself, so a session that has ended is left untouched. The
// comparison is strict: a lease that expires at 1000 still counts as open at 1000 and is failed
// from 1001 on.
void expire_one_locked(Service& service, const std::string& session_id) {
    service.db
        .prepare(
            "UPDATE sessions SET status = 'failed', finished_at = ?, error_message = ? "
            "WHERE id = ? AND status = 'uploading' AND lease_expires < ?")
        .with(service.now_text(), EXPIRED_MESSAGE, session_id, service.now())
        .run();
}

// Checks that the session is the account's and still open, and renews its lease: any request of the session
// shows that its client is alive. The caller holds the mutex.
void open_session_locked(Service& service, const std::string& user_id, const std::string& session_id) {
    // Comes before the status is read, so a session whose lease ran out is refused with 409 below
    // instead of being revived by the renewal.
    expire_one_locked(service, session_id);
    auto query = service.db.prepare("SELECT status, lease_seconds FROM sessions WHERE id = ? AND user_id = ?");
    query.with(session_id, user_id);
    // A session of another account gives the same answer as one that does not exist.
    if (!query.step()) throw_not_found("The upload session");
    const std::string status = query.text(0);
    if (status != "uploading")
        throw HttpError(409, "This upload session is no longer open (its status is \"" + status + "\").");
    // The new end counts from now, not from the old end: with a lease of 600 seconds, a request at
    // 5000 sets it to 5600, however much was left.
    service.db.prepare("UPDATE sessions SET lease_expires = ? WHERE id = ?")
        .with(service.now() + query.integer(1), session_id)
        .run();
}

// A record alone does not count as holding the chunk: present_stamp must also yield a stamp for
// its body. plan_chunks and put_chunk share this test, so a chunk planned as missing for want of a
// stamp is also accepted when it is sent.
bool holds_chunk_locked(Service& service, const std::string& user_id, const std::string& content_id) {
    const auto body = held_body_locked(service, user_id, content_id);
    return body && present_stamp(service, *body);
}

// The error_code overload reports trouble without throwing. The session's outcome is already
// recorded when this runs, and a folder left behind must not turn it into a failed request.
void remove_session_files(Service& service, const std::string& session_id) {
    std::error_code error;
    fs::remove_all(service.files.session_folder(session_id), error);
}

// Drops the part records and the pins that plan_chunks set. It does not change the status, so the
// caller does that first.
void close_session_locked(Service& service, const std::string& session_id) {
    service.db.prepare("DELETE FROM session_parts WHERE session_id = ?").with(session_id).run();
    service.db.prepare("DELETE FROM session_chunks WHERE session_id = ?").with(session_id).run();
}

// Insists on lower case because the digests are compared as text later; the same digest in upper
// case would look like damage.
const std::string& require_digest_header(const std::string& value, const char* name) {
    if (value.empty()) throw_invalid(ordered_json::array({"header", name}), "Header required");
    if (!is_hex_digest(value))
        throw_invalid(ordered_json::array({"header", name}), "Must be a lower-case hexadecimal SHA-256");
    return value;
}

// One file of a catalogue, checked and ready to store.
struct CatalogueFile {
    // Unique within a catalogue: read_catalogue refuses a repeated path, so the unique index on
    // session and path is not hit while storing.
    std::string relative_path;
    std::int64_t size_bytes = 0;
    bool encrypted = false;
    std::string modified_at;
    std::string file_hash;
    // JSON text rebuilt by check_manifest from the fields it checked, not the client's own text.
    std::string manifest;
    std::vector<std::string> content_ids;  // distinct, in first-use order
};

// The defaults stand for members that the document leaves out, so a catalogue without counters
// reads as one with no warnings and no skipped files.
struct Catalogue {
    std::vector<CatalogueFile> files;
    // The client's own figure, accepted only when it equals the sum of the files' sizes.
    std::int64_t total_bytes = 0;
    ordered_json warnings = ordered_json::array();
    std::int64_t warning_count = 0;
    std::int64_t skipped_files = 0;
    std::int64_t retryable_skipped_files = 0;
};

// Checks one manifest field by field, stopping at the first problem, and builds the stored form
// alongside. The index serves just to name the place in an error, such as catalogue, files, 3,
// size_bytes.
CatalogueFile check_manifest(const ordered_json& manifest, size_t index) {
    const auto loc = [index](const char* key) { return ordered_json::array({"catalogue", "files", index, key}); };
    CatalogueFile file;
    const auto text = [&](const char* key) -> std::string {
        const auto found = manifest.find(key);
        if (found == manifest.end() || !found->is_string()) throw_invalid(loc(key), "Must be text");
        return found->get<std::string>();
    };
    file.relative_path = text("relative_path");
    if (const auto problem = relative_path_problem(file.relative_path)) throw_invalid(loc("relative_path"), *problem);
    const auto size = manifest.find("size_bytes");
    // A number above the signed 64-bit range is refused here as well, because it turns negative
    // when read as std::int64_t.
    if (size == manifest.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0)
        throw_invalid(loc("size_bytes"), "Must be a whole number of bytes");
    file.size_bytes = size->get<std::int64_t>();
    file.modified_at = text("modified_at");
    // Only the length is checked; the text is stored as it came.
    if (file.modified_at.size() > 64) throw_invalid(loc("modified_at"), "Must be an ISO 8601 time");
    file.file_hash = text("file_hash");
    if (!is_hex_digest(file.file_hash)) throw_invalid(loc("file_hash"), "Must be a lower-case hexadecimal SHA-256");
    const auto encrypted = manifest.find("encrypted");
    if (encrypted == manifest.end() || !encrypted->is_boolean())
        throw_invalid(loc("encrypted"), "Must be true or false");
    file.encrypted = encrypted->get<bool>();
    const auto chunks = manifest.find("chunks");
    if (chunks == manifest.end() || !chunks->is_array()) throw_invalid(loc("chunks"), "Must be a list");

    // Built anew from the checked fields, so members the server does not know are dropped and the
    // key order is the same for each stored manifest.
    ordered_json clean = ordered_json::object();
    clean["relative_path"] = file.relative_path;
    clean["size_bytes"] = file.size_bytes;
    clean["modified_at"] = file.modified_at;
    clean["file_hash"] = file.file_hash;
    clean["encrypted"] = file.encrypted;
    clean["chunks"] = ordered_json::array();
    std::unordered_set<std::string> seen;
    std::int64_t sum = 0;
    // Both the index the next chunk must carry and its position for error messages. A list with
    // indexes 0, 2 is refused at position 1, so the order of the list is the order of the chunks.
    std::int64_t expected_index = 0;
    for (const auto& chunk : *chunks) {
        const auto chunk_loc = ordered_json::array({"catalogue", "files", index, "chunks", expected_index});
        if (!chunk.is_object()) throw_invalid(chunk_loc, "Must be a chunk entry");
        const auto id = chunk.find("content_id");
        if (id == chunk.end() || !id->is_string() || !is_hex_digest(id->get<std::string>()))
            throw_invalid(chunk_loc, "The content id must be 64 lower-case hexadecimal characters");
        const auto at = chunk.find("index");
        if (at == chunk.end() || !at->is_number_integer() || at->get<std::int64_t>() != expected_index)
            throw_invalid(chunk_loc, "Chunk indexes must count up from 0");
        const auto chunk_size = chunk.find("size");
        // Chunks of zero bytes are refused, and none may exceed the file. An empty file therefore
        // has an empty list, whose sum of 0 matches its size.
        if (chunk_size == chunk.end() || !chunk_size->is_number_integer() || chunk_size->get<std::int64_t>() < 1 ||
            chunk_size->get<std::int64_t>() > file.size_bytes)
            throw_invalid(chunk_loc, "The chunk size must be a positive whole number");
        ordered_json entry = ordered_json::object();
        entry["content_id"] = *id;
        entry["index"] = expected_index;
        entry["size"] = *chunk_size;
        const auto salt = chunk.find("salt");
        // Optional: a missing salt and a null one are treated alike and left out of the stored
        // entry.
        if (salt != chunk.end() && !salt->is_null()) {
            if (!salt->is_string() || salt->get<std::string>().size() > 256) throw_invalid(chunk_loc, "Invalid salt");
            entry["salt"] = *salt;
        }
        clean["chunks"].push_back(std::move(entry));
        sum += chunk_size->get<std::int64_t>();
        const std::string content_id = id->get<std::string>();
        // A chunk may occur several times in one file. The manifest keeps each occurrence, while
        // content_ids gets the id once, as file_chunks has one row per file and chunk.
        if (seen.insert(content_id).second) file.content_ids.push_back(content_id);
        ++expected_index;
    }
    // A file of 10 bytes with chunks of 4, 4 and 2 passes; with 4 and 4 it is refused, since the
    // missing part would otherwise surface only at a restore.
    if (sum != file.size_bytes) throw_invalid(loc("chunks"), "The chunk sizes do not add up to the file size");
    file.manifest = clean.dump();
    return file;
}

// Reads the catalogue file with a streaming parser that checks and keeps each manifest as it completes, so a
// catalogue of 128 MiB never becomes one document tree in memory.
Catalogue read_catalogue(const fs::path& path) {
    Catalogue catalogue;
    std::unordered_set<std::string> paths;
    // The latest key of the outermost object, which tells the callback whose list a finished
    // element belongs to.
    std::string top_key;
    std::ifstream in(path, std::ios::binary);
    // The stream does not say why it could not open the file, so a general input/output error
    // stands in.
    if (!in) throw OsError::from_errno(EIO, path);
    ordered_json document;
    try {
        // Keys of the outermost object arrive at depth 1, and an element of one of its lists ends
        // at depth 2. For {"files":[{"relative_path":"a"}]} the key "files" comes first, then the
        // finished manifest. A chunk entry inside a manifest ends at depth 4 and passes through
        // untouched.
        document = ordered_json::parse(in, [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
            if (depth == 1 && event == ordered_json::parse_event_t::key) top_key = parsed.get<std::string>();
            if (depth == 2 && event == ordered_json::parse_event_t::object_end && top_key == "files") {
                // Tested before the manifest is checked, so an oversized list stops the parse at
                // its first surplus entry.
                if (catalogue.files.size() >= MAX_CATALOGUE_FILES)
                    throw_invalid(ordered_json::array({"catalogue", "files"}),
                                  "The catalogue lists more than 100,000 files");
                // The number of files kept so far is the position of this one, counted from 0.
                CatalogueFile file = check_manifest(parsed, catalogue.files.size());
                if (!paths.insert(file.relative_path).second)
                    throw_invalid(ordered_json::array({"catalogue", "files", catalogue.files.size(), "relative_path"}),
                                  "The file " + file.relative_path + " is listed twice");
                catalogue.files.push_back(std::move(file));
                // False removes the manifest from the document being built, so just the compact
                // CatalogueFile remains in memory.
                return false;
            }
            return true;
        });
    } catch (const ordered_json::exception&) {
        throw_invalid(ordered_json::array({"catalogue"}), "The catalogue is not valid JSON");
    }
    if (!document.is_object()) throw_invalid(ordered_json::array({"catalogue"}), "The catalogue must be a JSON object");
    const auto files = document.find("files");
    // Accepted manifests were removed during the parse, so a proper list is empty by now. What is
    // left over is an element that was not an object, such as the 5 in [5].
    if (files == document.end() || !files->is_array() || !files->empty())
        throw_invalid(ordered_json::array({"catalogue", "files"}), "Must be a list of file manifests");
    Validation errors;
    // A counter that is absent keeps its default of 0. Problems with the counters and the warnings
    // are gathered in errors, so that they can be reported together.
    const auto counter = [&](const char* key, std::int64_t& target) {
        if (const auto value = integer_member(document, key, errors, false, 0, INT64_MAX)) target = *value;
    };
    counter("total_bytes", catalogue.total_bytes);
    counter("warning_count", catalogue.warning_count);
    counter("skipped_files", catalogue.skipped_files);
    counter("retryable_skipped_files", catalogue.retryable_skipped_files);
    const auto warnings = document.find("warnings");
    if (warnings != document.end() && !warnings->is_null()) {
        bool texts = warnings->is_array();
        // Turns false at the first element that is not text. When warnings is not a list, the loop
        // runs over an empty one and texts stays false.
        for (const auto& warning : texts ? *warnings : ordered_json::array()) texts = texts && warning.is_string();
        if (texts) {
            catalogue.warnings = *warnings;
        } else {
            errors.add(ordered_json::array({"catalogue", "warnings"}), "Must be a list of texts");
        }
    }
    errors.check();
    std::int64_t sum = 0;
    for (const auto& file : catalogue.files) sum += file.size_bytes;
    // Files of 10 and 20 bytes need total_bytes 30. Since a missing total counts as 0, leaving it
    // out passes only when the files are all empty or there are none.
    if (sum != catalogue.total_bytes)
        throw_invalid(ordered_json::array({"catalogue", "total_bytes"}), "Must be the sum of the files' sizes");
    return catalogue;
}

// Skipped files outweigh warnings: two skipped files and three warnings give "partial". Either the
// count or a non-empty list is enough for "warning". The three results are the statuses that
// is_restore_point_status accepts.
std::string result_status(const Catalogue& catalogue) {
    if (catalogue.skipped_files > 0) return "partial";
    if (catalogue.warning_count > 0 || !catalogue.warnings.empty()) return "warning";
    return "complete";
}

// Turns the checked catalogue into the session's files and final record. The caller holds the mutex and a
// transaction.
void store_catalogue_locked(Service& service, const std::string& user_id, const std::string& session_id,
                            const Catalogue& catalogue, std::int64_t part_count, std::int64_t size_bytes,
                            const std::string& sha256) {
    // Prepared once and reused for all files, which spares compiling the SQL for each row of a
    // large catalogue.
    auto insert_file = service.db.prepare(
        "INSERT INTO files (id, session_id, user_id, relative_path, size_bytes, encrypted, modified_at, file_hash, "
        "manifest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto insert_chunk =
        service.db.prepare("INSERT OR IGNORE INTO file_chunks (file_id, content_id, user_id) VALUES (?, ?, ?)");
    for (const auto& file : catalogue.files) {
        const std::string file_id = uuid4();
        // SQLite refuses to bind to a statement that has been stepped, so the reset has to come
        // before the new values.
        insert_file.reset();
        insert_file
            .with(file_id, session_id, user_id, file.relative_path, file.size_bytes, file.encrypted, file.modified_at,
                  file.file_hash, file.manifest)
            .run();
        for (const auto& content_id : file.content_ids) {
            insert_chunk.reset();
            insert_chunk.with(file_id, content_id, user_id).run();
        }
    }
    // Does not test for 'uploading' itself: it relies on the caller having called
    // open_session_locked under the same hold of the mutex.
    service.db
        .prepare(
            "UPDATE sessions SET status = ?, finished_at = ?, total_files = ?, total_bytes = ?, warnings = ?, "
            "warning_count = ?, skipped_files = ?, retryable_skipped_files = ?, catalogue_parts = ?, "
            "catalogue_bytes = ?, catalogue_sha256 = ? WHERE id = ? AND user_id = ?")
        .with(result_status(catalogue), service.now_text(), static_cast<std::int64_t>(catalogue.files.size()),
              catalogue.total_bytes, catalogue.warnings.dump(), catalogue.warning_count, catalogue.skipped_files,
              catalogue.retryable_skipped_files, part_count, size_bytes, sha256, session_id, user_id)
        .run();
    // Inside the caller's transaction, so the pins disappear in the same commit that adds the
    // file_chunks rows naming these chunks.
    close_session_locked(service, session_id);
}

}  // namespace

// The SQL in list_sessions spells out the same three statuses; a new one has to be added in both
// places.
bool is_restore_point_status(std::string_view status) {
    return status == "complete" || status == "warning" || status == "partial";
}

// Reads through a pooled connection, so it does not wait for the write mutex and sees committed
// data.
ordered_json session_record(Service& service, Reader& reader, const std::string& user_id,
                            const std::string& session_id) {
    auto query = reader.prepare(std::string("SELECT ") + SESSION_COLUMNS + " WHERE s.id = ? AND s.user_id = ?");
    query.with(session_id, user_id);
    if (!query.step()) throw_not_found("The upload session");
    return session_from_row(service, query);
}

// Reads on the write connection, so it also sees what the caller has just changed. The functions
// here also call it for its 404 when the session is not the account's.
ordered_json session_record_locked(Service& service, const std::string& user_id, const std::string& session_id) {
    auto query = service.db.prepare(std::string("SELECT ") + SESSION_COLUMNS + " WHERE s.id = ? AND s.user_id = ?");
    query.with(session_id, user_id);
    if (!query.step()) throw_not_found("The upload session");
    return session_from_row(service, query);
}

// Fails the overdue sessions of all accounts in one statement, with the same strict comparison as
// expire_one_locked.
int expire_leases(Service& service) {
    std::lock_guard guard(service.db.mutex());
    service.db
        .prepare(
            "UPDATE sessions SET status = 'failed', finished_at = ?, error_message = ? "
            "WHERE status = 'uploading' AND lease_expires < ?")
        .with(service.now_text(), EXPIRED_MESSAGE, service.now())
        .run();
    // Still under the mutex: the count belongs to the shared write connection, and another
    // thread's write would replace it.
    return service.db.changes();
}

ordered_json open_session(Service& service, const std::string& user_id, const ordered_json& body) {
    Validation errors;
    const auto set_id = text_member(body, "backup_set_id", errors, true, 64);
    const auto device_id = text_member(body, "device_id", errors, false, 64);
    // Checked for its type, while its value is not used.
    boolean_member(body, "heartbeat_capable", errors, false);
    if (set_id && !is_canonical_uuid(*set_id))
        errors.add(ordered_json::array({"body", "backup_set_id"}), "Must be a valid identifier");
    errors.check();
    std::lock_guard guard(service.db.mutex());
    if (device_id) {
        // The account is part of the condition, so a device of another account is reported as
        // unknown.
        auto device = service.db.prepare("SELECT 1 FROM devices WHERE id = ? AND user_id = ?");
        device.with(*device_id, user_id);
        if (!device.step()) throw_invalid(ordered_json::array({"body", "device_id"}), "Unknown device");
    }
    // Dereferencing set_id relies on errors.check() above having stopped a request without it.
    const ordered_json set = backup_set_locked(service, user_id, *set_id);
    if (set["status"] == "deleted") throw HttpError(409, "This backup set was deleted.");
    const std::string id = uuid4();
    const Instant started = service.now_instant();
    const std::int64_t lease = service.settings.lease_seconds;
    // An absent device_id is stored as NULL. The encrypted flag is copied from the set's mode at
    // this moment, and the session keeps its own lease length for later renewals, so a changed
    // setting does not affect sessions already open.
    service.db
        .prepare(
            "INSERT INTO sessions (id, user_id, backup_set_id, device_id, status, encrypted, started_at, "
            "started_us, lease_seconds, lease_expires) VALUES (?, ?, ?, ?, 'uploading', ?, ?, ?, ?, ?)")
        .with(id, user_id, *set_id, device_id, set["encryption_mode"] == "client", iso_utc(started),
              static_cast<std::int64_t>(started.time_since_epoch().count()), lease, service.now() + lease)
        .run();
    return session_record_locked(service, user_id, id);
}

ordered_json session_state(Service& service, const std::string& user_id, const std::string& session_id) {
    std::lock_guard guard(service.db.mutex());
    // Marks an overdue lease first, so the answer does not show "uploading" for a session that can
    // no longer be used. Unlike lease_heartbeat, asking for the state does not renew the lease.
    expire_one_locked(service, session_id);
    return session_record_locked(service, user_id, session_id);
}

ordered_json lease_heartbeat(Service& service, const std::string& user_id, const std::string& session_id) {
    std::lock_guard guard(service.db.mutex());
    // Does the actual renewal; the record is read afterwards so that the answer carries the new
    // end of the lease.
    open_session_locked(service, user_id, session_id);
    const ordered_json record = session_record_locked(service, user_id, session_id);
    ordered_json answer = ordered_json::object();
    answer["id"] = session_id;
    answer["status"] = record["status"];
    answer["lease_seconds"] = record["lease_seconds"];
    answer["lease_expires_at"] = record["lease_expires_at"];
    return answer;
}

// Works in three steps: collect the records under the mutex, check the bodies without it, then
// lock again to confirm and pin. The answer lists what the client must upload.
ordered_json plan_chunks(Service& service, const std::string& user_id, const std::string& session_id,
                         const ordered_json& body) {
    const auto ids = body.find("content_ids");
    if (ids == body.end() || !ids->is_array())
        throw_invalid(ordered_json::array({"body", "content_ids"}), "Must be a list of content ids");
    // Tested before the loop, so an oversized request is turned away without looking at its ids.
    if (ids->size() > MAX_PLAN_IDS)
        throw_invalid(ordered_json::array({"body", "content_ids"}), "At most 1000 content ids per request");
    Validation errors;
    for (size_t i = 0; i < ids->size(); ++i) {
        const auto& id = (*ids)[i];
        if (!id.is_string() || !is_hex_digest(id.get<std::string>()))
            errors.add(ordered_json::array({"body", "content_ids", i}),
                       "The content id must be 64 lower-case hexadecimal characters");
    }
    errors.check();
    std::vector<std::string> wanted;
    {
        // Removes repeats but keeps the order. For the ids A, B, A with just A held, the plan
        // looks at A and B and answers with B as missing.
        std::unordered_set<std::string> seen;
        for (const auto& id : *ids)
            if (seen.insert(id.get<std::string>()).second) wanted.push_back(id.get<std::string>());
    }
    // Runs parallel to wanted, as does sound below: position i in each is about the same chunk,
    // and an empty entry means no record was found.
    std::vector<std::optional<HeldBody>> held;
    {
        std::lock_guard guard(service.db.mutex());
        open_session_locked(service, user_id, session_id);
        for (const auto& content_id : wanted) held.push_back(held_body_locked(service, user_id, content_id));
    }
    // Bodies are read back outside the lock: a body that changed on the disk, or was never synced or not
    // checked for long, is declared present only when it still matches its SHA-256.
    BodyChecker checker(service, PLAN_VERIFY_BYTES, false);
    std::vector<bool> sound(wanted.size(), false);
    for (size_t i = 0; i < wanted.size(); ++i)
        if (held[i]) sound[i] = checker.check(*held[i]);
    checker.record();

    std::lock_guard guard(service.db.mutex());
    // The session may have expired or been cancelled while the bodies were read. This stands
    // before the transaction, so the renewed lease or the recorded expiry does not depend on its
    // commit.
    open_session_locked(service, user_id, session_id);
    Transaction transaction(service.db);
    // Pins each held chunk to this open session, so that collection keeps it until the session ends even when
    // another session of the account planned it later.
    auto touch =
        service.db.prepare("INSERT OR IGNORE INTO session_chunks (session_id, user_id, content_id) VALUES (?, ?, ?)");
    ordered_json missing = ordered_json::array();
    for (size_t i = 0; i < wanted.size(); ++i) {
        // The check above ran without the mutex, so the chunk may have been removed since; it must
        // still be held now. A chunk failing either test is reported as missing, which costs an
        // upload but not a backup.
        if (sound[i] && holds_chunk_locked(service, user_id, wanted[i])) {
            touch.reset();
            touch.with(session_id, user_id, wanted[i]).run();
        } else {
            missing.push_back(wanted[i]);
        }
    }
    transaction.commit();
    ordered_json answer = ordered_json::object();
    answer["missing"] = std::move(missing);
    return answer;
}

// Checks the request without touching the database, then asks twice whether the chunk is held:
// before the write, to spare the disk a body already there, and after it, because another request
// may have stored the same chunk meanwhile.
ordered_json put_chunk(Service& service, const std::string& user_id, const std::string& session_id,
                       const std::string& content_id, std::string_view body, const std::string& cipher_sha256,
                       const std::optional<std::string>& encrypted_header) {
    if (!is_hex_digest(content_id))
        throw_invalid(ordered_json::array({"path", "content_id"}),
                      "The content id must be 64 lower-case hexadecimal characters");
    require_digest_header(cipher_sha256, "X-Cipher-SHA256");
    // Comes before the hash, so no time is spent on a body that will be refused.
    if (static_cast<std::int64_t>(body.size()) > service.settings.max_chunk_bytes)
        throw HttpError(413, "The chunk is larger than this server accepts (at most " +
                                 std::to_string(service.settings.max_chunk_bytes) + " bytes per chunk).");
    const std::string body_sha256 = sha256_hex(body);
    // Tells damage in transfer from a wrong request: the client computed the header from the body
    // it meant to send.
    if (body_sha256 != cipher_sha256)
        throw HttpError(400,
                        "The chunk body does not match its X-Cipher-SHA256 header; it was damaged on the way. "
                        "Retry the upload.");
    // The flag decides which form check the body must pass, so a body without it (or with anything else)
    // would be stored unchecked: it is refused like any other malformed request.
    const auto flag_loc = ordered_json::array({"header", "X-Vessa-Encrypted"});
    if (!encrypted_header) throw_invalid(flag_loc, "Header required");
    const std::string flag = lower(*encrypted_header);
    if (flag != "true" && flag != "false") throw_invalid(flag_loc, "Must be \"true\" or \"false\"");
    // For an encrypted body the form is checked: at least 32 bytes, beginning with HLV1. A body of
    // 31 bytes is refused even with the right beginning.
    if (flag == "true" && (body.size() < 32 || body.substr(0, 4) != "HLV1"))
        throw_invalid(ordered_json::array({"body"}), "An encrypted chunk must begin with \"HLV1\"");
    // An unencrypted chunk is named by the hash of its own bytes, so here the id can be checked
    // against the body.
    if (flag == "false" && body_sha256 != content_id)
        throw_invalid(ordered_json::array({"path", "content_id"}),
                      "The content id of an unencrypted chunk must be the SHA-256 of its body");
    ordered_json answer = ordered_json::object();
    answer["content_id"] = content_id;
    answer["size_bytes"] = static_cast<std::int64_t>(body.size());
    {
        std::lock_guard guard(service.db.mutex());
        open_session_locked(service, user_id, session_id);
        // The answer "stored": false is a success: the client need not send the chunk again, and
        // neither quota nor uploaded_bytes changes.
        if (holds_chunk_locked(service, user_id, content_id)) {
            answer["stored"] = false;
            return answer;
        }
    }
    // The body goes to disk outside the lock; publishing it and recording it happen together under the lock,
    // so collection can never remove a file that a new record is about to name.
    TempPathGuard temporary(service.files.write_temporary(body));
    std::lock_guard guard(service.db.mutex());
    // Writing the body took time without the mutex, so the session may have ended since the first
    // check.
    open_session_locked(service, user_id, session_id);
    if (holds_chunk_locked(service, user_id, content_id)) {
        answer["stored"] = false;
        return answer;
    }
    // Takes off the size of a record this account already has for the chunk, because the insert
    // below replaces it. With 90 bytes used, 20 of them by the old record, a new body of 25 counts
    // as 70 + 25 = 95 and fits a quota of 100. An account without a usage row counts as 0.
    auto limits = service.db.prepare(
        "SELECT u.quota_bytes, COALESCE((SELECT used_bytes FROM user_usage WHERE user_id = u.id), 0) - "
        "COALESCE((SELECT size_bytes FROM user_chunks c WHERE c.user_id = u.id AND c.content_id = ?), 0) "
        "FROM users u WHERE u.id = ?");
    limits.with(content_id, user_id);
    if (!limits.step()) throw HttpError(401, "Not authenticated.");
    const std::int64_t quota = limits.integer(0);
    const std::int64_t used = limits.integer(1);
    // Filling the quota exactly is allowed. The check holds until the insert, because the mutex is
    // kept from one to the other.
    if (used + static_cast<std::int64_t>(body.size()) > quota)
        throw HttpError(413, "Storage quota exceeded: this account may store " + std::to_string(quota) +
                                 " bytes and already uses " + std::to_string(used) + " bytes.");
    Transaction transaction(service.db);
    const fs::path target = service.files.chunk_path(content_id, body_sha256);
    service.files.publish(temporary.path, target);
    // Comes after publish, so that a publish that throws leaves the temporary path in the guard's
    // care.
    temporary.release();
    // The body was checked against its SHA-256 on arrival; the stamp of its file lets a plan see any later
    // change to it. Until a commit has synced it, a plan still reads it back.
    service.db
        .prepare(
            "INSERT OR REPLACE INTO user_chunks (user_id, content_id, cipher_sha256, size_bytes, session_id, "
            "uploaded_at, committed, verified_at, file_stamp) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)")
        .with(user_id, content_id, body_sha256, static_cast<std::int64_t>(body.size()), session_id, service.now(),
              service.now(), FileStore::stamp(target).value_or(""))
        .run();
    // Counts just bodies that were really stored, in the same transaction as their record.
    service.db.prepare("UPDATE sessions SET uploaded_bytes = uploaded_bytes + ? WHERE id = ?")
        .with(static_cast<std::int64_t>(body.size()), session_id)
        .run();
    transaction.commit();
    answer["stored"] = true;
    return answer;
}

ordered_json put_catalogue_part(Service& service, const std::string& user_id, const std::string& session_id,
                                const std::string& index_text, std::string_view body, const std::string& part_sha256) {
    const auto index = parse_whole_number(index_text);
    // Comparing the number written back with the original text admits one spelling per part: "7"
    // is accepted, while "007" differs from "7" and is refused.
    if (!index || *index < 0 || *index >= MAX_CATALOGUE_PARTS || std::to_string(*index) != index_text)
        throw_invalid(ordered_json::array({"path", "part"}), "Must be a part number from 0 to 4095");
    require_digest_header(part_sha256, "X-Manifest-SHA256");
    if (body.size() > MAX_PART_BYTES) throw HttpError(413, "A catalogue part may hold at most 1048576 bytes.");
    const std::string body_sha256 = sha256_hex(body);
    if (body_sha256 != part_sha256)
        throw HttpError(400,
                        "The catalogue part does not match its X-Manifest-SHA256 header; it was damaged on the "
                        "way. Retry the upload.");
    // Needs the mutex. The part's own index is left out of the sum, so sending a part again
    // replaces its size instead of adding to it: with 5 MB in other parts, resending a 1 MB part
    // counts as 6 MB, not 7.
    const auto check_room = [&] {
        auto others = service.db.prepare(
            "SELECT COALESCE(SUM(size_bytes), 0) FROM session_parts WHERE session_id = ? AND part_index != ?");
        others.with(session_id, *index);
        // A SUM without GROUP BY yields exactly one row, even when there are no parts, so the
        // result of step needs no test.
        others.step();
        if (others.integer(0) + static_cast<std::int64_t>(body.size()) > MAX_CATALOGUE_BYTES)
            throw HttpError(413, "The backup catalogue exceeds 128 MB.");
    };
    {
        std::lock_guard guard(service.db.mutex());
        open_session_locked(service, user_id, session_id);
        // An early refusal that spares writing the body; the check that counts is repeated below,
        // since other parts may have arrived meanwhile.
        check_room();
    }
    TempPathGuard temporary(service.files.write_temporary(body));
    std::lock_guard guard(service.db.mutex());
    open_session_locked(service, user_id, session_id);
    check_room();
    // The file is published and recorded under one hold of the mutex, so two uploads of the same
    // part cannot leave one's file with the other's size.
    service.files.publish(temporary.path, service.files.part_path(session_id, *index));
    temporary.release();
    service.db
        .prepare(
            "INSERT OR REPLACE INTO session_parts (session_id, part_index, size_bytes, sha256) VALUES (?, ?, ?, ?)")
        .with(session_id, *index, static_cast<std::int64_t>(body.size()), body_sha256)
        .run();
    ordered_json answer = ordered_json::object();
    answer["part"] = *index;
    answer["size_bytes"] = static_cast<std::int64_t>(body.size());
    answer["sha256"] = body_sha256;
    return answer;
}

// Checks the named parts against the records, joins them into one file, parses that, makes the
// chunk bodies durable and then writes the result in one transaction. Until that transaction
// commits the session stays open, so after a refusal the client can send parts or chunks again and
// repeat the commit.
ordered_json commit_session(Service& service, const std::string& user_id, const std::string& session_id,
                            const ordered_json& body) {
    Validation errors;
    const auto part_count = integer_member(body, "part_count", errors, true, 1, MAX_CATALOGUE_PARTS);
    const auto size_bytes = integer_member(body, "size_bytes", errors, true, 0, MAX_CATALOGUE_BYTES);
    const auto sha256 = text_member(body, "sha256", errors, true, 64);
    if (sha256 && !is_hex_digest(*sha256))
        errors.add(ordered_json::array({"body", "sha256"}), "Must be a lower-case hexadecimal SHA-256");
    errors.check();

    // A repeated commit of the same catalogue (its first answer was lost) answers the committed record.
    const auto committed_answer = [&]() -> std::optional<ordered_json> {
        auto query = service.db.prepare(
            "SELECT status, catalogue_parts, catalogue_bytes, catalogue_sha256 FROM sessions WHERE id = ? AND user_id "
            "= ?");
        query.with(session_id, user_id);
        // Also the ownership check: it comes before the session's status is used for anything.
        if (!query.step()) throw_not_found("The upload session");
        // No answer means that the session is not committed; open_session_locked, called next,
        // then refuses one that failed or was cancelled.
        if (!is_restore_point_status(query.text(0))) return std::nullopt;
        // The part count, size and digest must all match what was stored. A different catalogue
        // gets 409, because a restore point does not change once it is committed.
        if (query.optional_integer(1) == part_count && query.optional_integer(2) == size_bytes &&
            query.optional_text(3) == sha256)
            return session_record_locked(service, user_id, session_id);
        throw HttpError(409, "This upload session is already committed with another catalogue.");
    };

    std::vector<std::int64_t> sizes;
    {
        std::lock_guard guard(service.db.mutex());
        // Must come before open_session_locked, which would refuse a committed session with 409
        // and so defeat the repeated commit.
        if (auto answer = committed_answer()) return *answer;
        open_session_locked(service, user_id, session_id);
        auto parts = service.db.prepare(
            "SELECT part_index, size_bytes FROM session_parts WHERE session_id = ? ORDER BY part_index");
        parts.with(session_id);
        while (parts.step()) {
            // Stops at the first gap. With parts 0, 1 and 3 stored, sizes holds two entries, and a
            // commit that names three parts is refused with the number 2, telling the client where
            // the list breaks.
            if (parts.integer(0) != static_cast<std::int64_t>(sizes.size())) break;
            sizes.push_back(parts.integer(1));
        }
    }
    if (static_cast<std::int64_t>(sizes.size()) != *part_count)
        throw HttpError(409, "The commit names " + std::to_string(*part_count) +
                                 " catalogue parts, but the server holds " + std::to_string(sizes.size()) +
                                 " consecutive parts from part 0. Send the catalogue again.");
    std::int64_t total = 0;
    for (const auto size : sizes) total += size;
    if (total != *size_bytes)
        throw HttpError(409, "The commit names a catalogue of " + std::to_string(*size_bytes) +
                                 " bytes, but the server received " + std::to_string(total) +
                                 " bytes. Send the catalogue again.");

    // Join the parts into one file while hashing them, then read it back with the streaming parser.
    // The nesting is checked on the way too: the parser must never see a catalogue nested deeper than the
    // client's reader accepts.
    fs::path joined;
    std::FILE* out = service.files.create_temporary("catalogue-", joined);
    TempPathGuard joined_guard(joined);
    {
        // Closes the file at the end of this block, also when a check throws, so it is closed
        // before read_catalogue opens it.
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(out, &std::fclose);
        Sha256 digest;
        JsonNesting nesting;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const auto part = service.files.read(service.files.part_path(session_id, static_cast<std::int64_t>(i)));
            // The parts are read without the mutex, so one may have been replaced or removed since
            // its size was noted. A replacement of equal size passes here but changes the digest
            // compared below.
            if (!part || static_cast<std::int64_t>(part->size()) != sizes[i])
                throw HttpError(409, "A catalogue part is missing on the server. Send the catalogue again.");
            digest.update(*part);
            nesting.feed(*part);
            if (std::fwrite(part->data(), 1, part->size(), out) != part->size()) throw_errno(joined);
        }
        // fwrite may leave data in its buffer; flushing here reports a full disk as an error
        // instead of letting the parser meet a shortened file.
        if (std::fflush(out) != 0) throw_errno(joined);
        if (to_hex(digest.final()) != *sha256)
            throw HttpError(409,
                            "The catalogue's SHA-256 does not match the parts the server received. "
                            "Send the catalogue again.");
        if (nesting.deepest() > MAX_JSON_DEPTH)
            throw_invalid(ordered_json::array({"catalogue"}), "The catalogue is nested more than 512 levels deep.");
    }
    const Catalogue catalogue = read_catalogue(joined);
    std::vector<std::string> referenced;
    {
        std::unordered_set<std::string> seen;
        // Gathers each chunk once across all files, so that survey and the marking below visit a
        // shared chunk a single time.
        for (const auto& file : catalogue.files)
            for (const auto& content_id : file.content_ids)
                if (seen.insert(content_id).second) referenced.push_back(content_id);
    }

    // The answer says the restore point is kept, so everything it names must be on the disk first. Chunk bodies
    // are written without waiting for the disk; one sync makes those that no commit has synced yet durable.
    // The sync runs outside the lock, so that other accounts' requests go on meanwhile, and after the check
    // that found each body published: it covers them all. A body published again in between (a damaged one
    // replaced) is seen by its stamp and synced in another round.
    std::unordered_map<std::string, std::string> stamps;
    bool unsynced = false;
    // Called with the mutex held; false when a body's file changed since the last call.
    const auto survey = [&] {
        size_t missing = 0;
        bool same = true;
        for (const auto& content_id : referenced) {
            // Every referenced chunk must be one this account holds: a catalogue can never name (and so read)
            // another account's data by its content id.
            const auto body = held_body_locked(service, user_id, content_id);
            const auto stamp = body ? present_stamp(service, *body) : std::nullopt;
            if (!stamp) {
                ++missing;
                continue;
            }
            // The entry is created empty on first sight. Filling it then does not count as a
            // change, so the first survey returns true unless a chunk is missing.
            auto& known = stamps[content_id];
            if (known != *stamp) {
                same = known.empty() && same;
                known = *stamp;
                // A body that an earlier commit has marked was synced for that commit, so it asks
                // for no further sync.
                if (!body->committed) unsynced = true;
            }
        }
        // Counts all missing chunks before refusing, so the message gives the full number.
        if (missing)
            throw HttpError(409, "The catalogue refers to " + group_thousands(static_cast<long long>(missing)) +
                                     " chunks that this account has not uploaded. Run the backup again.");
        return same;
    };
    {
        std::lock_guard guard(service.db.mutex());
        if (auto answer = committed_answer()) return *answer;
        open_session_locked(service, user_id, session_id);
        // Just records the stamps and learns whether a sync is needed; the result tells nothing on
        // a first call.
        survey();
    }
    // Normally one round is enough: sync, lock, find the stamps unchanged, store. If survey
    // reports a change, rounds 0 to 2 start over, and round 3 goes on whatever survey returns.
    for (int round = 0;; ++round) {
        if (unsynced) service.files.make_durable();
        // Cleared after the sync and before the next survey, so it then speaks only of bodies that
        // this sync may have missed.
        unsynced = false;
        std::lock_guard guard(service.db.mutex());
        // Another request may have committed this session while the mutex was free, for instance
        // the client's own retry.
        if (auto answer = committed_answer()) return *answer;
        open_session_locked(service, user_id, session_id);
        // The session's own record is synced with its commit, and with it every record it refers to.
        Transaction transaction(service.db, Durability::on_commit);
        if (!survey()) {
            // Bodies keep being replaced: after a few rounds the sync runs here, where nothing can publish.
            if (round < 3) continue;
            service.files.make_durable();
        }
        // From here on later plans and commits treat these bodies as synced, which is true only
        // because the sync came before. The record also changes over to this session.
        auto mark = service.db.prepare(
            "UPDATE user_chunks SET committed = 1, session_id = ? WHERE user_id = ? AND content_id = ?");
        for (const auto& content_id : referenced) {
            mark.reset();
            mark.with(session_id, user_id, content_id).run();
        }
        store_catalogue_locked(service, user_id, session_id, catalogue, *part_count, *size_bytes, *sha256);
        transaction.commit();
        break;
    }
    // After the commit, so a crash in between leaves spare part files behind but not a session
    // without them.
    remove_session_files(service, session_id);
    // The run is kept whatever happens here: a failed prune is retried after the set's next commit.
    try {
        std::string set_id;
        {
            // The Reader ends with this block, so its connection is back in the pool before
            // retention starts.
            Reader reader(service.db);
            auto query = reader.prepare("SELECT backup_set_id FROM sessions WHERE id = ? AND user_id = ?");
            query.with(session_id, user_id);
            if (query.step()) set_id = query.text(0);
        }
        apply_retention(service, user_id, set_id);
    } catch (const std::exception& error) {
        log::warning("server", std::string("Retention after a commit failed: ") + error.what());
    }
    // Read afresh after retention has run, so the answer shows the session as it stands now.
    std::lock_guard guard(service.db.mutex());
    return session_record_locked(service, user_id, session_id);
}

// Ends an open session at the client's request. For a session that has already ended, the UPDATE
// matches nothing and the answer is the record as it is, so repeating the call is harmless and a
// committed restore point stays committed.
ordered_json fail_session(Service& service, const std::string& user_id, const std::string& session_id,
                          const ordered_json& body) {
    std::string message = "The backup failed.";
    // A message that is absent or not text does not stop the session from being failed; the
    // general text is used instead. A long one is cut by code points, so no character is split.
    if (const auto value = body.find("error_message"); value != body.end() && value->is_string())
        message = cut_code_points(value->get<std::string>(), 6000);
    std::lock_guard guard(service.db.mutex());
    expire_one_locked(service, session_id);
    // Called for its 404 alone; the record it returns is not used.
    session_record_locked(service, user_id, session_id);
    service.db
        .prepare(
            "UPDATE sessions SET status = 'failed', finished_at = ?, error_message = ? "
            "WHERE id = ? AND user_id = ? AND status = 'uploading'")
        .with(service.now_text(), message, session_id, user_id)
        .run();
    // Nonzero only when this call ended the session. It must be read before the deletes in
    // close_session_locked, which overwrite the count.
    if (service.db.changes()) {
        close_session_locked(service, session_id);
        remove_session_files(service, session_id);
    }
    return session_record_locked(service, user_id, session_id);
}

// Follows the same steps as fail_session with a fixed message: a session that is already complete,
// failed or cancelled keeps its status and is returned unchanged.
ordered_json cancel_session(Service& service, const std::string& user_id, const std::string& session_id) {
    std::lock_guard guard(service.db.mutex());
    expire_one_locked(service, session_id);
    session_record_locked(service, user_id, session_id);
    service.db
        .prepare(
            "UPDATE sessions SET status = 'cancelled', finished_at = ?, error_message = 'Cancelled by the user.' "
            "WHERE id = ? AND user_id = ? AND status = 'uploading'")
        .with(service.now_text(), session_id, user_id)
        .run();
    // A client that cancels twice gets the same record again, and the clean-up runs just for the
    // call that changed the status.
    if (service.db.changes()) {
        close_session_locked(service, session_id);
        remove_session_files(service, session_id);
    }
    return session_record_locked(service, user_id, session_id);
}

// Returns one page of the account's sessions, newest first, leaving out those whose status is
// 'deleted'.
ordered_json list_sessions(Service& service, const std::string& user_id, std::int64_t limit, std::int64_t offset,
                           bool restorable) {
    // Takes and releases the write mutex before the Reader is made, so the list read next does not
    // show overdue sessions as still uploading.
    expire_leases(service);
    Reader reader(service.db);
    // With restorable false, NOT ? is true and the status list does not matter; with true, just
    // the three committed statuses pass. The rowid settles the order of sessions with the same
    // start time, so that pages neither repeat nor skip one because of a tie.
    auto query = reader.prepare(
        std::string("SELECT ") + SESSION_COLUMNS +
        " WHERE s.user_id = ? AND s.status != 'deleted' AND (NOT ? OR s.status IN ('complete', 'warning', 'partial')) "
        "ORDER BY s.started_us DESC, s.rowid DESC LIMIT ? OFFSET ?");
    query.with(user_id, restorable, limit, offset);
    ordered_json sessions = ordered_json::array();
    while (query.step()) sessions.push_back(session_from_row(service, query));
    return sessions;
}

}  // namespace halvane::server
