// Thread names on POSIX systems, shown by debuggers, top and /proc, and cleanups at a thread's end.
#include <pthread.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The calling thread's cleanups, in the order they were registered.
using Cleanups = std::vector<std::pair<void (*)(void*), void*>>;

void run_cleanups(void* value) {
    std::unique_ptr<Cleanups> cleanups(static_cast<Cleanups*>(value));
    for (auto it = cleanups->rbegin(); it != cleanups->rend(); ++it) it->first(it->second);
}

pthread_key_t cleanup_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        if (::pthread_key_create(&made, run_cleanups) != 0) throw std::runtime_error("No thread key is left");
        return made;
    }();
    return key;
}

}  // namespace

void at_thread_exit(void (*destroy)(void*), void* object) {
    const pthread_key_t key = cleanup_key();
    auto* cleanups = static_cast<Cleanups*>(::pthread_getspecific(key));
    if (!cleanups) {
        auto made = std::make_unique<Cleanups>();
        if (::pthread_setspecific(key, made.get()) != 0) throw std::runtime_error("No thread key is left");
        cleanups = made.release();
    }
    cleanups->emplace_back(destroy, object);
}

}  // namespace halvane::platform
