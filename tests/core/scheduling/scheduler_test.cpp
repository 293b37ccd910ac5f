// The background scheduler: reservations and their rollback, outcome bookkeeping and back-off, stale
// callbacks, interrupted runs (also of a real process killed during its run), and the thread itself.
#include "core/scheduling/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/operations.h"
#include "core/scheduling/schedules.h"
#include "core/shell/config.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/ids.h"

// Drives BackupScheduler over records held by the test and checks the stored fields, the sets
// offered to the runner and the number of saves. A tick or begin_manual reserves a run by writing
// a running retry_state; record_outcome closes it with the next state, such as complete, waiting
// or blocked. Most tests call tick themselves with fixed local times, so nothing depends on the
// clock. The SchedulerThread tests start the real loop and wait for its calls. KilledDuringARun
// spawns a separate program, kills it during its run and lets a new scheduler take over what was
// saved.
extern char** environ;

namespace halvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Due at 02:00 local time on all seven days. In Berlin on 2026-03-02 that is 01:00 UTC, so a tick
// at 03:00 finds the slot due and one at 01:00 does not.
constexpr const char* EVERY_DAY = "days:mon,tue,wed,thu,fri,sat,sun:02:00";
// Listed in the order in which they are stored. ordered_json keeps that order and keys_of returns
// it, so a comparison also fails when the keys are merely rearranged.
const std::vector<std::string> RESERVED_KEYS = {"version", "status",     "run_id",         "attempts",
                                                "origin",  "started_at", "next_attempt_at"};
const std::vector<std::string> OUTCOME_KEYS = {"version",         "status",     "run_id",
                                               "attempts",        "origin",     "started_at",
                                               "next_attempt_at", "last_error", "last_outcome_at"};

// 2026-03-02 is a Monday; Berlin is then one hour ahead of UTC.
LocalTime wall(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    // The result carries no zone; the zone set by the test decides what it means in UTC. For
    // example, wall(2026, 3, 2, 3, 0) is 02:00 UTC in Berlin.
    return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Has no retry_state and no last_ fields, like a set that has never run, so the tests can check
// which of them a step adds.
ordered_json backup_set(const std::string& id, const std::string& schedule = EVERY_DAY) {
    return {{"id", id}, {"name", "Set " + id}, {"schedule", schedule}, {"destination", "local"}};
}

// The set with `changes` (an object, or null for none) merged in.
ordered_json with(ordered_json set, const ordered_json& changes) {
    // A case that writes {} for its changes holds null, not an empty object, and update would
    // throw on null. Keys that exist are overwritten in place and new ones go to the end.
    if (changes.is_object()) set.update(changes);
    return set;
}

std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The scheduler takes this error for a passing one: it leads to waiting while retries are left, to
// exhausted when they are used up and to disabled when retries are off. A plain std::runtime_error
// leads to blocked instead.
std::exception_ptr connection_lost() {
    return std::make_exception_ptr(ApiError("The connection to the server was lost.", std::nullopt, true));
}

// Seconds from `at` to the state's `next_attempt_at`.
double delay_after(const ordered_json& state, LocalTime at) {
    const auto next = parse_time(state["next_attempt_at"]);
    // NaN equals nothing, so a missing or unreadable time fails the comparison with the expected
    // delay.
    if (!next) return std::nan("");
    return duration<double>(*next - local_to_utc(at)).count();
}

// The id the scheduler knows a record by: its "id", or its place in memory for a record without one.
std::string id_of(const ordered_json& set) {
    if (set.is_object() && set.contains("id") && set["id"].is_string()) return set["id"].get<std::string>();
    // Holds only while the record stays at its address, and only for the stored record itself: a
    // copy would get a different id.
    return "@" + std::to_string(reinterpret_cast<std::uintptr_t>(&set));
}

// Records held by the test and handed to the scheduler by id, with one lock as the set store has; `persist`
// stands for the save.
class TestRecords final : public SetRecords {
public:
    TestRecords(std::function<std::vector<ordered_json*>()> list, std::function<void()> persist)
        : _list(std::move(list)), _persist(std::move(persist)) {}

    std::vector<std::string> set_ids() const override {
        std::lock_guard guard(_mutex);
        // The list is asked for again on each call, so sets that a test adds or clears between two
        // ticks are seen without telling the scheduler.
        std::vector<std::string> ids;
        for (const ordered_json* set : _list()) ids.push_back(id_of(*set));
        return ids;
    }
    std::optional<BackupSet> set_copy(const std::string& id) const override {
        std::lock_guard guard(_mutex);
        if (ordered_json* set = _find(id)) return BackupSet(*set);
        return std::nullopt;
    }
    bool update_set(const std::string& id, const std::function<void(BackupSet&)>& change) override {
        // The change runs with this lock held, and std::mutex is not recursive, so a change must
        // not call back into these records.
        std::lock_guard guard(_mutex);
        ordered_json* set = _find(id);
        if (!set) return false;
        // The change works on a typed copy and the record is replaced once it has returned. If it
        // throws, the record keeps its old content. The assignment also leaves the record at its
        // address, which the pointers and references to it rely on.
        BackupSet typed(*set);
        change(typed);
        *set = typed.to_json();
        return true;
    }
    // Runs without the lock, and whatever the callback throws goes on to the scheduler; that is
    // how the tests make a save fail.
    void save_sets() override { _persist(); }
    // A consistent copy of a record while the scheduler's thread may be changing it.
    ordered_json copy(const ordered_json& set) const {
        std::lock_guard guard(_mutex);
        return set;
    }

private:
    // The caller must hold the mutex, because the returned pointer leads straight to the test's
    // record. Returns null when no record has the id, and the first one when several do.
    ordered_json* _find(const std::string& id) const {
        for (ordered_json* set : _list())
            if (id_of(*set) == id) return set;
        return nullptr;
    }

    std::function<std::vector<ordered_json*>()> _list;
    std::function<void()> _persist;
    // Mutable because the const readers have to lock it too.
    mutable std::mutex _mutex;
};

// A scheduler over sets held by the test: the runner records which set it was offered, the persist function
// counts saves and can be made to fail, the jitter is fixed.
class SchedulerTest : public ::testing::Test {
protected:
    // Comes first so that Berlin time is in force before the scheduler is built and until after it
    // is destroyed.
    testing::TimeZone zone{"Europe/Berlin"};
    std::deque<ordered_json> sets;  // a deque keeps the records in place as sets are added
    std::vector<std::string> offered;
    // Gets the stored record and not a copy, so a test can look at the reserved state while the
    // runner is deciding. The tests replace it to decline or to throw.
    std::function<bool(ordered_json&)> accept = [](ordered_json&) { return true; };
    int persists = 0;
    bool fail_persist = false;
    // Read anew each time the scheduler asks, so a test can change it between cases. 0 adds
    // nothing to a delay and 1 adds a fifth of it, for example 300 s becoming 360 s.
    double jitter = 0.0;
    TestRecords records{[this] {
                            std::vector<ordered_json*> live;
                            for (auto& set : sets) live.push_back(&set);
                            return live;
                        },
                        [this] {
                            // Throws before the count goes up, so persists holds only the saves
                            // that succeeded.
                            if (fail_persist) throw OsError::from_errno(ENOSPC, "/appdata/Halvane/config.json");
                            ++persists;
                        }};
    BackupScheduler scheduler{records,
                              [this](const std::string& id) {
                                  for (auto& set : sets)
                                      if (id_of(set) == id) {
                                          // Noted before accept is asked, so an offer that is
                                          // declined or ends in an exception is in the list as
                                          // well.
                                          offered.push_back(set.value("id", ""));
                                          return accept(set);
                                      }
                                  return false;
                              },
                              DEFAULT_SCHEDULER_INTERVAL, [this] { return jitter; }};

    // The reference stays good while more sets are added at the end, but not after sets.clear(),
    // so each case takes a new one.
    ordered_json& add(ordered_json set) { return sets.emplace_back(std::move(set)); }
    ordered_json& state(ordered_json& set) { return set["retry_state"]; }
};

// ---- Reservation ---------------------------------------------------------------------------------------

TEST_F(SchedulerTest, ReservationWritesTheRunningStateAndConsumesTheDueSlot) {
    ordered_json& set = add(backup_set("a"));
    // An hour after the slot. The times checked below are this tick's time in UTC, 02:00, whereas
    // the period is the local date of the slot that was used.
    scheduler.tick(wall(2026, 3, 2, 3, 0));

    ASSERT_EQ(offered, std::vector<std::string>{"a"});
    // A copy and not a reference, so that the state after the second tick can be compared with it.
    const ordered_json reserved = set["retry_state"];
    EXPECT_EQ(keys_of(reserved), RESERVED_KEYS);
    EXPECT_EQ(reserved["version"], 1);
    EXPECT_EQ(reserved["status"], "running");
    EXPECT_TRUE(is_canonical_uuid(reserved["run_id"].get<std::string>()));
    EXPECT_EQ(reserved["attempts"], 0);
    EXPECT_EQ(reserved["origin"], "scheduled");
    EXPECT_EQ(reserved["started_at"], "2026-03-02T02:00:00+00:00");
    EXPECT_TRUE(reserved["next_attempt_at"].is_null());
    EXPECT_EQ(set["last_attempt_at"], "2026-03-02T02:00:00+00:00");
    EXPECT_EQ(set["last_schedule_period"], "2026-03-02");
    EXPECT_EQ(scheduler.active_runs(), std::set<std::string>{reserved["run_id"].get<std::string>()});
    // The running state, the attempt time and the used period go out in one save, so the stored
    // file cannot hold one without the others.
    EXPECT_EQ(persists, 1);
    EXPECT_FALSE(set.contains("last_success_at"));  // a dispatch is never a success

    // The run is this process's own: the next tick neither recovers nor restarts it.
    scheduler.tick(wall(2026, 3, 2, 3, 1));
    EXPECT_EQ(offered.size(), 1u);
    EXPECT_EQ(set["retry_state"], reserved);
}

// The records are compared as dumped text, in which the order of keys counts. Undoing a
// reservation therefore has to remove the keys it added and give the changed ones their old values
// and places.
TEST_F(SchedulerTest, DeclinedRunLeavesTheSetExactlyAsBeforeAndIsOfferedAgain) {
    ordered_json earlier = backup_set("b");
    earlier["last_schedule_period"] = "2026-03-01";
    earlier["last_attempt_at"] = "2026-03-01T01:00:00+00:00";
    earlier["retry_state"] = {{"version", 1},
                              {"status", "complete"},
                              {"run_id", uuid4()},
                              {"attempts", 0},
                              {"origin", "manual"},
                              {"started_at", "2026-03-01T01:00:00+00:00"},
                              {"next_attempt_at", nullptr},
                              {"last_error", ""},
                              {"last_outcome_at", "2026-03-01T01:20:00+00:00"}};
    earlier["last_outcome"] = "complete";
    // The retry was due at 01:50 UTC, ten minutes before the tick at 03:00 Berlin time. The day's
    // slot is already marked as used, so the offer can only come from the retry.
    ordered_json retry = backup_set("c");
    retry["last_schedule_period"] = "2026-03-02";
    retry["retry_state"] = {{"version", 1},
                            {"status", "waiting"},
                            {"run_id", uuid4()},
                            {"attempts", 1},
                            {"origin", "scheduled"},
                            {"started_at", "2026-03-02T01:00:00+00:00"},
                            {"next_attempt_at", "2026-03-02T01:50:00+00:00"},
                            {"last_error", "Network down."},
                            {"last_outcome_at", "2026-03-02T01:40:00+00:00"}};

    for (const auto& [name, record] : {std::pair{"never run", backup_set("a")}, std::pair{"earlier state", earlier},
                                       std::pair{"due retry", retry}}) {
        SCOPED_TRACE(name);
        sets.clear();
        offered.clear();
        ordered_json& set = add(record);
        accept = [](ordered_json& offered_set) {
            EXPECT_EQ(offered_set["retry_state"]["status"], "running");  // reserved while the runner decides
            return false;
        };
        const std::string before = dump_indented(set);
        scheduler.tick(wall(2026, 3, 2, 3, 0));
        EXPECT_EQ(dump_indented(set), before);
        // The second offer shows that the first refusal used nothing up: the slot or the due retry
        // is available again half a minute later.
        scheduler.tick(wall(2026, 3, 2, 3, 0, 30));
        EXPECT_EQ(dump_indented(set), before);
        EXPECT_EQ(offered.size(), 2u);
        EXPECT_TRUE(scheduler.active_runs().empty());
    }
}

// The save comes after the reservation is written to the record and before the runner is asked.
// When it fails, the record must be put back, the run id dropped and the error passed to the
// caller, and no set may have been offered. begin_manual has to keep the same rule as tick.
TEST_F(SchedulerTest, ReservationThatCannotBeSavedIsUndoneAndRaises) {
    ordered_json earlier = backup_set("b");
    earlier["last_attempt_at"] = "2026-03-01T01:00:00+00:00";
    earlier["retry_state"] = {{"version", 1}, {"status", "blocked"}, {"attempts", 0}};
    for (const auto& record : {backup_set("a"), earlier}) {
        sets.clear();
        ordered_json& set = add(record);
        const std::string before = dump_indented(set);
        fail_persist = true;
        EXPECT_THROW(scheduler.tick(wall(2026, 3, 2, 3, 0)), OsError);
        EXPECT_EQ(dump_indented(set), before);
        EXPECT_THROW(scheduler.begin_manual(id_of(set), wall(2026, 3, 2, 3, 0)), OsError);
        EXPECT_EQ(dump_indented(set), before);
        EXPECT_TRUE(offered.empty());
        EXPECT_TRUE(scheduler.active_runs().empty());
    }
}

// ---- Back-off -------------------------------------------------------------------------------------------

TEST_F(SchedulerTest, RetryableFailuresBackOffUntilTheRetriesAreExhausted) {
    struct Case {
        const char* name;
        ordered_json policy;
        double jitter;
        std::vector<double> delays;  // seconds before each retry; one more failure exhausts the chain
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The default base of five minutes doubles with each failure: 300, 600, 1200 seconds. Jitter
    // is clamped to 0 to 1 and adds up to a fifth, so 0.5 makes 300 into 330. The cap is applied
    // last: a base of 100 minutes with full jitter is 6000 * 1.2 = 7200 seconds, exactly the
    // 120-minute cap, and the next step of 200 minutes is cut to it.
    const std::vector<Case> cases = {
        {"default policy", ordered_json::object(), 0.0, {300, 600, 1200}},
        {"full jitter", ordered_json::object(), 1.0, {360, 720, 1440}},
        {"half jitter", ordered_json::object(), 0.5, {330, 660, 1320}},
        {"NaN jitter counts as none", ordered_json::object(), nan, {300, 600, 1200}},
        {"jitter above one is clamped", ordered_json::object(), 7.0, {360, 720, 1440}},
        {"negative jitter is clamped", ordered_json::object(), -2.0, {300, 600, 1200}},
        {"capped", {{"retry_base_minutes", 100}, {"retry_cap_minutes", 120}}, 0.0, {6000, 7200, 7200}},
        {"jitter applied before the cap",
         {{"retry_base_minutes", 100}, {"retry_cap_minutes", 120}},
         1.0,
         {7200, 7200, 7200}},
        {"no retries", {{"retry_max_attempts", 0}}, 0.0, {}},
        {"one retry", {{"retry_max_attempts", 1}}, 0.0, {300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sets.clear();
        offered.clear();
        jitter = c.jitter;
        ordered_json record = with(backup_set("a"), c.policy);
        ordered_json& set = add(record);

        LocalTime at = wall(2026, 3, 2, 2, 0);
        scheduler.tick(at);
        // Goes one failure beyond the listed delays. With three delays, failures 0 to 2 lead to
        // waiting and failure 3 to exhausted; with an empty list the first failure already ends
        // the chain.
        for (size_t failure = 0;; ++failure) {
            ASSERT_EQ(offered.size(), failure + 1);
            const std::string run_id = set["retry_state"]["run_id"];
            EXPECT_EQ(set["retry_state"]["attempts"], failure);
            // Each run fails a minute after it started. The delay is counted from this moment and
            // not from the start of the run.
            at += 1min;
            const ordered_json result =
                scheduler.record_outcome(id_of(set), std::nullopt, connection_lost(), at, run_id);
            EXPECT_EQ(result, set["retry_state"]);
            EXPECT_EQ(keys_of(result), OUTCOME_KEYS);
            EXPECT_EQ(result["last_error"], "The connection to the server was lost.");
            if (failure == c.delays.size()) {
                EXPECT_EQ(result["status"], "exhausted");
                EXPECT_TRUE(result["next_attempt_at"].is_null());
                EXPECT_EQ(protection_status(set, at).label, "Retries exhausted · review History");
                scheduler.tick(at + 1h);  // the slot is used up and nothing is queued
                EXPECT_EQ(offered.size(), failure + 1);
                break;
            }
            EXPECT_EQ(result["status"], "waiting");
            const double delay = delay_after(result, at);
            EXPECT_DOUBLE_EQ(delay, c.delays[failure]);
            // Turns the delay into whole microseconds to get the exact due time. One second
            // earlier nothing may start, while at the due time itself the retry must.
            const LocalTime due = at + microseconds(std::llround(delay * 1e6));
            scheduler.tick(due - 1s);
            EXPECT_EQ(offered.size(), failure + 1);
            at = due;
            scheduler.tick(at);
            // A retry carries the origin of the run that began the chain, and the period stays
            // that of the slot which started it.
            EXPECT_EQ(set["retry_state"]["origin"], "scheduled");
            EXPECT_EQ(set["last_schedule_period"], "2026-03-02");
        }
    }
}

// ---- Outcomes -------------------------------------------------------------------------------------------

TEST_F(SchedulerTest, OutcomesAreClassifiedIntoTheNextStepOfTheChain) {
    struct Case {
        const char* name;
        ordered_json policy;
        std::optional<ordered_json> result;
        std::exception_ptr error;
        const char* status;
        const char* outcome;
        std::string detail;
    };
    std::string long_text;
    // The letter takes two bytes in UTF-8, so the text has 3000 bytes. The expected detail is its
    // first 2000 bytes, which are 1000 whole letters, so the cut does not fall inside one.
    for (int i = 0; i < 1500; ++i) long_text += "é";
    // Two answers are kept apart: status is the next step of the chain and outcome is how the run
    // ended. They can differ. A warning with no skipped files closes the chain as complete, while
    // a record that says complete but skipped a file is blocked. A partial run waits for a retry
    // when all its skipped files are retryable.
    const std::vector<Case> cases = {
        {"complete",
         {},
         ordered_json{{"status", "complete"}, {"skipped_files", 0}},
         nullptr,
         "complete",
         "complete",
         ""},
        {"record without status", {}, ordered_json::object(), nullptr, "complete", "complete", ""},
        {"warning without skipped files",
         {},
         ordered_json{{"status", "warning"},
                      {"warnings", ordered_json::array({"File a was locked.", "File b was locked."})}},
         nullptr,
         "complete",
         "warning",
         "File a was locked.\nFile b was locked."},
        {"complete with a skipped file",
         {},
         ordered_json{{"status", "complete"}, {"skipped_files", 1}},
         nullptr,
         "blocked",
         "complete",
         ""},
        {"partial with retryable skips",
         {},
         ordered_json{{"status", "partial"},
                      {"skipped_files", 2},
                      {"retryable_skipped_files", 2},
                      {"error_message", "2 files could not be read."}},
         nullptr,
         "waiting",
         "partial",
         "2 files could not be read."},
        {"failed for good",
         {},
         ordered_json{{"status", "failed"}, {"error_message", "Access denied to the target."}},
         nullptr,
         "blocked",
         "failed",
         "Access denied to the target."},
        {"no report", {}, std::nullopt, nullptr, "blocked", "failed", NO_REPORT_MESSAGE},
        {"cancelled",
         {},
         std::nullopt,
         std::make_exception_ptr(BackupCancelled(CANCELLED_MESSAGE)),
         "cancelled",
         "cancelled",
         CANCELLED_MESSAGE},
        {"cancelled with retries off",
         {{"retry_enabled", false}},
         std::nullopt,
         std::make_exception_ptr(BackupCancelled(CANCELLED_MESSAGE)),
         "cancelled",
         "cancelled",
         CANCELLED_MESSAGE},
        {"non-retryable error",
         {},
         std::nullopt,
         std::make_exception_ptr(ValueError("Choose a source folder for this backup set.")),
         "blocked",
         "failed",
         "Choose a source folder for this backup set."},
        {"retryable error",
         {},
         std::nullopt,
         connection_lost(),
         "waiting",
         "failed",
         "The connection to the server was lost."},
        {"retryable error, retries off",
         {{"retry_enabled", false}},
         std::nullopt,
         connection_lost(),
         "disabled",
         "failed",
         "The connection to the server was lost."},
        {"healthy, retries off",
         {{"retry_enabled", false}},
         ordered_json{{"status", "complete"}},
         nullptr,
         "complete",
         "complete",
         ""},
        {"an error outweighs the record",
         {},
         ordered_json{{"status", "complete"}},
         connection_lost(),
         "waiting",
         "failed",
         "The connection to the server was lost."},
        {"long detail is cut by characters",
         {},
         std::nullopt,
         std::make_exception_ptr(std::runtime_error(long_text)),
         "blocked",
         "failed",
         long_text.substr(0, 2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sets.clear();
        ordered_json record = with(backup_set("a"), c.policy);
        ordered_json& set = add(record);
        // Reserves a run without the runner, so each case starts from the same running state with
        // no attempts used.
        const std::string run_id = scheduler.begin_manual(id_of(set), wall(2026, 3, 2, 3, 0));
        const LocalTime ended = wall(2026, 3, 2, 3, 20);
        const ordered_json result = scheduler.record_outcome(id_of(set), c.result, c.error, ended, run_id);

        EXPECT_EQ(result, set["retry_state"]);
        EXPECT_EQ(keys_of(result), OUTCOME_KEYS);
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["run_id"], run_id);
        EXPECT_EQ(result["attempts"], 0);
        EXPECT_EQ(result["last_error"], c.detail);
        EXPECT_EQ(result["last_outcome_at"], "2026-03-02T02:20:00+00:00");
        // A next attempt time goes with waiting and with no other status; both sides are truth
        // values, so the check works in both directions.
        EXPECT_EQ(result["next_attempt_at"].is_null(), std::string(c.status) != "waiting");
        EXPECT_EQ(set["last_outcome"], c.outcome);
        EXPECT_EQ(set["last_outcome_at"], "2026-03-02T02:20:00+00:00");
        // The success time follows the status of the chain and not last_outcome. The record with
        // one skipped file has the outcome complete and still gets no success time, while the run
        // with warnings does get one.
        if (std::string(c.status) == "complete")
            EXPECT_EQ(set.value("last_success_at", ""), "2026-03-02T02:20:00+00:00");
        else
            EXPECT_FALSE(set.contains("last_success_at"));
        EXPECT_TRUE(scheduler.active_runs().empty());
    }
}

TEST_F(SchedulerTest, SuccessAfterRetriesResetsTheChain) {
    ordered_json& set = add(backup_set("a"));
    scheduler.tick(wall(2026, 3, 2, 2, 0));
    scheduler.record_outcome(id_of(set), std::nullopt, connection_lost(), wall(2026, 3, 2, 2, 1),
                             set["retry_state"]["run_id"].get<std::string>());
    // The failure at 02:01 plus the 300-second delay makes the retry due at exactly 02:06.
    scheduler.tick(wall(2026, 3, 2, 2, 6));
    ASSERT_EQ(set["retry_state"]["attempts"], 1);
    // An outcome given without a run id is taken for the run in progress.
    const ordered_json done = scheduler.record_outcome(id_of(set), ordered_json{{"status", "complete"}}, nullptr,
                                                       wall(2026, 3, 2, 2, 7));  // without a run id
    EXPECT_EQ(done["status"], "complete");
    EXPECT_EQ(done["attempts"], 0);
    EXPECT_EQ(protection_status(set, wall(2026, 3, 2, 2, 8)).label, "Last backup protected successfully");
}

// An outcome counts only for the run that is active at that moment. One with another run id, or a
// second one for a run already closed, returns the current state and neither changes nor saves
// anything. Otherwise a late callback could close a newer run or turn a recorded success into a
// failure.
TEST_F(SchedulerTest, LateAndRepeatedOutcomesChangeNothing) {
    ordered_json& set = add(backup_set("a"));
    const ordered_json untouched = scheduler.record_outcome(id_of(set), ordered_json{{"status", "complete"}});
    EXPECT_TRUE(untouched.is_null());  // no run, nothing recorded
    EXPECT_FALSE(set.contains("last_outcome"));

    const std::string run_id = scheduler.begin_manual(id_of(set), wall(2026, 3, 2, 3, 0));
    // Taken after the save made by begin_manual, so the later checks count only what
    // record_outcome saves: nothing for the unknown run id, and once for the two reports with the
    // right one.
    const int saves = persists;
    std::string before = dump_indented(set);
    const ordered_json other =
        scheduler.record_outcome(id_of(set), std::nullopt, connection_lost(), wall(2026, 3, 2, 3, 5), uuid4());
    EXPECT_EQ(other["status"], "running");
    EXPECT_EQ(dump_indented(set), before);
    EXPECT_EQ(persists, saves);
    EXPECT_EQ(scheduler.active_runs(), std::set<std::string>{run_id});

    const ordered_json first = scheduler.record_outcome(id_of(set), ordered_json{{"status", "complete"}}, nullptr,
                                                        wall(2026, 3, 2, 3, 10), run_id);
    EXPECT_EQ(first["status"], "complete");
    before = dump_indented(set);
    const ordered_json second =
        scheduler.record_outcome(id_of(set), std::nullopt, connection_lost(), wall(2026, 3, 2, 3, 20), run_id);
    EXPECT_EQ(second, first);
    EXPECT_EQ(dump_indented(set), before);
    EXPECT_EQ(persists, saves + 1);
}

// ---- Manual runs and consumed periods -------------------------------------------------------------------

TEST_F(SchedulerTest, ManualRunConsumesOnlyASlotThatIsDue) {
    struct Case {
        const char* name;
        LocalTime manual;
        std::optional<std::string> period;
        bool slot_runs_later;  // a tick later the same day starts the scheduled slot
    };
    // The slot is at 02:00. A manual run at 01:00 leaves it untouched, so the tick at 04:00 starts
    // it. A manual run at 03:00 takes over the slot that is already due, so the period is marked
    // and the tick at 04:00 starts nothing.
    const std::vector<Case> cases = {
        {"before the slot", wall(2026, 3, 2, 1, 0), std::nullopt, true},
        {"slot due", wall(2026, 3, 2, 3, 0), "2026-03-02", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sets.clear();
        offered.clear();
        ordered_json record = backup_set("a");
        // A retry still waits from an earlier chain with two attempts used. The manual run has to
        // replace it as a whole, or its count would shorten the new chain.
        record["retry_state"] = {{"version", 1},
                                 {"status", "waiting"},
                                 {"attempts", 2},
                                 {"origin", "scheduled"},
                                 {"next_attempt_at", "2026-03-03T00:00:00+00:00"}};
        ordered_json& set = add(record);
        const std::string run_id = scheduler.begin_manual(id_of(set), c.manual);
        EXPECT_EQ(set["retry_state"]["origin"], "manual");
        EXPECT_EQ(set["retry_state"]["attempts"], 0);  // a manual run starts a new chain
        if (c.period)
            EXPECT_EQ(set.value("last_schedule_period", ""), *c.period);
        else
            EXPECT_FALSE(set.contains("last_schedule_period"));
        scheduler.record_outcome(id_of(set), ordered_json{{"status", "complete"}}, nullptr, c.manual + 10min, run_id);
        scheduler.tick(wall(2026, 3, 2, 4, 0));
        EXPECT_EQ(offered.size(), c.slot_runs_later ? 1u : 0u);
    }
}

TEST_F(SchedulerTest, RetriesKeepTheOriginAndNeverConsumeAPeriod) {
    // A manual run before the slot fails; its retry is still "manual" and leaves the slot to run later.
    ordered_json& early = add(backup_set("a"));
    std::string run_id = scheduler.begin_manual(id_of(early), wall(2026, 3, 2, 1, 0));
    scheduler.record_outcome(id_of(early), std::nullopt, connection_lost(), wall(2026, 3, 2, 1, 1), run_id);
    // The failure at 01:01 makes the retry due at 01:06. The slot at 02:00 is not due yet, so the
    // offer can only be the retry.
    scheduler.tick(wall(2026, 3, 2, 1, 6));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(early["retry_state"]["origin"], "manual");
    EXPECT_EQ(early["retry_state"]["attempts"], 1);
    EXPECT_FALSE(early.contains("last_schedule_period"));

    // A late slot whose retry falls on the next day keeps the first day's period.
    sets.clear();
    offered.clear();
    ordered_json& late = add(backup_set("b", "days:mon,tue,wed,thu,fri,sat,sun:23:58"));
    scheduler.tick(wall(2026, 3, 2, 23, 58));
    run_id = late["retry_state"]["run_id"];
    scheduler.record_outcome(id_of(late), std::nullopt, connection_lost(), wall(2026, 3, 2, 23, 59), run_id);
    // Five minutes after the failure at 23:59. The slot of the new day is not due before 23:58, so
    // this second offer is the retry, and the period must not move on to 2026-03-03.
    scheduler.tick(wall(2026, 3, 3, 0, 4));
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(late["retry_state"]["attempts"], 1);
    EXPECT_EQ(late["last_schedule_period"], "2026-03-02");
}

// ---- What a tick starts ---------------------------------------------------------------------------------

TEST_F(SchedulerTest, TickStartsDueRetriesAndSlotsAndSkipsTheRest) {
    struct Case {
        const char* name;
        ordered_json changes;
        std::optional<ordered_json> state;  // status "waiting" unless given
        LocalTime now;
        std::optional<int> attempts;  // of the started run; nullopt: nothing started
    };
    // These lie on either side of the ticks at 03:00 Berlin time: 01:30 UTC is 02:30 there, and
    // 05:00 UTC is 06:00.
    const ordered_json past = "2026-03-02T01:30:00+00:00";
    const ordered_json future = "2026-03-02T05:00:00+00:00";
    // The origin is manual on purpose. A run started by the slot gets scheduled and a retry keeps
    // what it had, so the origin shows which of the two the tick chose.
    const auto waiting = [](long long attempts, const ordered_json& next) {
        return ordered_json{{"version", 1},           {"status", "waiting"},
                            {"run_id", "old"},        {"attempts", attempts},
                            {"origin", "manual"},     {"started_at", "2026-03-02T00:00:00+00:00"},
                            {"next_attempt_at", next}};
    };
    // A waiting retry with a readable time holds the slot back until it has run. If it cannot run,
    // because its time is missing or unreadable, retries are off or its three attempts are used,
    // the slot is free again and starts a new chain at 0 attempts. Pausing automatic runs stops
    // even a retry that is due.
    const std::vector<Case> cases = {
        {"due slot, nothing queued", {}, std::nullopt, wall(2026, 3, 2, 3, 0), 0},
        {"slot not yet due", {}, std::nullopt, wall(2026, 3, 2, 1, 0), std::nullopt},
        {"due retry", {}, waiting(1, past), wall(2026, 3, 2, 3, 0), 2},
        {"retry of a manual set", {{"schedule", "manual"}}, waiting(1, past), wall(2026, 3, 2, 3, 0), 2},
        {"retry not yet due holds the slot", {}, waiting(1, future), wall(2026, 3, 2, 3, 0), std::nullopt},
        {"unreadable retry time frees the slot", {}, waiting(1, "not a time"), wall(2026, 3, 2, 3, 0), 0},
        {"missing retry time frees the slot", {}, waiting(1, nullptr), wall(2026, 3, 2, 3, 0), 0},
        {"unreadable retry time, slot not due", {}, waiting(1, "not a time"), wall(2026, 3, 2, 1, 0), std::nullopt},
        {"retries switched off", {{"retry_enabled", false}}, waiting(1, future), wall(2026, 3, 2, 3, 0), 0},
        {"retries at the limit", {}, waiting(3, future), wall(2026, 3, 2, 3, 0), 0},
        {"retries at the limit, slot used",
         {{"last_schedule_period", "2026-03-02"}},
         waiting(3, past),
         wall(2026, 3, 2, 3, 0),
         std::nullopt},
        {"automatic runs paused",
         {{"schedule_enabled", false}},
         waiting(1, past),
         wall(2026, 3, 2, 3, 0),
         std::nullopt},
        {"deleted", {{"deleted", true}}, std::nullopt, wall(2026, 3, 2, 3, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sets.clear();
        offered.clear();
        ordered_json record = with(backup_set("a"), c.changes);
        if (c.state) record["retry_state"] = *c.state;
        ordered_json& set = add(record);
        const std::string before = dump_indented(set);
        scheduler.tick(c.now);
        // A tick that starts nothing must also leave the record as it was, including a waiting
        // state that can no longer lead to a run.
        if (!c.attempts) {
            EXPECT_TRUE(offered.empty());
            EXPECT_EQ(dump_indented(set), before);
            continue;
        }
        ASSERT_EQ(offered.size(), 1u);
        // Zero attempts means the slot started the run and more means a retry did. A retry uses no
        // slot, so no period is expected for it.
        const bool is_retry = *c.attempts > 0;
        EXPECT_EQ(set["retry_state"]["attempts"], *c.attempts);
        EXPECT_EQ(set["retry_state"]["origin"], is_retry ? "manual" : "scheduled");
        EXPECT_EQ(set.value("last_schedule_period", ""), is_retry ? "" : "2026-03-02");
    }
}

// The reservation is made before the runner is asked, so the offered run is already among the
// active ones. A size of 1 in the gate therefore means that no other run is in progress, and 2
// means the first set is still running.
TEST_F(SchedulerTest, TwoDueSetsStartOneAtATimeInListOrder) {
    ordered_json& first = add(backup_set("first"));
    ordered_json& second = add(backup_set("second"));
    // The gate declines while another run is in progress.
    accept = [this](ordered_json&) { return scheduler.active_runs().size() == 1; };
    scheduler.tick(wall(2026, 3, 2, 3, 0));
    // The tick ends after an accepted run. The second set is due as well, but gets no reservation
    // and no offer before the next tick.
    EXPECT_EQ(offered, (std::vector<std::string>{"first"}));
    EXPECT_FALSE(second.contains("retry_state"));

    const std::string before = dump_indented(second);
    // The first run is still active, so the gate sees two runs and declines. The second set must
    // come out of this without a trace.
    scheduler.tick(wall(2026, 3, 2, 3, 0, 30));
    EXPECT_EQ(offered, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(dump_indented(second), before);

    scheduler.record_outcome(id_of(first), ordered_json{{"status", "complete"}}, nullptr, wall(2026, 3, 2, 3, 1),
                             first["retry_state"]["run_id"].get<std::string>());
    // With the first run closed, the gate sees only the offered one and accepts. The first set is
    // not offered again because its slot is used.
    scheduler.tick(wall(2026, 3, 2, 3, 1, 30));
    EXPECT_EQ(offered, (std::vector<std::string>{"first", "second", "second"}));
    EXPECT_EQ(second["retry_state"]["status"], "running");
}

TEST_F(SchedulerTest, RunnerThatThrowsIsRecordedAsTheRunsFailure) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"retryable", connection_lost(), "waiting"},
        {"not retryable", std::make_exception_ptr(std::runtime_error("Administrator approval is needed.")), "blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sets.clear();
        offered.clear();
        ordered_json& set = add(backup_set("a"));
        add(backup_set("b"));
        std::string reserved;
        // Keeps the run id written by the reservation before it throws. The failure must be
        // recorded under that id, unlike a refusal, which takes the reservation back.
        accept = [&](ordered_json& offered_set) -> bool {
            reserved = offered_set["retry_state"]["run_id"];
            std::rethrow_exception(c.error);
        };
        ::testing::internal::CaptureStderr();
        // The error of the runner stays inside the tick and goes to the log on stderr, whereas a
        // save that fails during a reservation is thrown to the caller.
        scheduler.tick(wall(2026, 3, 2, 3, 0));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("ERROR scheduler: Could not start scheduled backup"), std::string::npos) << log;
        EXPECT_EQ(offered, std::vector<std::string>{"a"});  // the tick ends there
        EXPECT_EQ(set["retry_state"]["run_id"], reserved);
        EXPECT_EQ(set["retry_state"]["status"], c.status);
        EXPECT_EQ(set["last_outcome"], "failed");
        EXPECT_TRUE(scheduler.active_runs().empty());
    }
}

// An outcome is matched with the running state by its run id. If that state were dropped during
// the run, the outcome would find nothing to close.
TEST_F(SchedulerTest, ClearPendingForgetsAFinishedStateButNeverARunningOne) {
    ordered_json& set = add(backup_set("a"));
    scheduler.clear_pending(id_of(set));  // nothing to forget, still saved
    EXPECT_EQ(persists, 1);

    const std::string run_id = scheduler.begin_manual(id_of(set), wall(2026, 3, 2, 3, 0));
    const ordered_json running = set["retry_state"];
    const int saves = persists;
    scheduler.clear_pending(id_of(set));
    EXPECT_EQ(set["retry_state"], running);
    EXPECT_EQ(persists, saves);

    scheduler.record_outcome(id_of(set), std::nullopt, connection_lost(), wall(2026, 3, 2, 3, 5), run_id);
    ASSERT_EQ(set["retry_state"]["status"], "waiting");
    scheduler.clear_pending(id_of(set));
    EXPECT_FALSE(set.contains("retry_state"));
    // One save comes from record_outcome and one from clear_pending; the call made during the run
    // added none.
    EXPECT_EQ(persists, saves + 2);
}

// ---- Interrupted runs -----------------------------------------------------------------------------------

TEST_F(SchedulerTest, RunningStateOfAnotherProcessBecomesAnInterruptedFailure) {
    struct Case {
        const char* name;
        ordered_json policy;
        long long attempts;
        const char* status;
    };
    // The scheduler does not know these run ids as its own, so the tick treats the runs as ended
    // by a retryable failure and applies the usual policy: no attempts used leads to waiting,
    // three to exhausted, and retries off to disabled.
    const std::vector<Case> cases = {
        {"first run", {}, 0, "waiting"},
        {"last retry", {}, 3, "exhausted"},
        {"retries off", {{"retry_enabled", false}}, 0, "disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sets.clear();
        offered.clear();
        ordered_json record = with(backup_set("a"), c.policy);
        // Marks the day's slot as used, so that an offer could only come from the interrupted run.
        // None may come in this tick, since the back-off starts with it.
        record["last_schedule_period"] = "2026-03-02";
        const std::string old_run = uuid4();
        record["retry_state"] = {{"version", 1},
                                 {"status", "running"},
                                 {"run_id", old_run},
                                 {"attempts", c.attempts},
                                 {"origin", "scheduled"},
                                 {"started_at", "2026-03-02T01:00:00+00:00"},
                                 {"next_attempt_at", nullptr}};
        ordered_json& set = add(record);
        const int saves = persists;
        scheduler.tick(wall(2026, 3, 2, 3, 0));
        EXPECT_TRUE(offered.empty());
        const ordered_json& recovered = set["retry_state"];
        EXPECT_EQ(recovered["status"], c.status);
        EXPECT_EQ(recovered["run_id"], old_run);
        EXPECT_EQ(recovered["last_error"], INTERRUPTED_MESSAGE);
        EXPECT_EQ(set["last_outcome"], "failed");
        EXPECT_EQ(persists, saves + 1);
        if (std::string(c.status) == "waiting") {
            EXPECT_DOUBLE_EQ(delay_after(recovered, wall(2026, 3, 2, 3, 0)), 300);
        }
    }
}

// A real process that reserved a run and was killed during it.
class Probe {
public:
    // The first argument is the path of the program, so the list must not be empty. The child gets
    // this process's environment and with it the APPDATA and time zone that the test has set.
    explicit Probe(const std::vector<std::string>& arguments) {
        int fds[2];
        // O_CLOEXEC closes both pipe ends in the started program. The copy that adddup2 makes as
        // descriptor 1 does not have the flag, so it is the one the child keeps, as its standard
        // output.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        _out = fds[0];
        std::vector<char*> argv;
        // posix_spawn takes pointers to non-const characters but does not write to them. They
        // point into arguments, which outlives the call.
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const int failed = ::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // posix_spawn returns the error number instead of setting errno. The destructor does not
        // run for an object whose constructor throws, so the read end has to be closed here.
        if (failed) {
            ::close(_out);
            throw std::runtime_error("cannot start " + arguments[0]);
        }
    }
    // Ends a child that is still running, so a test that stops at a failed assertion leaves no
    // process behind.
    ~Probe() {
        kill_and_reap();
        ::close(_out);
    }
    // A copy would hold the same process id and descriptor, and its destructor would kill and
    // close them a second time.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The first line of output; nullopt when the output ended or nothing came within the limit.
    std::optional<std::string> read_line(milliseconds limit) {
        // One deadline for the whole line, on a clock that does not jump, so a child that writes
        // slowly cannot stretch the limit with each character.
        const auto deadline = steady_clock::now() + limit;
        std::string line;
        for (;;) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            pollfd fd{_out, POLLIN, 0};
            if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char c;
            // Reads single bytes so that nothing after the line break is taken from the pipe. At
            // the end of output this gives 0, which can happen only because the constructor closed
            // the parent's own write end.
            if (::read(_out, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
    }

    // The signal that ended the child (0 when it exited by itself).
    int kill_and_reap() {
        // Makes a second call harmless, such as the destructor's after the test has already killed
        // the child. After the reaping the id could belong to another process, and kill with -1
        // would signal every process this one may signal.
        if (_pid < 0) return _signal;
        ::kill(_pid, SIGKILL);
        int status = 0;
        // Waits again when a signal interrupts the call; without the wait the child would stay
        // behind as a zombie and status would not be filled.
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _pid = -1;
        _signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return _signal;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    int _signal = 0;
};

class KilledDuringARun : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledDuringARun, NextProcessTurnsTheRunIntoARetryAndRetriesIt) {
    testing::TimeZone zone("Europe/Berlin");
    testing::TempDir home;
    // Set before the first configuration is built and before the probe starts, so that both
    // processes work on the same stored files.
    testing::EnvGuard appdata("APPDATA", home.path().string());
    {
        // The block ends this configuration before the probe starts, so the set is on disk and no
        // older copy in this process can be mixed up with what the probe saves.
        ClientConfig config;
        config.sets().add(BackupSet(backup_set("docs")));
        config.save();
    }
    std::string killed_run;
    {
        Probe probe({testing::test_program("scheduler_probe").string(), GetParam(), "2026-03-02T03:00:00"});
        // The line appears once the run is reserved, so waiting for it makes sure that the kill
        // falls into the run and not before the reservation.
        const auto line = probe.read_line(60s);
        ASSERT_TRUE(line) << "the probe reported nothing";
        ASSERT_EQ(line->rfind("reserved ", 0), 0u) << *line;
        // The prefix with its space is nine characters long; the rest of the line is the run id.
        killed_run = line->substr(9);
        // SIGKILL cannot be caught, so the probe has no chance to close its run and the running
        // state stays on disk.
        EXPECT_EQ(probe.kill_and_reap(), SIGKILL);
    }

    ClientConfig config;  // the next process, with the real set store
    // Fetches a new copy on each use, as a kept one would not show what the next tick changes.
    const auto current = [&] { return config.sets().get("docs").value().to_json(); };
    ASSERT_EQ(current()["retry_state"]["status"], "running");
    ASSERT_EQ(current()["retry_state"]["run_id"], killed_run);
    const std::string origin = GetParam() == "manual" ? "manual" : "scheduled";
    int offered = 0;
    BackupScheduler scheduler(
        config.sets(),
        [&](const std::string&) {
            ++offered;
            return true;
        },
        DEFAULT_SCHEDULER_INTERVAL, [] { return 0.0; });

    // This tick only turns the interrupted run into a waiting one. 03:00:30 in Berlin is 02:00:30
    // UTC, and the 300 seconds of back-off give the 02:05:30 checked below.
    const LocalTime first_tick = wall(2026, 3, 2, 3, 0, 30);
    scheduler.tick(first_tick);
    EXPECT_EQ(offered, 0);
    {
        // A configuration loaded anew shows that the recovery was saved and does not exist only in
        // the memory of this process.
        ClientConfig on_disk;
        const ordered_json stored = on_disk.sets().get("docs").value().to_json();
        EXPECT_EQ(stored["retry_state"]["status"], "waiting");
        EXPECT_EQ(stored["retry_state"]["last_error"], "Backup interrupted when Halvane or Windows stopped.");
        EXPECT_EQ(stored["retry_state"]["next_attempt_at"], "2026-03-02T02:05:30+00:00");
        EXPECT_EQ(stored["retry_state"]["origin"], origin);
        EXPECT_EQ(stored["last_outcome"], "failed");
        EXPECT_FALSE(stored.contains("last_success_at"));
    }

    // One second short of the back-off, nothing may start; at 300 seconds the retry is due and
    // gets a run id of its own.
    scheduler.tick(first_tick + 299s);
    EXPECT_EQ(offered, 0);
    scheduler.tick(first_tick + 300s);
    ASSERT_EQ(offered, 1);
    const std::string retry_run = current()["retry_state"]["run_id"];
    EXPECT_NE(retry_run, killed_run);
    EXPECT_EQ(current()["retry_state"]["attempts"], 1);
    EXPECT_EQ(current()["retry_state"]["origin"], origin);
    // 400 seconds after 02:00:30 UTC is 02:07:10, the success time that the configuration read
    // from disk has to show.
    scheduler.record_outcome("docs", ordered_json{{"status", "complete"}}, nullptr, first_tick + 400s, retry_run);
    ClientConfig on_disk;
    EXPECT_EQ(on_disk.sets().get("docs").value().to_json()["retry_state"]["status"], "complete");
    EXPECT_EQ(on_disk.sets().get("docs").value().to_json()["last_success_at"], "2026-03-02T02:07:10+00:00");
}

INSTANTIATE_TEST_SUITE_P(ReservedBy, KilledDuringARun, ::testing::Values("manual", "tick"));

// ---- The thread -----------------------------------------------------------------------------------------

// What the runner saw on the scheduler thread, with a way to wait for it.
struct Observed {
    // Guards the fields below, which the scheduler's thread or a worker writes while the test's
    // thread reads them.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::set<std::thread::id> threads;
    std::set<std::string> names;

    void note() {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        {
            std::lock_guard guard(mutex);
            ++calls;
            threads.insert(std::this_thread::get_id());
            names.insert(name);
        }
        // Sent after the lock is released, so that the woken thread can take it at once.
        changed.notify_all();
    }
    template <class Condition>
    bool wait_until(Condition condition) {
        std::unique_lock guard(mutex);
        // The condition is evaluated with the mutex held, so it may read the fields but must not
        // lock again. Returns false if it still does not hold after a minute.
        return changed.wait_for(guard, 60s, condition);
    }
};

// Waits for the thread to end; the limit is only there so that a fault fails instead of hanging.
bool ends(const BackupScheduler& scheduler) {
    // 6000 rounds of 10 ms make a limit of about one minute.
    for (int i = 0; i < 6000 && scheduler.is_running(); ++i) std::this_thread::sleep_for(10ms);
    return !scheduler.is_running();
}

class SchedulerThread : public ::testing::Test {
protected:
    testing::TimeZone zone{"Europe/Berlin"};
    // Due at every moment of every day until its slot is used, and never used while the runner declines.
    ordered_json set = backup_set("a", "days:mon,tue,wed,thu,fri,sat,sun:00:00");
    Observed observed;
    // Hands out the fixture's one set, and its save does nothing, so a reservation here always
    // succeeds in being saved.
    TestRecords records{[this] { return std::vector<ordered_json*>{&set}; }, [] {}};
};

TEST_F(SchedulerThread, TicksOnOneNamedThreadAndStartingTwiceStartsOne) {
    BackupScheduler scheduler(
        records,
        [&](const std::string&) {
            observed.note();
            return false;
        },
        5ms);
    scheduler.start();
    scheduler.start();
    EXPECT_TRUE(scheduler.is_running());
    // Waits for several ticks and not just one, to give a second thread, had one been started, the
    // time to show up in the set of ids.
    ASSERT_TRUE(observed.wait_until([&] { return observed.calls >= 5; }));
    scheduler.stop();
    ASSERT_TRUE(ends(scheduler));
    std::lock_guard guard(observed.mutex);
    EXPECT_EQ(observed.threads.size(), 1u);
    EXPECT_FALSE(observed.threads.count(std::this_thread::get_id()));
    EXPECT_EQ(observed.names, std::set<std::string>{"HalvaneSchedule"});  // the kernel keeps 15 bytes
}

TEST_F(SchedulerThread, StopEndsTheWaitAtOnceAndTheFirstTickWaitsAnInterval) {
    BackupScheduler scheduler(
        records,
        [&](const std::string&) {
            observed.note();
            return false;
        },
        1h);
    scheduler.start();
    EXPECT_TRUE(scheduler.is_running());
    scheduler.stop();
    ASSERT_TRUE(ends(scheduler));  // an hour's wait ended by the stop request
    scheduler.start();             // and it can be started again
    EXPECT_TRUE(scheduler.is_running());
    // The thread is running again at this point, so the count has to be read under the lock.
    std::lock_guard guard(observed.mutex);
    EXPECT_EQ(observed.calls, 0);
}  // the destructor stops and joins the running thread

// The gate keeps the first tick inside the runner, so the stop and the new start both arrive while
// the old thread is busy. The start has to cancel the effect of the stop; if it merely saw a live
// thread and returned, the loop would end after this tick. Three calls in all show that it went
// on.
TEST_F(SchedulerThread, StartRightAfterStopDuringATickKeepsTheSchedulerRunning) {
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool released = false;
    BackupScheduler scheduler(
        records,
        [&](const std::string&) {
            observed.note();
            std::unique_lock guard(gate_mutex);
            // The flag stays true once it is set, so later ticks pass through here without
            // waiting.
            gate_changed.wait(guard, [&] { return released; });
            return false;
        },
        5ms);
    scheduler.start();
    ASSERT_TRUE(observed.wait_until([&] { return observed.calls >= 1; }));
    scheduler.stop();  // the tick is still in the runner
    scheduler.start();
    {
        // Set under the mutex, so the runner cannot miss the change between checking the flag and
        // going to sleep.
        std::lock_guard guard(gate_mutex);
        released = true;
    }
    gate_changed.notify_all();
    EXPECT_TRUE(observed.wait_until([&] { return observed.calls >= 3; }));
    EXPECT_TRUE(scheduler.is_running());
}

TEST_F(SchedulerThread, ErrorsEscapingATickAreLoggedAndTheLoopGoesOn) {
    // Each tick reserves the due slot, fails to save it and takes the reservation back, so the
    // slot is due again for the next tick. The calls counted here are the attempts to save, and
    // three of them prove that the loop survived the first two errors.
    TestRecords failing{[this] { return std::vector<ordered_json*>{&set}; },
                        [&] {
                            observed.note();
                            throw OsError::from_errno(ENOSPC, "/appdata/Halvane/config.json");
                        }};
    BackupScheduler scheduler(
        failing, [](const std::string&) { return true; }, 5ms);
    ::testing::internal::CaptureStderr();
    scheduler.start();
    // The results are kept and asserted only after the capture of stderr has ended. An ASSERT at
    // this place would leave the test early with stderr still captured.
    const bool went_on = observed.wait_until([&] { return observed.calls >= 3; });
    scheduler.stop();
    const bool ended = ends(scheduler);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(went_on);
    ASSERT_TRUE(ended);
    EXPECT_NE(log.find("ERROR scheduler: Scheduled dispatch failed; no backup success was recorded"), std::string::npos)
        << log;
    EXPECT_FALSE(set.contains("retry_state"));
    EXPECT_TRUE(scheduler.active_runs().empty());
}

TEST_F(SchedulerThread, AcceptedRunReportsFromItsOwnWorkerThread) {
    std::vector<std::thread> workers;
    // Declared apart from its construction because the runner below refers to it: the worker
    // reports to the same scheduler that started it.
    std::unique_ptr<BackupScheduler> scheduler;
    scheduler = std::make_unique<BackupScheduler>(
        records,
        [&](const std::string& accepted) {
            // The reservation is already in the record when the runner is called, so the id of the
            // new run can be read here. The worker takes it and the set's id by value, since both
            // are gone once the runner returns.
            const std::string run_id = records.set_copy(accepted).value().to_json()["retry_state"]["run_id"];
            workers.emplace_back([&, accepted, run_id] {
                scheduler->record_outcome(accepted, ordered_json{{"status", "complete"}}, nullptr, std::nullopt,
                                          run_id);
                // Comes after record_outcome, so when the test sees this call, the outcome is
                // already in the record.
                observed.note();
            });
            return true;
        },
        5ms);
    scheduler->start();
    ASSERT_TRUE(observed.wait_until([&] { return observed.calls >= 1; }));
    scheduler->stop();
    ASSERT_TRUE(ends(*scheduler));
    // The list is filled on the scheduler's thread without a lock, so it is touched only after
    // that thread has ended. The joins are needed because destroying a std::thread that is still
    // joinable ends the program.
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(workers.size(), 1u);  // the consumed slot is not started again
    EXPECT_EQ(set["retry_state"]["status"], "complete");
    EXPECT_EQ(set["last_outcome"], "complete");
    EXPECT_TRUE(set.contains("last_success_at"));
}

// With no interval the loop would have nothing to wait for between two ticks. The constructor
// refuses it, so no such thread can be started.
TEST(BackupSchedulerSetup, ZeroIntervalIsRefused) {
    TestRecords records{[] { return std::vector<ordered_json*>{}; }, [] {}};
    EXPECT_THROW(BackupScheduler(
                     records, [](const std::string&) { return false; }, 0ms),
                 ValueError);
}

}  // namespace
}  // namespace halvane
