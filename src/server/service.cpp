// Construction of the shared server state: the data folder's permissions and free space, and the sign-in
// throttle.
#include "server/service.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <thread>

#include "util/text.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

// Prepares the data folder, opens the state that all requests share and slows down repeated failed
// sign-ins. Constructing a Service runs prepared() before the database opens, so a folder that
// cannot be created or made private stops the start with an exception. SignInThrottle keeps
// failure counts per key and a count of running hashes, both under one mutex. wait_seconds and
// failed must be given times from the same clock, and each acquire_hash_slot needs one
// release_hash_slot.
constexpr std::int64_t FREE_FAILURES = 5;
constexpr std::int64_t LONGEST_WAIT_SECONDS = 900;
// After this long without a failure a key's count starts again; it also marks entries that may be
// dropped when the table is full.
constexpr std::int64_t FORGET_AFTER_SECONDS = 86400;
constexpr size_t MAX_THROTTLE_ENTRIES = 100000;

void make_private(const fs::path& path, fs::perms wanted) {
    std::error_code error;
    // Looks at the entry itself and does not follow a link.
    const auto status = fs::symlink_status(path, error);
    if (error) return;  // removed meanwhile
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
    // The top folder is closed first, so other users cannot enter it while the walk below handles
    // its contents.
    make_private(data_dir, fs::perms::owner_all);
    for (auto it = fs::recursive_directory_iterator(data_dir, error); !error && it != fs::end(it);
         it.increment(error)) {
        // A link may point outside the data folder, whose permissions are not ours to change.
        if (it->is_symlink(error)) continue;
        // Folders need the execute bit to be entered, files do not. A folder is changed before the
        // iterator descends into it, so its owner can read it by then.
        make_private(it->path(),
                     it->is_directory(error) ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write));
    }
    if (settings.check_free_space) {
        struct statvfs disk {};
        if (::statvfs(data_dir.c_str(), &disk) == 0) {
            // f_bavail counts the blocks open to unprivileged users, in units of f_frsize:
            // 1,000,000 blocks of 4,096 bytes are 4,096,000,000 bytes. Both are widened before the
            // product, which could overflow a narrower type.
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

}  // namespace

std::int64_t SignInThrottle::wait_seconds(const std::string& key, std::int64_t now) {
    std::lock_guard guard(_mutex);
    const auto found = _entries.find(key);
    if (found == _entries.end() || found->second.failures < FREE_FAILURES) return 0;
    // The fifth failure brings a wait of 1 second, and each further one doubles it: the eighth
    // gives 8, the fourteenth 512, and from the fifteenth on the cap of 900 holds. Limiting the
    // exponent to 20 keeps the shift valid for any count.
    const std::int64_t extra = std::min<std::int64_t>(found->second.failures - FREE_FAILURES, 20);
    const std::int64_t delay = std::min<std::int64_t>(std::int64_t{1} << extra, LONGEST_WAIT_SECONDS);
    // The wait runs from the last failure: with a delay of 8 set at 1000, a call at 1003 returns
    // 5, and one at 1008 or later returns 0.
    return std::max<std::int64_t>(0, found->second.last_failure + delay - now);
}

void SignInThrottle::failed(const std::string& key, std::int64_t now) {
    std::lock_guard guard(_mutex);
    if (_entries.size() >= MAX_THROTTLE_ENTRIES) {
        // Forget what is old; a flood of fresh keys cannot grow the table without bound either.
        std::erase_if(_entries,
                      [now](const auto& item) { return now - item.second.last_failure > FORGET_AFTER_SECONDS; });
        // When nothing was old enough, one entry makes room, so the insertion below cannot take
        // the table past its limit. It is the first in the container, not the oldest.
        if (_entries.size() >= MAX_THROTTLE_ENTRIES) _entries.erase(_entries.begin());
    }
    Entry& entry = _entries[key];
    // Must come before last_failure is overwritten; the increment then makes this failure number
    // 1.
    if (now - entry.last_failure > FORGET_AFTER_SECONDS) entry.failures = 0;
    ++entry.failures;
    entry.last_failure = now;
}

void SignInThrottle::succeeded(const std::string& key) {
    std::lock_guard guard(_mutex);
    _entries.erase(key);
}

void SignInThrottle::acquire_hash_slot() {
    // Half the hardware threads, but from 2 to 8: 12 threads give 6 slots, 32 give 8, and an
    // unknown count, reported as 0, gives 2.
    static const int slots = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
    std::unique_lock lock(_mutex);
    // Waiting releases the mutex, so the other methods keep working while a caller queues for a
    // slot.
    _slot_free.wait(lock, [this] { return _hashing < slots; });
    ++_hashing;
}

void SignInThrottle::release_hash_slot() {
    {
        // The block ends the lock before the notify, so the woken thread need not wait for the
        // mutex. One freed slot serves one waiter.
        std::lock_guard guard(_mutex);
        --_hashing;
    }
    _slot_free.notify_one();
}

// Members are initialised in the order of their declaration, so settings has to be declared before
// db and files, which read it. They use the member because the parameter has been moved from.
Service::Service(ServerSettings settings_)
    : settings(std::move(settings_)), db(prepared(settings) / "halvane.db"), files(settings.data_dir) {}

// The offset is loaded on each call, so a change shifts the time seen by the next caller.
Instant Service::now_instant() const { return utc_now() + std::chrono::seconds(clock_offset_seconds.load()); }

std::int64_t Service::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_instant().time_since_epoch()).count();
}

}  // namespace halvane::server
