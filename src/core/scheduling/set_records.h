// What the scheduler needs of the backup set records, and nothing more: the sets to consider, a copy of one, a
// change to one under the owner's lock, and a save. The shell's set store implements it; the scheduler never
// holds a pointer or reference into the records, so adding or removing a set while a run holds another one is
// safe by construction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduling/set_record.h"

namespace halvane {

// A set was asked for by an id that no record has any more (removed since the caller looked it up).
inline constexpr const char* SET_GONE_MESSAGE = "This backup set no longer exists.";

class SetRecords {
public:
    // The ids of the sets the scheduler may start, in stored order.
    virtual std::vector<std::string> set_ids() const = 0;
    // A copy of the record with that id; nullopt once it is gone.
    virtual std::optional<BackupSet> set_copy(const std::string& id) const = 0;
    // Runs `change` on the record under the owner's lock and returns true, or returns false when no record has
    // that id. `change` must not call back into the owner.
    virtual bool update_set(const std::string& id, const std::function<void(BackupSet& set)>& change) = 0;
    // Publishes the records; throws when they cannot be saved.
    virtual void save_sets() = 0;

protected:
    SetRecords() = default;
    SetRecords(const SetRecords&) = default;
    SetRecords& operator=(const SetRecords&) = default;
    ~SetRecords() = default;
};

}  // namespace halvane
