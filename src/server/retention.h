// Retention of cloud runs: after a set's commit, and in the operator's collection, the set's restore points
// that its retention settings no longer keep are removed, by the same rule the client applies to the points of
// a local destination. Runs still uploading are never touched, the newest complete run always stays, and a run
// that a restore is reading is held until its reads end. All state lives in the database, so processes that
// share it agree on what is held and what goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/service.h"
#include "util/timestamps.h"

namespace halvane::server {

// A set's retention settings, bounded as the rule reads them.
struct RetentionPolicy {
    std::int64_t days = 30;         // below 1 counts as 1
    std::int64_t max_versions = 0;  // 0: no count limit; below 0 counts as 0
};

// What the rule needs of one restore point of a set.
struct RetainedRun {
    std::string id;
    Instant started;
    // Finished with every file backed up ("complete" or "warning", nothing skipped).
    bool complete = false;
};

// The ids of `runs` (newest first) that the policy no longer keeps at `now`: a run goes when it started
// before now minus the days, or when a count limit is set and its position is at or beyond it. The newest
// complete run stays in every case.
std::vector<std::string> runs_beyond_retention(const std::vector<RetainedRun>& runs, RetentionPolicy policy,
                                               Instant now);

// Applies the set's retention to its restore points and collects the chunks that only the removed runs used.
// Runs read within the hold are left for a later pass. Returns how many runs were removed.
int apply_retention(Service& service, const std::string& user_id, const std::string& set_id);

// apply_retention for every set that is not deleted, of every account (the operator's collection).
int apply_all_retention(Service& service);

// Marks the run as read now, so that retention holds it for ServerSettings::restore_hold_seconds; the mark is
// written at most once a minute per run. Call before a run's content is looked up.
void hold_run(Service& service, const std::string& user_id, const std::string& session_id);
// The same for the run holding the file.
void hold_run_of_file(Service& service, const std::string& user_id, const std::string& file_id);

}  // namespace halvane::server
