// Thread names on POSIX systems, shown by debuggers, top and /proc.
#include <pthread.h>

#include <string>

#include "platform/platform.h"

namespace halvane::platform {

void set_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes plus the terminator and refuses longer names outright; cut at a character
    // boundary so the kept part stays valid UTF-8.
    constexpr std::size_t LIMIT = 15;
    std::string kept = name.substr(0, name.find('\0'));
    if (kept.size() > LIMIT) {
        std::size_t end = LIMIT;
        while (end > 0 && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80) --end;
        kept.resize(end);
    }
    // A name is only a diagnostic aid; failing to set it changes nothing else.
    (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace halvane::platform
