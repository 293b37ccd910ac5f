// SingleInstance: the per-session lock that keeps one copy of the client (and so one scheduler) running, and
// the show request by which a second launch brings the running copy's window forward.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace halvane {

// The instance mutex name; the show-request event is this name + ".Show".
inline constexpr const char* MUTEX_NAME = platform::INSTANCE_NAME;

class SingleInstance {
public:
    // Opens nothing: both handles absent, not primary.
    explicit SingleInstance(std::string name = MUTEX_NAME);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Opens the show-request event, then the mutex; this process is primary when no other copy held the mutex.
    // A copy that is not primary signals the show request when `reveal` is true. Throws OsError when an object
    // cannot be opened or the request cannot be sent (both handles are then closed).
    bool acquire(bool reveal = true);
    // True at most once per request: when primary and a second launch asked for the window since the last
    // call. Never blocks.
    bool consume_show_request();
    // Closes the mutex, then the event; not primary afterwards. Safe to call repeatedly.
    void close();

    std::string name;
    std::unique_ptr<platform::NamedMutex> mutex;
    std::unique_ptr<platform::NamedEvent> event;
    bool primary = false;
};

}  // namespace halvane
