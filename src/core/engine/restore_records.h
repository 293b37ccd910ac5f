// Cloud restores on record while they run, so that the temporary files of one that was killed do not stay in
// the user's folder. A restore takes a named mutex of its own and writes a record naming its folder into
// APP_DIR/"restores"; on every way out of the process that still runs, the record goes again. A record
// whose mutex no process holds is what a killed restore left: the next restore and the desktop client's
// start sweep its folder, removing only the ".halvane-*.part" files in it (never following a link), then
// the record. What the killed restore had finished stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace halvane {

namespace platform {
class NamedMutex;
}

inline constexpr const char* RESTORE_RECORDS_FOLDER = "restores";

class RestoreRecord {
public:
    // Never throws: a restore goes on without its record (it is only needed after a kill); the failure is logged.
    explicit RestoreRecord(const std::filesystem::path& destination);
    ~RestoreRecord();
    RestoreRecord(const RestoreRecord&) = delete;
    RestoreRecord& operator=(const RestoreRecord&) = delete;

private:
    std::unique_ptr<platform::NamedMutex> _held;
    std::filesystem::path _record;
};

// Sweeps the folders of the records that no running restore holds; returns the number of temporary files
// removed. Never throws: what cannot be removed is logged and its record kept for the next sweep.
std::size_t sweep_interrupted_restores();

}  // namespace halvane
