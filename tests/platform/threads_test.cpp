// Cleanups at a thread's end and the per-thread caches built on them: every ended thread's object is destroyed
// once, intact, after the thread's last use of it, and never for a thread that is still running.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

// Knows whether the memory it is destroyed from still holds what its thread wrote into it.
struct Tracked {
    static constexpr unsigned long long ALIVE = 0x5AFE5AFE5AFE5AFEull;
    static inline std::mutex mutex;
    static inline std::atomic<int> made{0};
    static inline std::multiset<int> destroyed;  // serial numbers
    static inline std::atomic<int> intact{0};

    unsigned long long marker = ALIVE;
    std::vector<int> owned = std::vector<int>(4096, 7);  // memory of its own, as the real caches hold
    int serial = made++;

    ~Tracked() {
        if (marker == ALIVE && owned.size() == 4096 && owned.back() == 7) ++intact;
        marker = 0;
        std::lock_guard lock(mutex);
        destroyed.insert(serial);
    }
};

TEST(ThreadCache, EachEndedThreadsObjectIsDestroyedOnceAndIntact) {
    // The counts are the whole program's: a repeated run (--gtest_repeat) starts them afresh.
    Tracked::made = 0;
    Tracked::intact = 0;
    Tracked::destroyed.clear();
    std::set<int> used;
    std::mutex used_mutex;
    int threads = 0;
    // Rounds of threads that start and end together, as a run's workers do; freed memory is reused between them.
    for (int round = 0; round < 40; ++round) {
        std::vector<std::thread> workers;
        for (int i = 0; i < 6; ++i, ++threads) {
            workers.emplace_back([&] {
                Tracked& mine = thread_cache<Tracked>();
                EXPECT_EQ(&thread_cache<Tracked>(), &mine);
                std::lock_guard lock(used_mutex);
                used.insert(mine.serial);
            });
        }
        for (auto& worker : workers) worker.join();
    }
    std::lock_guard lock(Tracked::mutex);
    EXPECT_EQ(Tracked::intact.load(), threads);
    EXPECT_EQ(Tracked::made.load(), threads);
    EXPECT_EQ(used.size(), static_cast<std::size_t>(threads));
    EXPECT_EQ(Tracked::destroyed, std::multiset<int>(used.begin(), used.end()));
}

TEST(ThreadCache, CleanupsRunWhenTheThreadEndsLatestFirst) {
    std::vector<int> order;
    std::mutex mutex;
    std::condition_variable changed;
    bool registered = false;
    bool finish = false;
    std::thread worker([&] {
        at_thread_exit([](void* list) { static_cast<std::vector<int>*>(list)->push_back(1); }, &order);
        at_thread_exit([](void* list) { static_cast<std::vector<int>*>(list)->push_back(2); }, &order);
        std::unique_lock lock(mutex);
        registered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return finish; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return registered; });
        // Registered, but the thread still runs: nothing has run yet.
        EXPECT_TRUE(order.empty());
        finish = true;
        changed.notify_all();
    }
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace halvane::platform
