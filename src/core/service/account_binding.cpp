// Binding the client's sets to the signed-in account and this device, as every connection to the service and
// every cloud run does it.
#include "core/service/account_binding.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/shell/backup_set.h"
#include "util/errors.h"

namespace halvane {
namespace {

// Callers take the member with get<std::string>() right after this returns true, so it has to stay
// false for anything but a non-empty text.
bool has_text(const ordered_json& record, const char* key) { return !text_member(record, key).empty(); }

}  // namespace

// The device is settled before the sets are touched. Both requests throw on failure, and then no
// set has changed hands. ensure_device() saves the config itself, so the device id is kept even
// when the binding finds nothing to change.
Connection connect_account(HalvaneAPI& api) {
    Connection connection;
    connection.account = api.account();
    connection.device = api.ensure_device();
    bind_sets_to_account(api.config, connection.account);
    return connection;
}

void bind_sets_to_account(ClientConfig& config, const ordered_json& account) {
    if (!account.is_object() || !has_text(account, "id")) return;
    const std::string id = account["id"].get<std::string>();
    // Set inside the edit and read after it, so the save runs once the transaction is over.
    bool changed = false;
    // One transaction over sets, history and account: a run finishing meanwhile cannot slip between them.
    config.edit([&](ordered_json& document) {
        const auto previous = document.find("account_id");
        const bool previous_none = previous == document.end() || previous->is_null() ||
                                   (previous->is_string() && previous->get<std::string>().empty());
        // True when the stored account id is about to become a different value. With "a" saved and
        // "b" signing in, this is true while `adopt` below is false: the new id is stored, but
        // sets without an owner are not handed to "b" in this pass.
        changed = previous_none || !previous->is_string() || previous->get<std::string>() != id;
        const bool adopt = previous_none || (previous->is_string() && previous->get<std::string>() == id);

        auto jobs = document.find("jobs");
        const auto history = document.find("history");
        if (jobs != document.end() && jobs->is_array()) {
            for (auto& set : *jobs) {
                if (!set.is_object()) continue;
                const auto owner = set.find("owner_id");
                // An owner of another type, such as a number, is neither unowned nor equal to
                // `id`, so that set is left as it is.
                const bool unowned =
                    owner == set.end() || owner->is_null() || (owner->is_string() && owner->get<std::string>().empty());
                if (unowned && adopt) {
                    // Adding a key can move the members of an ordered_json object, so `owner` must
                    // not be used from here on; the test below looks the key up again.
                    set["owner_id"] = id;
                    changed = true;
                }
                // Sets of other accounts end here, so the history only fills in sets that belong
                // to `id`.
                if (!set.contains("owner_id") || set["owner_id"] != id) continue;
                // The newest backups of this set first, as the history keeps them.
                std::vector<const ordered_json*> entries;
                // The entry must carry the same owner as well as the same set id; one without
                // "operation" counts as a backup. The pointers lead into the document and stay
                // valid because the loop changes sets, not the history.
                if (history != document.end() && history->is_array())
                    for (const auto& entry : *history)
                        if (entry.is_object() &&
                            entry.value("job_id", ordered_json()) == set.value("id", ordered_json()) &&
                            entry.value("owner_id", ordered_json()) == id &&
                            entry.value("operation", ordered_json("backup")) == "backup")
                            entries.push_back(&entry);
                // The presence of the key decides, not its value. An outcome already recorded is
                // not overwritten, and a null stored here because the entry lacks the time also
                // stops later passes from filling the set again.
                if (!entries.empty() && !set.contains("last_outcome_at")) {
                    set["last_outcome"] = entries.front()->value("status", ordered_json());
                    set["last_outcome_at"] = entries.front()->value("completed_at", ordered_json());
                    set["last_attempt_at"] = entries.front()->value("started_at", ordered_json());
                    changed = true;
                }
                // Tested apart from the outcome because the newest run need not be the last good
                // one. With the entries "failed", "complete", the outcome above comes from the
                // first and the success time from the second.
                if (!set.contains("last_success_at")) {
                    const auto success = std::find_if(entries.begin(), entries.end(), [](const ordered_json* entry) {
                        return text_member(*entry, "status") == "complete";
                    });
                    if (success != entries.end()) {
                        const ordered_json completed = (*success)->value("completed_at", ordered_json());
                        const bool empty = !completed.is_string() || completed.get<std::string>().empty();
                        // A completed run without a usable end time is dated by its start, which
                        // is the nearest time the entry has.
                        set["last_success_at"] = empty ? (*success)->value("started_at", ordered_json()) : completed;
                        changed = true;
                    }
                }
            }
        }
        // Written after the loop: a new key may move the document's members, which would leave
        // `previous`, `jobs` and `history` dangling.
        document["account_id"] = id;
    });
    if (changed) config.save();
}

bool ensure_cloud_set(HalvaneAPI& api, const ordered_json& account, std::string& set_id,
                      const std::optional<std::string>& password, const std::string& known_device_id) {
    ClientConfig& config = api.config;
    // A copy, not a view of the record. The values sent below are those of this moment, even if
    // the record changes during the requests; later changes go through update() by id.
    const std::optional<BackupSet> stored = config.sets().get(set_id);
    if (!stored) throw std::runtime_error(SET_GONE_MESSAGE);
    const BackupSet& set = *stored;
    if (set.is_local()) return false;
    const std::string account_id = has_text(account, "id") ? account["id"].get<std::string>() : std::string();
    // The empty test comes first because an unowned set also reads as "". Without it, an account
    // answer lacking an id would match every unowned set.
    if (account_id.empty() || set.owner_id().value_or("") != account_id)
        throw std::runtime_error(OTHER_ACCOUNT_SET_MESSAGE);
    std::string device_id = known_device_id;
    if (device_id.empty()) device_id = config.setting_text("device_id");
    const std::string old_id = set_id;

    // Deleted sets are asked for too; otherwise one deleted on the service would look merely
    // missing and be created again below.
    const ordered_json listed = api.backup_sets(true);
    const ordered_json* entry = nullptr;
    if (listed.is_array())
        for (const auto& candidate : listed)
            if (candidate.is_object() && candidate.value("id", ordered_json()) == old_id) entry = &candidate;
    if (entry && text_member(*entry, "status") == "deleted") {
        // The mark is saved before the throw, so it outlasts the failed call.
        config.sets().update(old_id, [](BackupSet& record) { record.mark_deleted(); });
        config.save();
        throw std::runtime_error(SET_DELETED_MESSAGE);
    }
    // An unknown device id matches nothing, so the set is then created anew instead of being taken
    // as present.
    if (entry && !device_id.empty() && entry->value("device_id", ordered_json()) == device_id) return false;

    // Gone from the service, or kept there for another device record: the set is made again from the record.
    long long ceiling = LOCAL_RETENTION_CEILING;
    if (const auto days = account.find("retention_days"); days != account.end() && days->is_number_integer())
        ceiling = days->get<long long>();
    const SetRetention stored_retention = set.retention();
    // A stored 400 days under an account limit of 90 becomes 90, and a stored 0 becomes 1. The
    // inner max keeps the upper bound at 1 or more when the account states 0, since clamp needs
    // its bounds in order.
    const long long retention = std::clamp(stored_retention.days, 1LL, std::max(1LL, ceiling));
    // The kind and schedule texts go to the service as stored, like the set was first created.
    const std::string stored_kind = text_member(set.to_json(), "kind");
    const std::string kind = stored_kind.empty() ? "files" : stored_kind;
    ordered_json body = ordered_json::object();
    body["device_id"] = device_id.empty() ? ordered_json() : ordered_json(device_id);
    body["name"] = set.name().empty() ? "Recovered backup set" : set.name();
    body["kind"] = kind;
    body["source_summary"] = source_summary(set);
    body["schedule"] = set.schedule().text.empty() ? "manual" : set.schedule().text;
    body["encryption_mode"] = set.encryption().mode;
    body["retention_days"] = retention;
    body["retention_max_versions"] = stored_retention.max_versions;
    const std::optional<std::string> database_password =
        set.firebird_export() ? config.firebird_password(old_id) : std::nullopt;

    // Sent once only. If it throws, the local record still has its old id and owner, and a later
    // call starts over from the list.
    const ordered_json created = api.create_backup_set(body);
    if (!has_text(created, "id"))
        throw ApiError("The server did not return a backup set id. Please retry or contact your administrator.");
    const std::string new_id = created["id"].get<std::string>();
    // The user may have removed the set while the service answered; then there is nothing to point anew.
    if (!config.sets().update(old_id, [&](BackupSet& record) {
            // Id, owner and retention change in one update, so no reader of the record meets the
            // new id with the old owner. The retention written is the limited one, which keeps the
            // record equal to what the service was told.
            record.set_id(new_id);
            record.set_owner_id(account_id);
            record.set_retention_days(retention);
        }))
        throw std::runtime_error(SET_GONE_MESSAGE);
    // The entries under the old id stay, as the desktop client leaves them.
    if (password && set.encryption().mode == "client") config.set_encryption_password(new_id, *password);
    if (database_password) config.set_firebird_password(new_id, *database_password);
    config.save();
    // Assigned last, so when anything above throws, the caller still holds the id it passed in.
    set_id = new_id;
    return new_id != old_id;
}

}  // namespace halvane
