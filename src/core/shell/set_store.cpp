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

// A missing, null or empty owner_id all mean unowned; an owner_id of another type, such as a
// number, does not.
bool unowned(const ordered_json& set) {
    const auto it = set.find("owner_id");
    return it == set.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
}

// The type checks come first because the list is stored data and may hold entries that are not
// objects or have no text id; such entries simply never match.
bool has_id(const ordered_json& set, const std::string& id) {
    if (!set.is_object()) return false;
    const auto found = set.find("id");
    return found != set.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The "jobs" list of the document, made a list when it is missing.
ordered_json& jobs_of(ordered_json& document) {
    // operator[] adds a null member when "jobs" is absent, and the type test then turns that, or a
    // value of another type, into an empty list. Callers hold the configuration lock, since this
    // can change the document.
    ordered_json& jobs = document["jobs"];
    if (!jobs.is_array()) jobs = ordered_json::array();
    return jobs;
}

// Calls `visit` for each active set in stored order. It takes no lock itself, so the caller holds
// the configuration lock throughout, and the reference passed to `visit` must not be kept after
// that lock is released.
template <class Visit>
void visit_active(const ordered_json& document, Visit visit) {
    const auto jobs = document.find("jobs");
    if (jobs == document.end() || !jobs->is_array()) return;
    const std::string owner = text_member(document, "account_id");
    for (const auto& set : *jobs) {
        if (!set.is_object() || is_deleted(set)) continue;
        const auto id = set.find("id");
        if (id == set.end() || !id->is_string()) continue;
        const auto owner_id = set.find("owner_id");
        // Dereferencing owner_id relies on the short circuit: when unowned() is false, the member
        // exists. With no stored account the owner is empty, so only unowned sets pass.
        const bool mine = unowned(set) || (!owner.empty() && owner_id->is_string() && *owner_id == owner);
        if (mine) visit(set);
    }
}

}  // namespace

std::vector<std::string> SetStore::active_ids() const {
    std::lock_guard guard(_config._lock);
    std::vector<std::string> ids;
    // Indexing the const record needs "id" to be present, which visit_active has already checked
    // along with its type.
    visit_active(_config._data, [&](const ordered_json& set) { ids.push_back(set["id"].get<std::string>()); });
    return ids;
}

std::vector<ordered_json> SetStore::active() const {
    std::lock_guard guard(_config._lock);
    std::vector<ordered_json> sets;
    visit_active(_config._data, [&](const ordered_json& set) { sets.push_back(set); });
    return sets;
}

std::vector<ordered_json> SetStore::all() const {
    std::lock_guard guard(_config._lock);
    const auto jobs = _config._data.find("jobs");
    if (jobs == _config._data.end() || !jobs->is_array()) return {};
    return std::vector<ordered_json>(jobs->begin(), jobs->end());
}

// If several records share an id, the first in stored order is returned; update and remove pick
// the same one.
std::optional<ordered_json> SetStore::get(const std::string& id) const {
    std::lock_guard guard(_config._lock);
    const auto jobs = _config._data.find("jobs");
    if (jobs == _config._data.end() || !jobs->is_array()) return std::nullopt;
    for (const auto& set : *jobs)
        if (has_id(set, id)) return set;
    return std::nullopt;
}

bool SetStore::update(const std::string& id, const std::function<void(ordered_json& set)>& change) {
    std::lock_guard guard(_config._lock);
    const auto jobs = _config._data.find("jobs");
    if (jobs == _config._data.end() || !jobs->is_array()) return false;
    for (auto& set : *jobs)
        if (has_id(set, id)) {
            // The change edits the stored record in place, with no rollback: if it throws, the
            // lock is released but the edits made so far stay in memory.
            change(set);
            return true;
        }
    return false;
}

void SetStore::add(ordered_json set) {
    // The contains() test must precede set["id"], which would insert a null member into a
    // non-const object lacking one. Checking before the lock means a refused record leaves the
    // document untouched.
    if (!set.is_object() || !set.contains("id") || !set["id"].is_string())
        throw ValueError("A backup set needs an id before it can be stored.");
    std::lock_guard guard(_config._lock);
    jobs_of(_config._data).push_back(std::move(set));
}

bool SetStore::remove(const std::string& id) {
    std::lock_guard guard(_config._lock);
    // Going through jobs_of means that a missing list is created empty even when nothing is found
    // to remove.
    ordered_json& jobs = jobs_of(_config._data);
    const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const ordered_json& set) { return has_id(set, id); });
    if (found == jobs.end()) return false;
    jobs.erase(found);
    return true;
}

void SetStore::save() { _config.save(); }

}  // namespace halvane
