// The server's counters for operators: requests by route and status with their latency, and the work of
// retention and collection. Every update is a few relaxed atomic additions; the exposition in the Prometheus
// text format is built on demand by the admin listener.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::server {

// Upper bounds, in seconds, of the request latency histogram's buckets (the "+Inf" bucket follows them).
constexpr std::array<double, 13> LATENCY_BUCKETS_SECONDS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                            0.25,  0.5,    1,     2.5,  5,     10};

// Figures read when the metrics are asked for rather than counted as they change.
struct MetricGauges {
    std::int64_t stored_bytes = 0;  // the accounts' used bytes, summed
    std::int64_t accounts = 0;
    std::int64_t sessions_open = 0;     // upload sessions still uploading
    std::int64_t connections_open = 0;  // client connections on the public listener
    std::int64_t connections_busy = 0;  // requests being handled
    std::int64_t connections_refused = 0;
    std::int64_t connections_evicted = 0;
};

class ServerMetrics {
public:
    ServerMetrics() = default;
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    // One answered request. `route` is the route's pattern with its ids as "{id}", or "other" when no route
    // took the request; `elapsed` is empty when the request was refused before its head was read in full.
    void count_request(std::string_view method, std::string_view route, int status,
                       std::optional<std::chrono::nanoseconds> elapsed);
    // One retention pass over a backup set that removed `runs` runs (0 counts the pass alone).
    void count_prune(std::int64_t runs);
    // One collection pass that removed `chunks` stored chunks (0 counts the pass alone).
    void count_collection(std::int64_t chunks);

    // Every metric in the Prometheus text exposition format, version 0.0.4.
    std::string exposition(const MetricGauges& gauges) const;

private:
    static constexpr int LOWEST_STATUS = 100;
    static constexpr int STATUS_SLOTS = 500;  // 100 to 599

    struct RouteFigures {
        std::string method;
        std::string route;
        std::string key;  // method, a space, route
        std::array<std::atomic<std::uint64_t>, STATUS_SLOTS> by_status{};
        std::array<std::atomic<std::uint64_t>, LATENCY_BUCKETS_SECONDS.size() + 1> buckets{};
        std::atomic<std::uint64_t> timed{0};
        std::atomic<std::uint64_t> nanoseconds{0};
    };

    // Method and route pairs are few (the route table's patterns, "other", a handful of methods); each is
    // added once, under a mutex, to an open-addressed table that requests then read without any lock.
    static constexpr size_t ROUTE_SLOTS = 1024;

    RouteFigures& _figures(std::string_view method, std::string_view route);

    std::array<std::atomic<RouteFigures*>, ROUTE_SLOTS> _slots{};
    mutable std::mutex _adding;
    std::vector<std::unique_ptr<RouteFigures>> _owned;  // guarded by _adding
    RouteFigures _overflow;                             // when the table is full, which the labels never make it
    std::atomic<std::uint64_t> _prunes{0};
    std::atomic<std::uint64_t> _pruned_runs{0};
    std::atomic<std::uint64_t> _collections{0};
    std::atomic<std::uint64_t> _collected_chunks{0};
};

}  // namespace halvane::server
