// Schedule arithmetic over one backup set record: when its next automatic run is due, which period a run
// consumes, which retry policy applies and how well the set is protected right now. Pure functions of the
// record and the clock, so the scheduler and the pages agree on every answer. Every function accepts the
// record as stored (keys missing or of the wrong type) and never throws for bad data.
//
// Slots are local wall-clock readings (LocalTime); recorded instants (`last_success_at`, `last_attempt_at`,
// the retry state's `next_attempt_at`) are UTC (Instant). The overloads without "now" read the PC's clock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/scheduling/set_record.h"
#include "util/json_io.h"
#include "util/timestamps.h"

namespace halvane {

// Day keys, matched against the first three letters of a day item in lower case; Monday is 0.
inline constexpr std::array<std::pair<std::string_view, int>, 7> WEEKDAYS{{
    {"mon", 0},
    {"tue", 1},
    {"wed", 2},
    {"thu", 3},
    {"fri", 4},
    {"sat", 5},
    {"sun", 6},
}};

// "days:<list>:HH:MM" (what the editor writes), "daily:HH:MM" and "weekly:<list>:HH:MM" (older forms).
enum class ScheduleForm { days, daily, weekly };

struct Schedule {
    ScheduleForm form = ScheduleForm::days;
    std::array<bool, 7> days{};  // by weekday number, Monday 0
    int hour = 0;
    int minute = 0;
};

// A valid schedule, or nullopt for "manual" and for any text that is not one.
std::optional<Schedule> parse_schedule(std::string_view text);

// The set's `schedule` as text: "manual" when absent or null; any other non-text value as its JSON text,
// which is never a valid schedule and is shown as stored.
std::string schedule_text(const ordered_json& set);

// "Manual · run whenever you need", "Every day at 02:00", "Mon, Tue at 02:00"; any other text unchanged.
std::string describe_schedule(std::string_view value);

// "2026-W51" (ISO week-numbering year and week) under a "weekly:" schedule; the local date "2026-12-15"
// under every other schedule, an invalid one included.
std::string schedule_period(const ordered_json& set, LocalTime when);

// The next slot whose period is not consumed, from today's slot on (possibly earlier than now); nullopt for
// a deleted or paused set and for a set without a valid schedule.
std::optional<LocalTime> next_scheduled_run(const ordered_json& set, LocalTime now);
std::optional<LocalTime> next_scheduled_run(const ordered_json& set);

// The next slot exists and is not later than now (wall-clock readings compared directly).
bool is_due(const ordered_json& set, LocalTime now);
bool is_due(const ordered_json& set);

// A stored time as a UTC instant: text only, "Z" read as "+00:00", no offset means UTC, a bare date midnight.
std::optional<Instant> parse_time(const ordered_json& value);

struct RetryPolicy {
    bool enabled = true;
    int max_attempts = 3;  // retries after the first run of a slot
    int base_minutes = 5;
    int cap_minutes = 120;
};

// From `retry_enabled` (truth value, absent true) and the three number keys: a number is cut toward zero,
// text must hold a decimal integer (surrounding blanks allowed), true/false count 1/0, anything else gives
// the default; the result is clamped into 0-10, 1-240 and 1-1440.
RetryPolicy retry_policy(const ordered_json& set);

// When the next run of any kind happens: a waiting retry's UTC instant or a scheduled wall-clock slot.
struct NextRun {
    std::variant<Instant, LocalTime> when;

    bool is_retry() const { return std::holds_alternative<Instant>(when); }
    // A slot converted with the PC's time-zone rules.
    Instant to_utc() const;
};

// Nullopt for a deleted set and while a run is under way; the retry instant while a retry is queued (nullopt
// when its time does not parse); otherwise the next scheduled slot.
std::optional<NextRun> next_run(const ordered_json& set, LocalTime now);
std::optional<NextRun> next_run(const ordered_json& set);

struct ProtectionStatus {
    std::string label;
    std::optional<NextRun> next_run;
    std::optional<Instant> last_success;
    std::optional<Instant> last_attempt;
    bool overdue = false;  // next_run lies before now, compared as UTC instants
    std::optional<std::string> retry_status;
    long long retry_attempts = 0;
};

ProtectionStatus protection_status(const ordered_json& set, LocalTime now);
ProtectionStatus protection_status(const ordered_json& set);

// Reading rules shared with the scheduler, so that it skips, pauses and retries by the same tests.

// false, 0, 0.0, "", null, [] and {} are false; everything else is true.
bool json_truthy(const ordered_json& value);
// A whole number from a number (cut toward zero, saturated), a decimal integer text or a boolean.
std::optional<long long> json_whole_number(const ordered_json& value);
// `deleted` holds a true value.
bool is_deleted(const ordered_json& set);
// `schedule_enabled` is absent or holds a true value.
bool schedule_enabled(const ordered_json& set);
// The set's `retry_state` when it is an object, else nullptr.
const ordered_json* retry_state_of(const ordered_json& set);
// The retry state is "waiting", the current policy still allows it (enabled, `attempts` below
// `max_attempts`) and its `next_attempt_at` can be read. A waiting state that fails this waits for the next
// slot like a finished chain.
bool retry_queued(const ordered_json& set);

// The same answers for a typed set.
inline std::string schedule_text(const BackupSet& set) { return schedule_text(set.to_json()); }
inline std::string schedule_period(const BackupSet& set, LocalTime when) {
    return schedule_period(set.to_json(), when);
}
inline std::optional<LocalTime> next_scheduled_run(const BackupSet& set, LocalTime now) {
    return next_scheduled_run(set.to_json(), now);
}
inline bool is_due(const BackupSet& set, LocalTime now) { return is_due(set.to_json(), now); }
inline RetryPolicy retry_policy(const BackupSet& set) { return retry_policy(set.to_json()); }
inline std::optional<NextRun> next_run(const BackupSet& set, LocalTime now) { return next_run(set.to_json(), now); }
inline std::optional<NextRun> next_run(const BackupSet& set) { return next_run(set.to_json()); }
inline ProtectionStatus protection_status(const BackupSet& set, LocalTime now) {
    return protection_status(set.to_json(), now);
}
inline ProtectionStatus protection_status(const BackupSet& set) { return protection_status(set.to_json()); }
inline bool retry_queued(const BackupSet& set) { return retry_queued(set.to_json()); }
inline bool is_deleted(const BackupSet& set) { return set.deleted(); }
inline bool schedule_enabled(const BackupSet& set) { return set.schedule().enabled; }

}  // namespace halvane
