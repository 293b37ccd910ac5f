// Construction of the shared server state: the data folder's permissions and free space.
#include "server/service.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>

#include "util/errors.h"
#include "util/text.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

void make_private(const fs::path& path, fs::perms wanted) {
    std::error_code error;
    // Looks at the entry itself, not at a link's target.
    const auto status = fs::symlink_status(path, error);
    if (error) return;  // removed meanwhile
    // The mask includes the set-id and sticky bits, so a folder with 02700 is also reset to 0700.
    // Entries that already match are not written to.
    if ((status.permissions() & fs::perms::mask) == wanted) return;
    fs::permissions(path, wanted, error);
    if (error)
        throw std::runtime_error("The data folder must be readable by its owner only, but the permissions of " +
                                 path.string() + " could not be set to " +
                                 (wanted == fs::perms::owner_all ? "0700" : "0600") + ": " + error.message() + ".");
}

// The data folder holds the account database and, for sets without client-side encryption, plain file
// content: the folder and everything in it are its owner's only, whatever was there before.
const fs::path& prepared(const ServerSettings& settings) {
    const fs::path& data_dir = settings.data_dir;
    std::error_code error;
    fs::create_directories(data_dir, error);
    if (error)
        throw std::runtime_error("The data folder " + data_dir.string() + " could not be created: " + error.message() +
                                 ".");
    // The top folder is closed first, which shuts other users out of the whole tree while its
    // contents are still being worked through.
    make_private(data_dir, fs::perms::owner_all);
    for (auto it = fs::recursive_directory_iterator(data_dir, error); !error && it != fs::end(it);
         it.increment(error)) {
        // `fs::permissions` follows links, so without this a link in the data folder would have
        // the mode of its target changed, possibly outside the folder.
        if (it->is_symlink(error)) continue;
        make_private(it->path(),
                     it->is_directory(error) ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write));
    }
    if (settings.check_free_space) {
        // Runs after the folder was created, because `statvfs` needs an existing path; if the call
        // fails, the start goes on without the check. `f_bavail` counts blocks of `f_frsize` bytes
        // open to unprivileged users: 1000 blocks of 4096 are 4,096,000 bytes and refuse the
        // start, 1024 blocks are exactly the minimum and pass.
        struct statvfs disk {};
        if (::statvfs(data_dir.c_str(), &disk) == 0) {
            const auto free_bytes = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
            if (free_bytes < MIN_FREE_START_BYTES)
                throw std::runtime_error("The data disk of " + data_dir.string() + " has only " +
                                         group_thousands(free_bytes) + " bytes free; the server needs at least " +
                                         group_thousands(MIN_FREE_START_BYTES) +
                                         " to start. Free space on that disk (\"halvane-server gc --now\" "
                                         "removes chunks that no backup uses) and start it again.");
        }
    }
    return data_dir;
}

std::int64_t clock_offset_from_environment() {
    const char* text = std::getenv("HALVANE_SERVER_TEST_CLOCK_OFFSET");
    // Unset and empty both mean no offset; other text that is not a whole number stops the
    // construction of the service.
    if (!text || !*text) return 0;
    const auto seconds = parse_whole_number(text);
    if (!seconds) throw ValueError("HALVANE_SERVER_TEST_CLOCK_OFFSET must be a whole number of seconds.");
    return *seconds;
}

}  // namespace

// Members are built in their declared order, so `settings` must stay ahead of `db`: `prepared`
// reads the member, not the moved-from parameter, and has to create and close off the folder
// before the database file is opened in it.
Service::Service(ServerSettings settings_)
    : settings(std::move(settings_)),
      db(prepared(settings) / "halvane.db"),
      files(settings.data_dir),
      clock_offset_seconds(clock_offset_from_environment()) {}

// The offset is loaded on every call, so a change takes effect at the next reading of the clock,
// for `now` and `now_text` as well.
Instant Service::now_instant() const { return utc_now() + std::chrono::seconds(clock_offset_seconds.load()); }

std::int64_t Service::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_instant().time_since_epoch()).count();
}

}  // namespace halvane::server
