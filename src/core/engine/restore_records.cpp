/*
 * Keeps a small JSON record on disk for the length of a restore and later cleans up after restores
 * that ended without removing theirs. The constructor takes a mutex named after a fresh id and
 * then publishes a record with the same id, holding the destination folder. The destructor deletes
 * that record. The sweep goes through the records, passes over those whose mutex already exists,
 * and deletes leftover part files below each remaining destination. The id in the record's file
 * name is the only link between a record and its mutex, so both sides must derive the mutex name
 * alike.
 */
#include "core/engine/restore_records.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "core/shell/config.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/ids.h"
#include "util/json_io.h"
#include "util/log.h"
#include "util/tempfiles.h"
#include "util/text.h"

namespace halvane {
namespace fs = std::filesystem;
namespace {

constexpr const char* PART_PREFIX = ".halvane-";
constexpr const char* PART_SUFFIX = ".part";
constexpr const char* RECORD_SUFFIX = ".json";

std::string mutex_name(const std::string& id) { return "Local\\HalvaneRestore." + id; }

fs::path records_folder() { return app_dir() / RESTORE_RECORDS_FOLDER; }

bool is_part_name(const std::string& name) {
    // The name must be longer than prefix and suffix together: those take 9 + 5 = 14 characters,
    // so ".halvane-.part" itself is refused and at least one character must stand between them.
    return name.size() > std::string(PART_PREFIX).size() + std::string(PART_SUFFIX).size() &&
           name.starts_with(PART_PREFIX) && name.ends_with(PART_SUFFIX);
}

// Removes the temporary files under `folder`; false when one could not be removed or the folder not walked.
bool sweep_folder(const fs::path& folder, std::size_t& removed) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return true;  // gone, or not a folder: nothing left
    bool clean = true;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::directory_entry& entry = *walk;
        std::error_code kind_error;
        if (!entry.is_regular_file(kind_error) || entry.is_symlink(kind_error)) continue;
        if (!is_part_name(utf8_text(entry.path().filename()))) continue;
        std::error_code gone;
        // A file that vanished in the meantime gives false with no error, so it is neither counted
        // nor treated as a failure.
        if (fs::remove(entry.path(), gone)) {
            ++removed;
        } else if (gone) {
            log::warning("restore", "Could not remove " + utf8_text(entry.path()) + ": " + gone.message());
            clean = false;
        }
    }
    if (error) {
        log::warning("restore", "Could not look through " + utf8_text(folder) + ": " + error.message());
        clean = false;
    }
    return clean;
}

}  // namespace

RestoreRecord::RestoreRecord(const fs::path& destination) {
    const std::string id = uuid4();
    try {
        // The mutex comes before the record, so a sweep can never find this record while its mutex
        // is still missing.
        _held = std::make_unique<platform::NamedMutex>(mutex_name(id));
        const fs::path folder = records_folder();
        fs::create_directories(folder);
        fs::path temporary;
        // The ".tmp" ending keeps a half-written record out of the sweep, which reads only names
        // ending in ".json".
        std::FILE* file = create_unique_file(folder, "record-", ".tmp", temporary);
        TempPathGuard guard(temporary);
        // The path is stored absolute because the sweep may run in a process with another current
        // folder.
        const std::string text = dump_line(ordered_json{{"destination", utf8_text(fs::absolute(destination))}});
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (written) platform::sync_file(file);
        // fclose stands first in the condition so that the file is closed even after a short
        // write.
        if (std::fclose(file) != 0 || !written) throw_errno(temporary);
        rename_over(temporary, folder / (id + RECORD_SUFFIX));
        // Set only once the rename has succeeded; while it is empty, the destructor has nothing to
        // delete.
        _record = folder / (id + RECORD_SUFFIX);
    } catch (const std::exception& failure) {
        log::warning("restore", std::string("Could not record the restore in progress: ") + failure.what());
    }
}

RestoreRecord::~RestoreRecord() {
    // The mutex member is released after this body, so the record goes while the mutex is still
    // held.
    if (_record.empty()) return;
    std::error_code error;
    fs::remove(_record, error);
}

std::size_t sweep_interrupted_restores() {
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator records(records_folder(), error);
    if (error) return 0;  // no record was ever written
    for (; !error && records != fs::directory_iterator(); records.increment(error)) {
        const fs::path record = records->path();
        const std::string name = utf8_text(record.filename());
        if (!name.ends_with(RECORD_SUFFIX)) continue;
        try {
            // Holding the record's mutex keeps a restore that still runs out of reach; it is held until the
            // sweep of this record ends.
            platform::NamedMutex held(mutex_name(name.substr(0, name.size() - std::string(RECORD_SUFFIX).size())));
            if (held.already_existed()) continue;
            const auto parsed = parse_json(read_text_file(record));
            const std::string destination = parsed ? text_member(*parsed, "destination") : std::string();
            // An incomplete sweep keeps the record for another try, while a record that yields no
            // destination is simply deleted.
            if (!destination.empty() && !sweep_folder(path_from_utf8(destination), removed)) continue;
            std::error_code gone;
            fs::remove(record, gone);
        } catch (const std::exception& failure) {
            log::warning("restore", "Could not sweep " + utf8_text(record) + ": " + failure.what());
        }
    }
    if (removed > 0)
        log::info("restore", "Removed " + std::to_string(removed) + " temporary file(s) of an interrupted restore.");
    return removed;
}

}  // namespace halvane
