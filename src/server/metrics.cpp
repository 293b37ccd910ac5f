// Counting and the text exposition.
#include "server/metrics.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace halvane::server {

namespace {

// Counts answered requests per method and route, along with retention and collector passes, and
// writes the totals as Prometheus text. count_request gets its entry from _figures, which adds one
// the first time a pair is seen, and then only bumps atomics. The mutex _adding is taken just to
// add an entry and to copy the list of entries in exposition, so counting on a known route takes
// no lock. Counters use relaxed order because each is a total of its own and publishes no other
// data; the slot pointers do publish an entry, so they use acquire and release.
constexpr auto RELAXED = std::memory_order_relaxed;

// Label values are pattern text and method names, but a quote or backslash must never break the format.
std::string escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        // A raw line feed would end the sample line early, so it becomes a backslash and the
        // letter n.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// %g drops trailing zeros, so 0.250 is written as 0.25; it keeps six significant digits, which
// always fit in the 32 bytes.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The HELP and TYPE lines of one metric; they go out before the samples of the same name.
void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const char* name, std::int64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

// Finds the entry of a method and route by linear probing from the key's hash, or adds it in the
// first empty slot. Entries are never removed or moved to another slot, so an empty slot proves
// that the key is not further along, and a returned reference stays good after the lock is gone.
ServerMetrics::RouteFigures& ServerMetrics::_figures(std::string_view method, std::string_view route) {
    std::string key;
    key.reserve(method.size() + 1 + route.size());
    key.append(method).append(" ").append(route);
    const size_t start = std::hash<std::string>{}(key) % ROUTE_SLOTS;
    for (size_t probe = 0; probe < ROUTE_SLOTS; ++probe) {
        // The probe wraps round: from the last slot the next one tried is slot 0.
        std::atomic<RouteFigures*>& slot = _slots[(start + probe) % ROUTE_SLOTS];
        // Acquire pairs with the release store below: whoever sees the pointer also sees the
        // finished method, route and key.
        RouteFigures* figures = slot.load(std::memory_order_acquire);
        if (!figures) {
            std::lock_guard guard(_adding);
            // Another thread may have filled the slot between the first load and the lock, so it
            // is read again. If it is taken now, the key comparison below decides between using
            // that entry and probing on.
            figures = slot.load(std::memory_order_acquire);
            if (!figures) {
                auto added = std::make_unique<RouteFigures>();
                added->method = method;
                added->route = route;
                added->key = key;
                figures = added.get();
                // The vector holds pointers, so its growth leaves the entries where they are.
                _owned.push_back(std::move(added));
                slot.store(figures, std::memory_order_release);
                return *figures;
            }
        }
        if (figures->key == key) return *figures;
    }
    // Every slot holds another key: further pairs share one entry, which keeps the table at
    // ROUTE_SLOTS entries.
    return _overflow;
}

void ServerMetrics::count_request(std::string_view method, std::string_view route, int status,
                                  std::optional<std::chrono::nanoseconds> elapsed) {
    RouteFigures& figures = _figures(method, route);
    // A status outside the table is counted in the nearest end slot, so the index is always in
    // range.
    const int slot = std::clamp(status, LOWEST_STATUS, LOWEST_STATUS + STATUS_SLOTS - 1) - LOWEST_STATUS;
    figures.by_status[static_cast<size_t>(slot)].fetch_add(1, RELAXED);
    // A request without a start time counts by status but stays out of the histogram, whose count
    // can therefore be lower than the request total.
    if (!elapsed) return;
    const double seconds = std::chrono::duration<double>(*elapsed).count();
    // lower_bound gives the first bound not below the time, so a time equal to a bound falls in
    // that bound's bucket, as the "le" label demands. A time above every bound gives the index one
    // past the bounds, which is the "+Inf" bucket.
    const auto bucket =
        static_cast<size_t>(std::lower_bound(LATENCY_BUCKETS_SECONDS.begin(), LATENCY_BUCKETS_SECONDS.end(), seconds) -
                            LATENCY_BUCKETS_SECONDS.begin());
    figures.buckets[bucket].fetch_add(1, RELAXED);
    figures.timed.fetch_add(1, RELAXED);
    // A negative value is raised to 0 first, since the unsigned cast would turn -1 into
    // 18446744073709551615.
    figures.nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed->count(), 0)), RELAXED);
}

// A pass that removed nothing still counts as a pass.
void ServerMetrics::count_prune(std::int64_t runs) {
    _prunes.fetch_add(1, RELAXED);
    _pruned_runs.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(runs, 0)), RELAXED);
}

void ServerMetrics::count_collection(std::int64_t chunks) {
    _collections.fetch_add(1, RELAXED);
    _collected_chunks.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(chunks, 0)), RELAXED);
}

std::string ServerMetrics::exposition(const MetricGauges& gauges) const {
    std::string out;
    std::vector<const RouteFigures*> routes;
    {
        // The lock covers only the copying of pointers; the text is built without it, so a slow
        // exposition does not hold up a new route.
        std::lock_guard guard(_adding);
        for (const auto& figures : _owned) routes.push_back(figures.get());
    }
    // Sorted by key, so the order does not depend on which route was asked for first.
    std::sort(routes.begin(), routes.end(), [](const auto* a, const auto* b) { return a->key < b->key; });

    header(out, "halvane_http_requests_total", "counter",
           "Requests answered on the public listener, by method, route and status.");
    for (const RouteFigures* figures : routes) {
        const std::string labels =
            "method=\"" + escaped(figures->method) + "\",route=\"" + escaped(figures->route) + "\"";
        for (size_t slot = 0; slot < figures->by_status.size(); ++slot) {
            const std::uint64_t count = figures->by_status[slot].load(RELAXED);
            // Only statuses that have occurred get a line, not every slot of every route.
            if (count == 0) continue;
            out += "halvane_http_requests_total{" + labels + ",status=\"" +
                   std::to_string(static_cast<int>(slot) + LOWEST_STATUS) + "\"} " + std::to_string(count) + "\n";
        }
    }

    header(out, "halvane_http_request_duration_seconds", "histogram",
           "Seconds from a request's head having been read to its answer having been written, by method and "
           "route.");
    for (const RouteFigures* figures : routes) {
        const std::uint64_t timed = figures->timed.load(RELAXED);
        if (timed == 0) continue;
        const std::string labels =
            "method=\"" + escaped(figures->method) + "\",route=\"" + escaped(figures->route) + "\"";
        // Buckets are read one by one while requests go on; the running total keeps them cumulative, and the
        // count is the last bucket's, so the series stays consistent within itself.
        std::uint64_t cumulative = 0;
        // Each bucket stores only its own hits, while the format wants running totals: hits of 3,
        // 2 and 1 are written as 3, 5 and 6, and the count is 6.
        for (size_t bucket = 0; bucket < figures->buckets.size(); ++bucket) {
            cumulative += figures->buckets[bucket].load(RELAXED);
            const std::string bound = bucket < LATENCY_BUCKETS_SECONDS.size()
                                          ? seconds_text(LATENCY_BUCKETS_SECONDS[bucket])
                                          : std::string("+Inf");
            out += "halvane_http_request_duration_seconds_bucket{" + labels + ",le=\"" + bound + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        // Kept in whole nanoseconds, so that adding is a single integer operation, and turned into
        // seconds only here.
        out += "halvane_http_request_duration_seconds_sum{" + labels + "} " +
               seconds_text(static_cast<double>(figures->nanoseconds.load(RELAXED)) / 1e9) + "\n";
        out += "halvane_http_request_duration_seconds_count{" + labels + "} " + std::to_string(cumulative) + "\n";
    }

    header(out, "halvane_stored_bytes", "gauge", "Bytes of stored chunks, summed over the accounts that hold them.");
    sample(out, "halvane_stored_bytes", gauges.stored_bytes);
    header(out, "halvane_accounts", "gauge", "Accounts on the server.");
    sample(out, "halvane_accounts", gauges.accounts);
    header(out, "halvane_upload_sessions_open", "gauge", "Upload sessions still uploading.");
    sample(out, "halvane_upload_sessions_open", gauges.sessions_open);
    header(out, "halvane_connections_open", "gauge", "Client connections open on the public listener.");
    sample(out, "halvane_connections_open", gauges.connections_open);
    header(out, "halvane_requests_in_progress", "gauge", "Requests being handled on the public listener.");
    sample(out, "halvane_requests_in_progress", gauges.connections_busy);
    // This total and the evicted one are counted elsewhere and arrive in the gauges, yet they only
    // grow, hence the type counter.
    header(out, "halvane_connections_refused_total", "counter",
           "Connections turned away with 503 because the server was full.");
    sample(out, "halvane_connections_refused_total", gauges.connections_refused);
    header(out, "halvane_connections_evicted_total", "counter",
           "Waiting connections closed to make room for new ones.");
    sample(out, "halvane_connections_evicted_total", gauges.connections_evicted);

    // From here on the totals are this object's own, raised by count_prune and count_collection.
    header(out, "halvane_prunes_total", "counter", "Retention passes over a backup set.");
    sample(out, "halvane_prunes_total", static_cast<std::int64_t>(_prunes.load(RELAXED)));
    header(out, "halvane_pruned_runs_total", "counter", "Backup runs removed by retention.");
    sample(out, "halvane_pruned_runs_total", static_cast<std::int64_t>(_pruned_runs.load(RELAXED)));
    header(out, "halvane_collections_total", "counter", "Passes of the collector of unreferenced chunks.");
    sample(out, "halvane_collections_total", static_cast<std::int64_t>(_collections.load(RELAXED)));
    header(out, "halvane_collected_chunks_total", "counter", "Stored chunks removed by the collector.");
    sample(out, "halvane_collected_chunks_total", static_cast<std::int64_t>(_collected_chunks.load(RELAXED)));
    return out;
}

}  // namespace halvane::server
