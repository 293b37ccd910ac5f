/*
 * Formats each message as one line and writes it to standard error under a lock shared by all
 * levels.
 */
#include "util/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace halvane::log {
namespace {

// A function-local static is initialised on first use, thread-safely, so logging works even during
// static initialisation.
std::mutex& stream_lock() {
    static std::mutex lock;
    return lock;
}

void write(const char* level, std::string_view module, std::string_view message) {
    std::string line = std::string(level) + " " + std::string(module) + ": " + std::string(message) + "\n";
    std::lock_guard guard(stream_lock());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void info(std::string_view module, std::string_view message) { write("INFO", module, message); }
void warning(std::string_view module, std::string_view message) { write("WARNING", module, message); }
void error(std::string_view module, std::string_view message) { write("ERROR", module, message); }

}  // namespace halvane::log
