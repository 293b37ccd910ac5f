#include "support/process_threads.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace halvane::testing {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr std::size_t SANITIZER_THREADS = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::size_t SANITIZER_THREADS = 1;
#else
constexpr std::size_t SANITIZER_THREADS = 0;
#endif
#else
constexpr std::size_t SANITIZER_THREADS = 0;
#endif

std::size_t count_tasks() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace

std::size_t threads_of_process() {
    static const bool first_thread_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)first_thread_started;
    return count_tasks();
}

std::size_t threads_when_idle() {
    (void)threads_of_process();
    return 1 + SANITIZER_THREADS;
}

std::size_t threads_settled_at(std::size_t expected) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::size_t count = threads_of_process();
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        count = threads_of_process();
    }
    return count;
}

}  // namespace halvane::testing
