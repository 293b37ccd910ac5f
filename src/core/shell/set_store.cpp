// The set store over the configuration document; every access holds the configuration's lock for exactly the
// time it touches the "jobs" list.
#include "core/shell/set_store.h"

#include <algorithm>
#include <mutex>

#include "core/scheduling/schedules.h"
#include "core/shell/config.h"
#include "util/errors.h"

namespace halvane {
namespace {

// A record that is not an object, or whose id is missing or not text, matches no id, so lookups
// pass over it instead of throwing.
bool has_id(const ordered_json& set, const std::string& id) {
    if (!set.is_object()) return false;
    const auto found = set.find("id");
    return found != set.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The "jobs" list of the document, made a list when it is missing.
ordered_json& set_list_of(ordered_json& document) {
    // Indexing adds a null "jobs" when the key is absent; the next line turns that, or any other
    // value that is not a list, into an empty list.
    ordered_json& records = document["jobs"];
    if (!records.is_array()) records = ordered_json::array();
    return records;
}

// Calls `visit` in list order for the sets the current account may use; the caller must hold the
// configuration's lock. With account_id "a1", a set owned by "a1" and one without an owner are
// visited, while a set owned by "b2" or marked deleted is skipped.
template <class Visit>
void visit_active(const ordered_json& document, Visit visit) {
    const auto records = document.find("jobs");
    if (records == document.end() || !records->is_array()) return;
    const std::string owner = text_member(document, "account_id");
    for (const auto& record : *records) {
        if (!record.is_object()) continue;
        const auto id = record.find("id");
        if (id == record.end() || !id->is_string()) continue;
        BackupSet set = BackupSet::from_json(record);
        if (set.deleted()) continue;
        // With no account id stored, the test for an empty owner leaves only the unowned sets.
        const bool mine = set.unowned() || (!owner.empty() && set.owner_id() == owner);
        if (mine) visit(std::move(set));
    }
}

}  // namespace

std::vector<std::string> SetStore::active_ids() const {
    std::lock_guard guard(_config._lock);
    std::vector<std::string> ids;
    visit_active(_config._data, [&](BackupSet set) { ids.push_back(set.id()); });
    return ids;
}

std::vector<BackupSet> SetStore::active() const {
    std::lock_guard guard(_config._lock);
    std::vector<BackupSet> sets;
    visit_active(_config._data, [&](BackupSet set) { sets.push_back(std::move(set)); });
    return sets;
}

// Unlike active(), this applies no filter, so deleted sets and those of other accounts are
// included.
std::vector<BackupSet> SetStore::all() const {
    std::lock_guard guard(_config._lock);
    const auto records = _config._data.find("jobs");
    if (records == _config._data.end() || !records->is_array()) return {};
    std::vector<BackupSet> sets;
    for (const auto& record : *records) sets.push_back(BackupSet::from_json(record));
    return sets;
}

// The first record with the id wins. The result is built under the lock; changes go back through
// update().
std::optional<BackupSet> SetStore::get(const std::string& id) const {
    std::lock_guard guard(_config._lock);
    const auto records = _config._data.find("jobs");
    if (records == _config._data.end() || !records->is_array()) return std::nullopt;
    for (const auto& set : *records)
        if (has_id(set, id)) return BackupSet::from_json(set);
    return std::nullopt;
}

// `change` runs while the configuration's plain mutex is held, so it must not call this store or
// the configuration, which would lock it again. Returns false, without calling `change`, when no
// record has the id.
bool SetStore::update(const std::string& id, const std::function<void(BackupSet& set)>& change) {
    std::lock_guard guard(_config._lock);
    const auto records = _config._data.find("jobs");
    if (records == _config._data.end() || !records->is_array()) return false;
    for (auto& record : *records)
        if (has_id(record, id)) {
            // The change works on a copy, so one that throws leaves the record as it was.
            BackupSet set = BackupSet::from_json(record);
            change(set);
            record = set.to_json();
            return true;
        }
    return false;
}

void SetStore::add(const BackupSet& set) {
    const ordered_json& record = set.to_json();
    // The order of the tests matters: indexing a const object needs the key to exist, so
    // contains() comes first.
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string())
        throw ValueError("A backup set needs an id before it can be stored.");
    std::lock_guard guard(_config._lock);
    set_list_of(_config._data).push_back(record);
}

bool SetStore::remove(const std::string& id) {
    std::lock_guard guard(_config._lock);
    ordered_json& records = set_list_of(_config._data);
    const auto found =
        std::find_if(records.begin(), records.end(), [&](const ordered_json& set) { return has_id(set, id); });
    if (found == records.end()) return false;
    records.erase(found);
    return true;
}

// update(), add() and remove() alter only the document in memory; this call writes it to disk, and
// it is made without the lock held here.
void SetStore::save() { _config.save(); }

}  // namespace halvane
