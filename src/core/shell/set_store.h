// The backup set records (the "jobs" list of config.json), owned in one place. Records go out as copies by id
// and come back through transactions, all under the configuration's one plain lock, so no caller keeps a
// pointer into the list across a dialog or a thread and a set added or removed while a run holds another one
// cannot move it under that run's feet. The scheduler reaches the records through SetRecords.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduling/set_records.h"

namespace halvane {

class ClientConfig;

class SetStore final : public SetRecords {
public:
    explicit SetStore(ClientConfig& config) : _config(config) {}
    SetStore(const SetStore&) = delete;
    SetStore& operator=(const SetStore&) = delete;
    ~SetStore() = default;

    // The sets of this client's account (unowned ones, or those owned by the stored account) that are not
    // deleted and have a text id, in stored order: what the lists, the CLI and the scheduler work on.
    std::vector<std::string> active_ids() const;
    std::vector<BackupSet> active() const;
    // Every stored record, deleted ones and other accounts' included.
    std::vector<BackupSet> all() const;
    // A copy of the record with that id (any record, active or not); nullopt when none has it.
    std::optional<BackupSet> get(const std::string& id) const;

    // Runs `change` on the record with that id under the configuration lock; false when none has the id.
    // `change` must not call back into the configuration or the store. Does not save.
    bool update(const std::string& id, const std::function<void(BackupSet& set)>& change);
    // Appends a record (it must have a text id); does not save.
    void add(const BackupSet& set);
    // Erases the record with that id; false when none has it. Does not save.
    bool remove(const std::string& id);
    // Publishes config.json (ClientConfig::save).
    void save();

    // SetRecords, for the scheduler: the active sets.
    std::vector<std::string> set_ids() const override { return active_ids(); }
    std::optional<BackupSet> set_copy(const std::string& id) const override { return get(id); }
    bool update_set(const std::string& id, const std::function<void(BackupSet& set)>& change) override {
        return update(id, change);
    }
    void save_sets() override { save(); }

private:
    ClientConfig& _config;
};

// The store's records as the scheduler of a caller with its own idea of which sets count (the desktop client:
// the signed-in account's sets) sees them; copies, changes and saves go to the store.
class SetSelection final : public SetRecords {
public:
    SetSelection(SetStore& store, std::function<std::vector<std::string>()> ids)
        : _store(store), _ids(std::move(ids)) {}

    std::vector<std::string> set_ids() const override { return _ids(); }
    std::optional<BackupSet> set_copy(const std::string& id) const override { return _store.get(id); }
    bool update_set(const std::string& id, const std::function<void(BackupSet& set)>& change) override {
        return _store.update(id, change);
    }
    void save_sets() override { _store.save(); }

private:
    SetStore& _store;
    std::function<std::vector<std::string>()> _ids;
};

}  // namespace halvane
