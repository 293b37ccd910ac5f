// The retention rule over a set's runs, and its application in the database.
#include "server/retention.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "server/catalog.h"
#include "util/log.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

// Far beyond any real setting, small enough that the cutoff arithmetic cannot overflow.
constexpr std::int64_t MAX_RETENTION_DAYS = 10'000'000;
// A run's read mark is renewed at most this often, so a restore costs one write a minute, not one per chunk.
constexpr std::int64_t HOLD_RENEW_SECONDS = 60;

RetentionPolicy bounded(RetentionPolicy policy) {
    // The floor of one day puts the cutoff at least 24 hours back, so a stored 0 or -5 cannot make
    // the age test remove a run that started a moment ago.
    policy.days = std::clamp<std::int64_t>(policy.days, 1, MAX_RETENTION_DAYS);
    policy.max_versions = std::max<std::int64_t>(policy.max_versions, 0);
    return policy;
}

// Renews the read mark of `session_id` when it is older than the renewal interval. `read_at` is the mark read.
void renew_hold(Service& service, const std::string& user_id, const std::string& session_id, std::int64_t read_at) {
    const std::int64_t now = service.now();
    // A mark of 1000 is left alone at 1059 and rewritten at 1060. A mark ahead of `now`, as after
    // the clock was set back, gives a negative difference; the second test sends it to the update
    // too, or the run would stay held for longer than the setting allows.
    if (now - read_at < HOLD_RENEW_SECONDS && read_at <= now) return;
    std::lock_guard guard(service.db.mutex());
    service.db.prepare("UPDATE sessions SET read_at = ? WHERE id = ? AND user_id = ?")
        .with(now, session_id, user_id)
        .run();
}

}  // namespace

std::vector<std::string> runs_beyond_retention(const std::vector<RetainedRun>& runs, RetentionPolicy policy,
                                               Instant now) {
    policy = bounded(policy);
    const Instant cutoff = now - std::chrono::days(policy.days);
    // Relies on the newest-first order: the first complete run found is the newest one. When none
    // is complete this is `end()`, which no position below equals, so every run is then judged by
    // age and count alone.
    const auto protected_run =
        std::find_if(runs.begin(), runs.end(), [](const RetainedRun& run) { return run.complete; });
    std::vector<std::string> removed;
    for (size_t position = 0; position < runs.size(); ++position) {
        const RetainedRun& run = runs[position];
        if (runs.begin() + static_cast<std::ptrdiff_t>(position) == protected_run) continue;
        const bool too_old = run.started < cutoff;
        // Positions count every run, the protected one included. With a limit of 2, none too old,
        // A and B partial, C and D complete: A and B stay at 0 and 1, C stays as the protected
        // run, and D at 3 goes, so three remain.
        const bool beyond_count =
            policy.max_versions > 0 && position >= static_cast<std::uint64_t>(policy.max_versions);
        if (too_old || beyond_count) removed.push_back(run.id);
    }
    return removed;
}

// Works in two phases: the runs are chosen and their rows deleted under the database mutex, then,
// with the mutex released, their folders are removed and the chunks collected.
int apply_retention(Service& service, const std::string& user_id, const std::string& set_id) {
    std::vector<std::string> removed;
    {
        std::lock_guard guard(service.db.mutex());
        // Deciding and removing in one write transaction: no commit of the set, and no reader's hold taken
        // in another process, can fall between the two.
        Transaction transaction(service.db);
        RetentionPolicy policy;
        {
            auto set = service.db.prepare(
                "SELECT retention_days, retention_max_versions FROM backup_sets "
                "WHERE id = ? AND user_id = ? AND status != 'deleted'");
            set.with(set_id, user_id);
            // An unknown set, another account's set or a deleted one ends here, before any row is
            // changed and without counting a pass.
            if (!set.step()) return 0;
            policy = {set.integer(0), set.integer(1)};
        }
        std::vector<RetainedRun> runs;
        std::vector<std::string> held;
        // A run is held when its mark is strictly later than this. With a hold of 3600 seconds at
        // 10000 the bound is 6400: a mark of 6401 holds the run, one of 6400 does not.
        const std::int64_t hold_since = service.now() - service.settings.restore_hold_seconds;
        {
            // The order is the one `runs_beyond_retention` requires; the id settles runs with
            // equal start times, so each pass gives them the same positions.
            auto query = service.db.prepare(
                "SELECT id, started_us, status, skipped_files, read_at FROM sessions "
                "WHERE backup_set_id = ? AND user_id = ? AND status IN ('complete', 'warning', 'partial') "
                "ORDER BY started_us DESC, id DESC");
            query.with(set_id, user_id);
            while (query.step()) {
                const std::string status = query.text(2);
                runs.push_back({query.text(0), Instant(std::chrono::microseconds(query.integer(1))),
                                status != "partial" && query.integer(3) == 0});
                if (query.integer(4) > hold_since) held.push_back(query.text(0));
            }
        }
        // Held runs go through the rule like the others and are skipped only afterwards, so they
        // keep their positions and a hold does not change which other runs go.
        for (const std::string& id : runs_beyond_retention(runs, policy, service.now_instant())) {
            if (std::find(held.begin(), held.end(), id) != held.end()) continue;
            delete_session_locked(service, user_id, id);
            removed.push_back(id);
        }
        transaction.commit();
    }
    service.metrics.count_prune(static_cast<std::int64_t>(removed.size()));
    if (removed.empty()) return 0;
    for (const std::string& id : removed) {
        // The rows are already committed as gone, so a folder that cannot be removed must not stop
        // the remaining folders or the collection.
        std::error_code ignored;
        fs::remove_all(service.files.session_folder(id), ignored);
    }
    log::info("server", "Retention removed " + std::to_string(removed.size()) +
                            (removed.size() == 1 ? " backup run" : " backup runs") + " of set " + set_id + ".");
    collect_garbage(service, user_id);
    return static_cast<int>(removed.size());
}

int apply_all_retention(Service& service) {
    std::vector<std::pair<std::string, std::string>> sets;
    {
        // The list is read in full and the reader closed before any set is processed, since
        // `apply_retention` takes the database mutex and writes. A set deleted in the meantime
        // adds 0.
        Reader reader(service.db);
        auto query = reader.prepare("SELECT user_id, id FROM backup_sets WHERE status != 'deleted' ORDER BY id");
        while (query.step()) sets.emplace_back(query.text(0), query.text(1));
    }
    int removed = 0;
    for (const auto& [user_id, set_id] : sets) removed += apply_retention(service, user_id, set_id);
    return removed;
}

void hold_run(Service& service, const std::string& user_id, const std::string& session_id) {
    std::optional<std::int64_t> read_at;
    {
        // The mark is looked up through a reader, so the database mutex is taken only when a
        // renewal is due. A run that is not this account's yields no row and nothing is written.
        Reader reader(service.db);
        auto query = reader.prepare("SELECT read_at FROM sessions WHERE id = ? AND user_id = ?");
        query.with(session_id, user_id);
        if (query.step()) read_at = query.integer(0);
    }
    if (read_at) renew_hold(service, user_id, session_id, *read_at);
}

void hold_run_of_file(Service& service, const std::string& user_id, const std::string& file_id) {
    std::optional<std::pair<std::string, std::int64_t>> run;
    {
        Reader reader(service.db);
        auto query = reader.prepare(
            "SELECT s.id, s.read_at FROM files f JOIN sessions s ON s.id = f.session_id "
            "WHERE f.id = ? AND f.user_id = ?");
        query.with(file_id, user_id);
        if (query.step()) run.emplace(query.text(0), query.integer(1));
    }
    if (run) renew_hold(service, user_id, run->first, run->second);
}

}  // namespace halvane::server
