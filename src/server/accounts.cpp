// Accounts, sign-in tokens, devices and backup sets.
#include "server/accounts.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "server/auth.h"
#include "server/catalog.h"
#include "server/http_errors.h"
#include "util/errors.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::server {
namespace {

std::string normal_email(std::string_view email) { return lower(trim(email)); }

// A shape check only: one "@" with something on both sides, and no blanks or control characters.
// "a@" fails because at is 1 and at + 1 equals the size 2; "a@b" passes. Expects text that
// normal_email has already trimmed, since a blank left at either end is refused.
bool plausible_email(const std::string& email) {
    const auto at = email.find('@');
    if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size()) return false;
    if (email.find('@', at + 1) != std::string::npos) return false;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
    // would be negative and count as control characters.
    for (const unsigned char c : email)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// Reads columns by position, so the SELECT lists in list_devices and create_device must keep the
// order id, name, platform, agent_version, created_at, last_seen_at.
ordered_json device_from_row(const Statement& row) {
    ordered_json device = ordered_json::object();
    device["id"] = row.text(0);
    device["name"] = row.text(1);
    device["platform"] = row.text(2);
    device["agent_version"] = row.text(3);
    device["created_at"] = row.text(4);
    // A NULL column becomes a JSON null, so the member is present even for a device without a
    // last-seen time.
    device["last_seen_at"] = row.optional_text(5) ? ordered_json(row.text(5)) : ordered_json(nullptr);
    return device;
}

// The order is tied to the column numbers in set_from_row, from 0 for id to 12 for deleted_at. A
// column added in the middle shifts every number after it.
const char* SET_COLUMNS =
    "id, device_id, name, kind, source_summary, schedule, encryption_mode, retention_days, retention_max_versions, "
    "status, created_at, updated_at, deleted_at";

// Works on a row selected with SET_COLUMNS. device_id and deleted_at may be NULL and then appear
// as JSON null, which keeps the set of members the same for each backup set.
ordered_json set_from_row(const Statement& row) {
    ordered_json set = ordered_json::object();
    set["id"] = row.text(0);
    set["device_id"] = row.optional_text(1) ? ordered_json(row.text(1)) : ordered_json(nullptr);
    set["name"] = row.text(2);
    set["kind"] = row.text(3);
    set["source_summary"] = row.text(4);
    set["schedule"] = row.text(5);
    set["encryption_mode"] = row.text(6);
    set["retention_days"] = row.integer(7);
    set["retention_max_versions"] = row.integer(8);
    set["status"] = row.text(9);
    set["created_at"] = row.text(10);
    set["updated_at"] = row.text(11);
    set["deleted_at"] = row.optional_text(12) ? ordered_json(row.text(12)) : ordered_json(nullptr);
    return set;
}

// The account's own upper limit for retention_days on its backup sets. A missing row means that
// the account went away after its token was checked, hence the 401 instead of a default limit.
std::int64_t retention_ceiling_locked(Service& service, const std::string& user_id) {
    auto query = service.db.prepare("SELECT retention_days FROM users WHERE id = ?");
    query.with(user_id);
    if (!query.step()) throw HttpError(401, "Not authenticated.");
    return query.integer(0);
}

// Matching on user_id as well makes another account's device look the same as one that does not
// exist.
bool device_of_user_locked(Service& service, const std::string& user_id, const std::string& device_id) {
    auto query = service.db.prepare("SELECT 1 FROM devices WHERE id = ? AND user_id = ?");
    query.with(device_id, user_id);
    return query.step();
}

// The members of a backup set body that are present, checked; `creating` makes name required and fills
// defaults. Returns the values to store.
struct SetFields {
    // An empty optional means that the body left the member out. update_backup_set binds it as
    // NULL to keep the stored value, and create_backup_set relies on the defaults having filled
    // it.
    std::optional<std::string> device_id, name, kind, source_summary, schedule, encryption_mode;
    std::optional<std::int64_t> retention_days, retention_max_versions;
    // Tells the UPDATE whether to write device_id at all.
    bool device_given = false;
};

// Collects the problems of all members in `errors` before reporting, so one answer can name
// several. It runs under the caller's lock because the ceiling and the device it checks must still
// hold when the row is written.
SetFields set_fields_locked(Service& service, const std::string& user_id, const ordered_json& body, bool creating) {
    Validation errors;
    SetFields fields;
    const std::int64_t ceiling = retention_ceiling_locked(service, user_id);
    // A null device_id is treated like an absent one: device_given stays false, so an update keeps
    // the stored device and a new set gets none.
    if (body.contains("device_id") && !body["device_id"].is_null()) {
        fields.device_given = true;
        fields.device_id = text_member(body, "device_id", errors, false, 64);
        // The UUID form is tested first, so malformed text never reaches the database. Malformed,
        // unknown and foreign ids share one message, which does not reveal whether another account
        // has the device.
        if (fields.device_id &&
            !(is_canonical_uuid(*fields.device_id) && device_of_user_locked(service, user_id, *fields.device_id)))
            errors.add(ordered_json::array({"body", "device_id"}), "Unknown device");
    }
    fields.name = text_member(body, "name", errors, creating, 200);
    if (fields.name) fields.name = trim(*fields.name);
    fields.kind = text_member(body, "kind", errors, false, 20);
    if (fields.kind && *fields.kind != "files" && *fields.kind != "disk_image")
        errors.add(ordered_json::array({"body", "kind"}), "Must be \"files\" or \"disk_image\"");
    fields.source_summary = text_member(body, "source_summary", errors, false, 4000, true);
    fields.schedule = text_member(body, "schedule", errors, false, 200);
    fields.encryption_mode = text_member(body, "encryption_mode", errors, false, 20);
    if (fields.encryption_mode && *fields.encryption_mode != "client" && *fields.encryption_mode != "none")
        errors.add(ordered_json::array({"body", "encryption_mode"}), "Must be \"client\" or \"none\"");
    // The upper bound differs by account: with a ceiling of 90, values from 1 to 90 are accepted
    // and 91 is an error.
    fields.retention_days = integer_member(body, "retention_days", errors, false, 1, ceiling);
    fields.retention_max_versions = integer_member(body, "retention_max_versions", errors, false, 0, 10000);
    // Has to come before the defaults and before the callers dereference the optionals, since a
    // required member that failed its check is only noted in `errors` up to here.
    errors.check();
    // An update must not get these defaults: a filled-in "manual" would overwrite the stored
    // schedule, where an empty optional leaves it alone.
    if (creating) {
        if (!fields.kind) fields.kind = "files";
        if (!fields.source_summary) fields.source_summary = "";
        if (!fields.schedule) fields.schedule = "manual";
        if (!fields.encryption_mode) fields.encryption_mode = "client";
        // The default must respect the ceiling too: a ceiling of 7 gives 7 days, a ceiling of 365
        // gives 30.
        if (!fields.retention_days) fields.retention_days = std::min<std::int64_t>(30, ceiling);
        if (!fields.retention_max_versions) fields.retention_max_versions = 0;
    }
    return fields;
}

}  // namespace

// Checks its input, hashes the password and only then takes the lock. The returned object
// describes the new account without its password hash.
ordered_json add_user(Service& service, std::string_view email_text, std::string_view password,
                      std::int64_t quota_bytes, std::int64_t retention_days) {
    const std::string email = normal_email(email_text);
    if (!plausible_email(email)) throw ValueError("\"" + std::string(email_text) + "\" is not a valid e-mail address.");
    if (password.empty()) throw ValueError("The password must not be empty.");
    if (quota_bytes < 0) throw ValueError("The quota must be zero or more bytes.");
    if (retention_days < 1 || retention_days > 36500)
        throw ValueError("The retention ceiling must be 1 to 36500 days.");
    // Hashing is slow on purpose, so it is done before the mutex is taken and other writers are
    // not held up meanwhile.
    const std::string hash = hash_password(password);
    const std::string id = uuid4();
    std::lock_guard guard(service.db.mutex());
    // The lookup and the insert share one hold of the mutex; otherwise two calls with the same
    // address could both find it free.
    auto exists = service.db.prepare("SELECT 1 FROM users WHERE email = ?");
    exists.with(email);
    if (exists.step()) throw ValueError("An account for " + email + " already exists.");
    service.db
        .prepare(
            "INSERT INTO users (id, email, password_hash, quota_bytes, retention_days, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .with(id, email, hash, quota_bytes, retention_days, service.now_text())
        .run();
    ordered_json user = ordered_json::object();
    user["id"] = id;
    user["email"] = email;
    user["quota_bytes"] = quota_bytes;
    user["retention_days"] = retention_days;
    return user;
}

// Returns the user id behind a token, or nothing when the token is unknown, has lapsed or belongs
// to a disabled account. The caller cannot tell these cases apart.
std::optional<std::string> user_for_token(Service& service, std::string_view token) {
    // Overlong input is turned away before any hashing or database work is spent on it.
    if (token.empty() || token.size() > 512) return std::nullopt;
    const std::string digest = token_digest(token);
    std::string user_id, last_used;
    {
        // The reader lives only in this block, so it is gone before the write mutex may be taken
        // further down.
        Reader reader(service.db);
        auto query = reader.prepare(
            "SELECT t.user_id, t.last_used_at FROM tokens t JOIN users u ON u.id = t.user_id "
            "WHERE t.token_hash = ? AND u.disabled_at IS NULL");
        query.with(digest);
        if (!query.step()) return std::nullopt;
        user_id = query.text(0);
        last_used = query.text(1);
    }
    // A token lapses after token_days without use; every use renews it, written at most once an hour so
    // that reads stay reads.
    const std::int64_t now = service.now();
    const auto used = parse_iso(last_used);
    // A time that cannot be parsed counts as 1970, which makes the token look decades old, so it
    // lapses instead of staying valid without end.
    const std::int64_t used_at =
        used ? std::chrono::duration_cast<std::chrono::seconds>(used->time_since_epoch()).count() : 0;
    // The write mutex only when something is written: most requests check their token without waiting
    // behind a commit.
    if (now - used_at > service.settings.token_days * 86400) {
        std::lock_guard guard(service.db.mutex());
        service.db.prepare("DELETE FROM tokens WHERE token_hash = ?").with(digest).run();
        return std::nullopt;
    }
    // A token used at 10:00, 10:40 and 11:10 is written at 10:00 and 11:10 only. The stored time
    // can therefore trail the last real use by up to an hour, and the token can lapse that much
    // early.
    if (now - used_at > 3600) {
        std::lock_guard guard(service.db.mutex());
        service.db.prepare("UPDATE tokens SET last_used_at = ? WHERE token_hash = ?")
            .with(service.now_text(), digest)
            .run();
    }
    return user_id;
}

// Reads the account, asks the throttle, checks the password and then stores a new token. An
// unknown address and a wrong password take the same path to the same 401, so the answer does not
// tell which addresses have accounts.
ordered_json login(Service& service, const ordered_json& body, const std::string& client_address) {
    Validation errors;
    const auto email = text_member(body, "email", errors, true, 254);
    const auto password = text_member(body, "password", errors, true, 1024, true);
    auto device_name = text_member(body, "device_name", errors, false, 200, true);
    errors.check();
    const std::string account = normal_email(*email);
    const std::string address = client_key(client_address);
    // These are filled together from one row, so a set stored_hash implies that user_id and
    // stored_email are set. The dereferences after the password check depend on it.
    std::optional<std::string> user_id, stored_hash, stored_email;
    bool disabled = false, known_address = false;
    {
        Reader reader(service.db);
        auto query =
            reader.prepare("SELECT id, password_hash, email, disabled_at IS NOT NULL FROM users WHERE email = ?");
        query.with(account);
        if (query.step()) {
            user_id = query.text(0);
            stored_hash = query.text(1);
            stored_email = query.text(2);
            disabled = query.integer(3) != 0;
            // An address counts as known when this user signed in from it within the last
            // token_days days. The throttle gets this as an input to its decision.
            auto known = reader.prepare(
                "SELECT 1 FROM sign_in_addresses WHERE user_id = ? AND address = ? AND last_success >= ?");
            known.with(*user_id, address, service.now() - service.settings.token_days * 86400);
            known_address = known.step();
        }
    }
    // The attempt is counted before its hash is computed, so attempts made at once cannot all pass the check,
    // and a flood of refused attempts costs the server next to nothing.
    const std::int64_t wait = service.throttle.begin(account, address, known_address, service.now());
    if (wait > 0) throw TooManyAttempts(wait);
    // The slow hash runs outside the database lock so that sign-ins do not stall other requests.
    bool accepted = false;
    // The slot is held only around the hash and must be released on each way out, including an
    // exception; a slot that leaked would be lost to later sign-ins.
    service.throttle.acquire_hash_slot();
    try {
        if (stored_hash) {
            accepted = verify_password(*password, *stored_hash);
        } else {
            // `accepted` stays false here whatever the call does. It gives an unknown address a
            // password check of its own, so that it is not answered without that step.
            verify_password_dummy(*password);
        }
    } catch (...) {
        service.throttle.release_hash_slot();
        // An attempt that broke off with an exception is closed as not accepted.
        service.throttle.finish(account, address, false, service.now());
        throw;
    }
    service.throttle.release_hash_slot();
    service.throttle.finish(account, address, accepted, service.now());
    if (!accepted) throw HttpError(401, "Incorrect e-mail address or password.");
    // Said only to whoever knows the password.
    if (disabled) throw HttpError(403, ACCOUNT_DISABLED_MESSAGE);
    // The plain token exists only here and in the answer. The table gets its digest, so a token
    // cannot be read back from the database later.
    const std::string token = new_token();
    const std::string now = service.now_text();
    {
        std::lock_guard guard(service.db.mutex());
        service.db
            .prepare(
                "INSERT INTO tokens (token_hash, user_id, device_name, created_at, last_used_at) "
                "VALUES (?, ?, ?, ?, ?)")
            .with(token_digest(token), *user_id, device_name.value_or(""), now, now)
            .run();
        // One row per user and address: a repeated sign-in moves last_success forward, which is
        // the time the known-address query above compares.
        service.db
            .prepare(
                "INSERT INTO sign_in_addresses (user_id, address, last_success) VALUES (?, ?, ?) "
                "ON CONFLICT (user_id, address) DO UPDATE SET last_success = excluded.last_success")
            .with(*user_id, address, service.now())
            .run();
    }
    ordered_json user = ordered_json::object();
    user["id"] = *user_id;
    user["email"] = *stored_email;
    ordered_json answer = ordered_json::object();
    answer["access_token"] = token;
    answer["token_type"] = "bearer";
    answer["user"] = user;
    return answer;
}

// Deleting by digest means that an unknown or already removed token matches no row, and signing
// out twice is not an error.
void logout(Service& service, std::string_view token) {
    std::lock_guard guard(service.db.mutex());
    service.db.prepare("DELETE FROM tokens WHERE token_hash = ?").with(token_digest(token)).run();
}

// What a signed-in client learns about its account and the server's limits. An account without a
// user_usage row reports 0 used bytes through COALESCE.
ordered_json account_record(Service& service, const std::string& user_id) {
    Reader reader(service.db);
    auto query = reader.prepare(
        "SELECT id, email, quota_bytes, retention_days, created_at, "
        "COALESCE((SELECT used_bytes FROM user_usage WHERE user_id = users.id), 0) FROM users WHERE id = ?");
    query.with(user_id);
    if (!query.step()) throw HttpError(401, "Not authenticated.");
    ordered_json account = ordered_json::object();
    account["id"] = query.text(0);
    account["email"] = query.text(1);
    // The members follow the order wanted in the JSON, not that of the SELECT, which is why column
    // 5 is read before column 2.
    account["used_bytes"] = query.integer(5);
    account["quota_bytes"] = query.integer(2);
    account["retention_days"] = query.integer(3);
    account["backup_protocol_version"] = BACKUP_PROTOCOL_VERSION;
    account["max_chunk_bytes"] = service.settings.max_chunk_bytes;
    account["created_at"] = query.text(4);
    return account;
}

// Ordering by rowid lists devices in the order they were inserted, which stays stable when
// heartbeats change last_seen_at.
ordered_json list_devices(Service& service, const std::string& user_id) {
    Reader reader(service.db);
    auto query = reader.prepare(
        "SELECT id, name, platform, agent_version, created_at, last_seen_at FROM devices "
        "WHERE user_id = ? ORDER BY rowid");
    query.with(user_id);
    ordered_json devices = ordered_json::array();
    while (query.step()) devices.push_back(device_from_row(query));
    return devices;
}

// Registers a device under a fresh id and reads the row back, so the answer has the same form as
// an entry of list_devices.
ordered_json create_device(Service& service, const std::string& user_id, const ordered_json& body) {
    Validation errors;
    const auto name = text_member(body, "name", errors, true, 200);
    const auto platform = text_member(body, "platform", errors, false, 200, true);
    const auto agent_version = text_member(body, "agent_version", errors, false, 50, true);
    errors.check();
    const std::string id = uuid4();
    std::lock_guard guard(service.db.mutex());
    // One time value serves both columns, so a new device starts with created_at equal to
    // last_seen_at.
    const std::string now = service.now_text();
    service.db
        .prepare(
            "INSERT INTO devices (id, user_id, name, platform, agent_version, created_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .with(id, user_id, trim(*name), platform.value_or(""), agent_version.value_or(""), now, now)
        .run();
    auto query = service.db.prepare(
        "SELECT id, name, platform, agent_version, created_at, last_seen_at FROM devices WHERE id = ?");
    query.with(id);
    query.step();
    return device_from_row(query);
}

ordered_json device_heartbeat(Service& service, const std::string& user_id, const std::string& device_id) {
    std::lock_guard guard(service.db.mutex());
    const std::string now = service.now_text();
    service.db.prepare("UPDATE devices SET last_seen_at = ? WHERE id = ? AND user_id = ?")
        .with(now, device_id, user_id)
        .run();
    // The count belongs to the connection's latest write, so it must be read while the mutex is
    // still held. SQLite counts matched rows even when the value stays the same, so two heartbeats
    // within one second both succeed; zero means an unknown id or another account's device.
    if (service.db.changes() == 0) throw_not_found("The device");
    ordered_json answer = ordered_json::object();
    answer["id"] = device_id;
    answer["last_seen_at"] = now;
    return answer;
}

// Finds deleted sets as well, so a caller that must not touch them has to look at the status
// itself, as update_backup_set does.
ordered_json backup_set_locked(Service& service, const std::string& user_id, const std::string& set_id) {
    auto query =
        service.db.prepare(std::string("SELECT ") + SET_COLUMNS + " FROM backup_sets WHERE id = ? AND user_id = ?");
    query.with(set_id, user_id);
    if (!query.step()) throw_not_found("The backup set");
    return set_from_row(query);
}

// The bound flag switches the filter off: when it is true the OR holds for each row, and when
// false only sets with another status than 'deleted' remain.
ordered_json list_backup_sets(Service& service, const std::string& user_id, bool include_deleted) {
    Reader reader(service.db);
    auto query = reader.prepare(std::string("SELECT ") + SET_COLUMNS +
                                " FROM backup_sets WHERE user_id = ? AND (? OR status != 'deleted') ORDER BY rowid");
    query.with(user_id, include_deleted);
    ordered_json sets = ordered_json::array();
    while (query.step()) sets.push_back(set_from_row(query));
    return sets;
}

// The mutex is taken before the body is checked, so the device found by set_fields_locked cannot
// be removed by another writer before the insert.
ordered_json create_backup_set(Service& service, const std::string& user_id, const ordered_json& body) {
    std::lock_guard guard(service.db.mutex());
    const SetFields fields = set_fields_locked(service, user_id, body, true);
    const std::string id = uuid4();
    const std::string now = service.now_text();
    service.db
        .prepare(
            "INSERT INTO backup_sets (id, user_id, device_id, name, kind, source_summary, schedule, "
            "encryption_mode, retention_days, retention_max_versions, status, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?)")
        .with(id, user_id, fields.device_id, *fields.name, *fields.kind, *fields.source_summary, *fields.schedule,
              *fields.encryption_mode, *fields.retention_days, *fields.retention_max_versions, now, now)
        .run();
    return backup_set_locked(service, user_id, id);
}

// Changes only the members that the body gives. A body of {"schedule": "daily"} binds NULL for the
// other members, so just schedule and updated_at change.
ordered_json update_backup_set(Service& service, const std::string& user_id, const std::string& set_id,
                               const ordered_json& body) {
    std::lock_guard guard(service.db.mutex());
    const ordered_json current = backup_set_locked(service, user_id, set_id);
    // Checked under the same lock as the UPDATE, so a set cannot be deleted between the check and
    // the change.
    if (current["status"] == "deleted") throw HttpError(409, "This backup set was deleted.");
    const SetFields fields = set_fields_locked(service, user_id, body, false);
    // COALESCE keeps every member that the body left out.
    service.db
        .prepare(
            "UPDATE backup_sets SET device_id = CASE WHEN ? THEN ? ELSE device_id END, "
            "name = COALESCE(?, name), kind = COALESCE(?, kind), source_summary = COALESCE(?, source_summary), "
            "schedule = COALESCE(?, schedule), encryption_mode = COALESCE(?, encryption_mode), "
            "retention_days = COALESCE(?, retention_days), "
            "retention_max_versions = COALESCE(?, retention_max_versions), updated_at = ? "
            "WHERE id = ? AND user_id = ?")
        .with(fields.device_given, fields.device_id, fields.name, fields.kind, fields.source_summary, fields.schedule,
              fields.encryption_mode, fields.retention_days, fields.retention_max_versions, service.now_text(), set_id,
              user_id)
        .run();
    return backup_set_locked(service, user_id, set_id);
}

// Marks the set as deleted and cancels its running uploads; the row itself stays and can still be
// listed with include_deleted.
ordered_json delete_backup_set(Service& service, const std::string& user_id, const std::string& set_id) {
    std::lock_guard guard(service.db.mutex());
    // Called for its exception alone: it ends the request when the set does not exist or belongs
    // to someone else.
    backup_set_locked(service, user_id, set_id);
    const std::string now = service.now_text();
    // Both updates belong together: a deleted set must not be left with a session that still
    // counts as uploading. Deleting again keeps the first deleted_at through COALESCE and moves
    // only updated_at.
    Transaction transaction(service.db);
    service.db
        .prepare(
            "UPDATE backup_sets SET status = 'deleted', deleted_at = COALESCE(deleted_at, ?), updated_at = ? "
            "WHERE id = ? AND user_id = ?")
        .with(now, now, set_id, user_id)
        .run();
    service.db
        .prepare(
            "UPDATE sessions SET status = 'cancelled', finished_at = ?, error_message = "
            "'The backup set was deleted.' WHERE backup_set_id = ? AND user_id = ? AND status = 'uploading'")
        .with(now, set_id, user_id)
        .run();
    transaction.commit();
    ordered_json answer = backup_set_locked(service, user_id, set_id);
    answer["cleanup_pending"] = false;
    return answer;
}

}  // namespace halvane::server

namespace halvane::server {
namespace {

std::string user_id_for_email_locked(Service& service, std::string_view email_text) {
    auto query = service.db.prepare("SELECT id FROM users WHERE email = ?");
    query.with(normal_email(email_text));
    if (!query.step()) throw ValueError("There is no account for " + normal_email(email_text) + ".");
    return query.text(0);
}

// The count has to be read right after the DELETE, as the next write on the connection replaces
// it.
std::int64_t revoke_tokens_locked(Service& service, const std::string& user_id) {
    service.db.prepare("DELETE FROM tokens WHERE user_id = ?").with(user_id).run();
    return service.db.changes();
}

}  // namespace

// One row per account, sorted by address. The token count is taken from the table as it stands, so
// a lapsed token that nobody has presented since can still be included.
ordered_json list_users(Service& service) {
    Reader reader(service.db);
    auto query = reader.prepare(
        "SELECT u.id, u.email, u.quota_bytes, COALESCE((SELECT used_bytes FROM user_usage WHERE user_id = u.id), 0), "
        "u.retention_days, (SELECT COUNT(*) FROM tokens t WHERE t.user_id = u.id), u.created_at, u.disabled_at IS NOT "
        "NULL "
        "FROM users u "
        "ORDER BY u.email");
    ordered_json users = ordered_json::array();
    while (query.step()) {
        ordered_json user = ordered_json::object();
        user["id"] = query.text(0);
        user["email"] = query.text(1);
        user["quota_bytes"] = query.integer(2);
        user["used_bytes"] = query.integer(3);
        user["retention_days"] = query.integer(4);
        user["tokens"] = query.integer(5);
        user["created_at"] = query.text(6);
        user["disabled"] = query.integer(7) != 0;
        users.push_back(std::move(user));
    }
    return users;
}

// Replaces the password and signs the account out everywhere; returns how many tokens were
// removed. The hash is computed before the lock for the same reason as in add_user.
std::int64_t set_password(Service& service, std::string_view email, std::string_view password) {
    if (password.empty()) throw ValueError("The password must not be empty.");
    const std::string hash = hash_password(password);
    std::lock_guard guard(service.db.mutex());
    const std::string user_id = user_id_for_email_locked(service, email);
    // The new hash and the token removal are committed as one, so tokens obtained with the old
    // password do not outlive it.
    Transaction transaction(service.db, Durability::on_commit);
    service.db.prepare("UPDATE users SET password_hash = ? WHERE id = ?").with(hash, user_id).run();
    const std::int64_t revoked = revoke_tokens_locked(service, user_id);
    transaction.commit();
    return revoked;
}

std::int64_t revoke_tokens(Service& service, std::string_view email) {
    std::lock_guard guard(service.db.mutex());
    const std::string user_id = user_id_for_email_locked(service, email);
    Transaction transaction(service.db, Durability::on_commit);
    const std::int64_t revoked = revoke_tokens_locked(service, user_id);
    transaction.commit();
    return revoked;
}

// Returns whether anything changed. Tokens are kept: user_for_token refuses them while disabled_at
// is set, and after enabling they work again unless they lapsed meanwhile.
bool set_disabled(Service& service, std::string_view email, bool disabled) {
    std::lock_guard guard(service.db.mutex());
    const std::string user_id = user_id_for_email_locked(service, email);
    Transaction transaction(service.db, Durability::on_commit);
    // The second statement names its parameter ?2 so that both fit the same with() call, where the
    // time is first and the user id second. The tests on disabled_at make a repeated call match no
    // row, so it returns false and the original time of disabling is kept.
    service.db
        .prepare(disabled ? "UPDATE users SET disabled_at = ? WHERE id = ? AND disabled_at IS NULL"
                          : "UPDATE users SET disabled_at = NULL WHERE id = ?2 AND disabled_at IS NOT NULL")
        .with(service.now_text(), user_id)
        .run();
    const bool changed = service.db.changes() > 0;
    transaction.commit();
    return changed;
}

// Removes an account in stages: database rows in one transaction, then the session folders, then
// the stored chunks, and the usage record last.
ordered_json remove_user(Service& service, std::string_view email) {
    std::vector<std::string> sessions;
    std::string user_id;
    {
        std::lock_guard guard(service.db.mutex());
        user_id = user_id_for_email_locked(service, email);
        // The ids must be collected before the rows are deleted, because the folders are found
        // through them afterwards.
        auto listed = service.db.prepare("SELECT id FROM sessions WHERE user_id = ?");
        listed.with(user_id);
        while (listed.step()) sessions.push_back(listed.text(0));
        Transaction transaction(service.db, Durability::on_commit);
        // The order matters: session_parts finds its rows through sessions and so must be cleared
        // before it, and the users row goes last, after the rows that refer to it. Each statement
        // uses ?1, so one binding serves them all.
        for (const char* sql :
             {"DELETE FROM sign_in_addresses WHERE user_id = ?1", "DELETE FROM file_chunks WHERE user_id = ?1",
              "DELETE FROM files WHERE user_id = ?1",
              "DELETE FROM session_parts WHERE session_id IN (SELECT id FROM sessions WHERE user_id = ?1)",
              "DELETE FROM session_chunks WHERE user_id = ?1", "DELETE FROM sessions WHERE user_id = ?1",
              "DELETE FROM backup_sets WHERE user_id = ?1", "DELETE FROM devices WHERE user_id = ?1",
              "DELETE FROM tokens WHERE user_id = ?1", "DELETE FROM users WHERE id = ?1"})
            service.db.prepare(sql).with(user_id).run();
        transaction.commit();
    }
    // Folders go only after the commit, so a failed transaction leaves the files of a still
    // existing account in place. An error on one folder is ignored and the rest are still removed.
    for (const auto& session_id : sessions) {
        std::error_code ignored;
        std::filesystem::remove_all(service.files.session_folder(session_id), ignored);
    }
    // The account's chunk records go now, whatever their age; bodies that another account holds stay.
    const bool pending = collect_garbage(service, user_id, true);
    // The first lock ended with its block, so the folder and chunk removal above ran without this
    // function holding the mutex; it is taken again for this last write.
    std::lock_guard guard(service.db.mutex());
    service.db.prepare("DELETE FROM user_usage WHERE user_id = ?").with(user_id).run();
    ordered_json answer = ordered_json::object();
    answer["id"] = user_id;
    answer["email"] = normal_email(email);
    answer["removed_runs"] = static_cast<std::int64_t>(sessions.size());
    answer["cleanup_pending"] = pending;
    return answer;
}

}  // namespace halvane::server
