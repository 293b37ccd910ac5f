/*
 * Turns a loosely typed JSON set record and a clock reading into a next slot, a retry decision and
 * a status label. Small readers absorb absent and mistyped keys, so the later functions work with
 * optionals and defaults instead of raw JSON. Schedule text goes through parse_schedule into day
 * flags and a time, next_scheduled_run walks the days from there, and schedule_period tells
 * whether a slot is already consumed. next_run puts a queued retry ahead of that slot, and
 * protection_status adds the label and the overdue flag. Consumption and retry progress are read
 * from the record on each call.
 */
#include "core/scheduling/schedules.h"

#include <utf8proc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "util/text.h"

namespace halvane {
namespace {

using namespace std::chrono;

constexpr RetryPolicy DEFAULT_POLICY{};

// The pointer leads into the record and is valid only while the record is unchanged. A key that
// holds null still gives a pointer, so null and absent stay distinguishable.
const ordered_json* member(const ordered_json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// An absent or non-text value becomes nullopt, which is unequal to every text, so callers compare
// the result with a literal directly.
std::optional<std::string> optional_text(const ordered_json& object, std::string_view key) {
    const ordered_json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Hour and minute: one or more ASCII digits, nothing else. Long runs saturate so that they fail the range test.
std::optional<int> clock_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Capping at each digit also keeps the product small: "99999" goes 9, 99, 999, 1000, 1000,
        // and no step exceeds 10009, so int cannot overflow.
        value = std::min(value * 10 + (c - '0'), 1000);
    }
    return value;
}

std::optional<int> day_number(std::string_view item) {
    // Only the first three letters count, so "Monday" and "MON" both give 0, while "mo" matches
    // nothing. Blanks are not trimmed.
    const std::string key = cut_code_points(lower(item), 3);
    for (const auto& [name, number] : WEEKDAYS)
        if (key == name) return number;
    return std::nullopt;
}

// First letter upper (title) case, the rest lower case.
std::string capitalized(std::string_view item) {
    const std::string first = cut_code_points(item, 1);
    std::string out;
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(first.data()),
                                    static_cast<utf8proc_ssize_t>(first.size()), &cp);
    // Text that is empty or does not start with one whole valid code point keeps its first part
    // unchanged.
    if (n > 0 && static_cast<size_t>(n) == first.size()) {
        utf8proc_uint8_t buffer[4];
        const auto length = utf8proc_encode_char(utf8proc_totitle(cp), buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    } else {
        out = first;
    }
    return out + lower(item.substr(first.size()));
}

// iso_encoding runs from 1 for Monday to 7 for Sunday; subtracting 1 gives the index used by
// WEEKDAYS and Schedule::days.
int weekday_number(local_days day) { return static_cast<int>(weekday{day}.iso_encoding()) - 1; }

// Cuts toward zero and saturates; nullopt for NaN and infinities, which name no whole number.
std::optional<long long> whole_from_double(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double cut = std::trunc(value);
    // The limits lie a little inside the long long range because LLONG_MAX has no exact double,
    // and casting a double outside the range is undefined behaviour.
    if (cut >= 9.2e18) return LLONG_MAX;
    if (cut <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(cut);
}

// A decimal integer text; one too large for a long long saturates, like any other number.
std::optional<long long> whole_from_text(std::string_view text) {
    if (const auto parsed = parse_whole_number(text)) return parsed;
    const std::string trimmed = trim(text);
    std::string_view digits = trimmed;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Reached only when parse_whole_number refused the text. A pure digit run is then taken as too
    // large and saturates by its sign; anything else is not a number.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return negative ? LLONG_MIN : LLONG_MAX;
}

int policy_number(const ordered_json& set, std::string_view key, int fallback, int low, int high) {
    const ordered_json* value = member(set, key);
    if (!value) return fallback;
    const auto number = json_whole_number(*value);
    if (!number) return fallback;
    // Clamping happens in long long before the cast, so a saturated number still fits an int. With
    // limits 0 and 10, a stored 25 gives 10 and -3 gives 0.
    return static_cast<int>(std::clamp<long long>(*number, low, high));
}

long long attempts_of(const ordered_json* state) {
    if (!state) return 0;
    const ordered_json* attempts = member(*state, "attempts");
    return attempts ? json_whole_number(*attempts).value_or(0) : 0;
}

}  // namespace

std::optional<Schedule> parse_schedule(std::string_view text) {
    const std::vector<std::string> parts = split(text, ':');
    Schedule schedule;
    std::string_view day_list;
    // "days" and "weekly" are read alike; only the form differs, and schedule_period depends on
    // it. The views in day_list point into parts, which must outlive them.
    if (parts[0] == "days" && parts.size() == 4) {
        schedule.form = ScheduleForm::days;
        day_list = parts[1];
    } else if (parts[0] == "weekly" && parts.size() == 4) {
        schedule.form = ScheduleForm::weekly;
        day_list = parts[1];
    } else if (parts[0] == "daily" && parts.size() == 3) {
        schedule.form = ScheduleForm::daily;
        schedule.days.fill(true);
    } else {
        return std::nullopt;
    }
    if (schedule.form != ScheduleForm::daily) {
        for (const std::string& item : split(day_list, ',')) {
            if (item.empty()) continue;  // a doubled or trailing comma
            const auto number = day_number(item);
            // One unknown day rejects the whole schedule instead of running it on the remaining
            // days. A repeated day just sets the same flag again.
            if (!number) return std::nullopt;
            schedule.days[static_cast<size_t>(*number)] = true;
        }
        // A list of nothing but commas gets this far without a day, and such a schedule could
        // never produce a slot.
        if (std::none_of(schedule.days.begin(), schedule.days.end(), [](bool day) { return day; })) return std::nullopt;
    }
    // The time is the last two parts in all three forms. Leading zeros are optional, so
    // "daily:7:5" means 07:05.
    const auto hour = clock_number(parts[parts.size() - 2]);
    const auto minute = clock_number(parts[parts.size() - 1]);
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    schedule.hour = *hour;
    schedule.minute = *minute;
    return schedule;
}

std::string schedule_text(const ordered_json& set) {
    const ordered_json* value = member(set, "schedule");
    if (!value || value->is_null()) return "manual";
    if (value->is_string()) return value->get<std::string>();
    return dump_line(*value);
}

// Checks only the keyword and the number of parts, and prints the time as stored: "daily:7:5"
// reads "Every day at 7:5".
std::string describe_schedule(std::string_view value) {
    if (value == "manual") return "Manual · run whenever you need";
    const std::vector<std::string> parts = split(value, ':');
    if (parts[0] == "daily" && parts.size() == 3) return "Every day at " + parts[1] + ":" + parts[2];
    if ((parts[0] == "days" || parts[0] == "weekly") && parts.size() == 4) {
        std::vector<std::string> days;
        for (const std::string& item : split(parts[1], ','))
            if (!item.empty()) days.push_back(capitalized(item));
        return join(days, ", ") + " at " + parts[2] + ":" + parts[3];
    }
    return std::string(value);
}

// The result is compared as text with the stored `last_schedule_period`, so a changed format would
// make consumed slots look open again. Under "weekly:mon,thu" both days share one week, and a
// period consumed on Monday also covers Thursday; under "days:mon,thu" each date stands alone.
std::string schedule_period(const ordered_json& set, LocalTime when) {
    const auto schedule = parse_schedule(schedule_text(set));
    if (schedule && schedule->form == ScheduleForm::weekly) return iso_week(when);
    return iso_date(when);
}

// The search starts at today's slot even when its time has passed, which is what lets is_due see
// it. Slots of earlier days are not looked at, so a missed one is not made up on a later day.
std::optional<LocalTime> next_scheduled_run(const ordered_json& set, LocalTime now) {
    if (is_deleted(set) || !schedule_enabled(set)) return std::nullopt;
    const auto schedule = parse_schedule(schedule_text(set));
    if (!schedule) return std::nullopt;
    const auto consumed = optional_text(set, "last_schedule_period");
    const local_days today = floor<days>(now);
    // Nine days: a weekly schedule whose current week is consumed still finds next week's first slot.
    for (int offset = 0; offset <= 8; ++offset) {
        const local_days day = today + days{offset};
        if (!schedule->days[static_cast<size_t>(weekday_number(day))]) continue;
        // Plain wall-clock arithmetic without a time zone: 02:00 stays 02:00 across a clock
        // change, and conversion is left to NextRun::to_utc.
        const LocalTime slot = day + hours{schedule->hour} + minutes{schedule->minute};
        // With no period recorded, consumed is nullopt and differs from every period, so the first
        // matching day wins.
        if (schedule_period(set, slot) != consumed) return slot;
    }
    return std::nullopt;
}

std::optional<LocalTime> next_scheduled_run(const ordered_json& set) { return next_scheduled_run(set, local_now()); }

// Only today's slot can be at or before now, so a set is due from its slot time until the period
// is consumed or the day ends.
bool is_due(const ordered_json& set, LocalTime now) {
    const auto slot = next_scheduled_run(set, now);
    return slot && *slot <= now;
}

bool is_due(const ordered_json& set) { return is_due(set, local_now()); }

std::optional<Instant> parse_time(const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    // Each "Z" grows into six characters, and the search resumes behind them.
    for (size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
        text.replace(at, 1, "+00:00");
    return parse_iso(text, MissingOffset::utc);
}

RetryPolicy retry_policy(const ordered_json& set) {
    RetryPolicy policy;
    const ordered_json* enabled = member(set, "retry_enabled");
    // A stored null turns retries off, unlike an absent key; for the number keys below, null gives
    // the default.
    policy.enabled = !enabled || json_truthy(*enabled);
    policy.max_attempts = policy_number(set, "retry_max_attempts", DEFAULT_POLICY.max_attempts, 0, 10);
    policy.base_minutes = policy_number(set, "retry_base_minutes", DEFAULT_POLICY.base_minutes, 1, 240);
    policy.cap_minutes = policy_number(set, "retry_cap_minutes", DEFAULT_POLICY.cap_minutes, 1, 1440);
    return policy;
}

Instant NextRun::to_utc() const {
    if (const auto* instant = std::get_if<Instant>(&when)) return *instant;
    return local_to_utc(std::get<LocalTime>(when));
}

std::optional<NextRun> next_run(const ordered_json& set, LocalTime now) {
    if (is_deleted(set)) return std::nullopt;
    const ordered_json* state = retry_state_of(set);
    // Must come before the slot search, which does not look at the retry state and would still
    // offer a slot during a run.
    if (state && optional_text(*state, "status") == "running") return std::nullopt;
    if (schedule_enabled(set) && retry_queued(set)) {
        // Both dereferences rely on retry_queued having found the state object and a readable
        // time. The retry wins even when a regular slot comes earlier.
        return NextRun{*parse_time(*member(*state, "next_attempt_at"))};
    }
    if (const auto slot = next_scheduled_run(set, now)) return NextRun{*slot};
    return std::nullopt;
}

std::optional<NextRun> next_run(const ordered_json& set) { return next_run(set, local_now()); }

ProtectionStatus protection_status(const ordered_json& set, LocalTime now) {
    ProtectionStatus status;
    const ordered_json* state = retry_state_of(set);
    status.next_run = next_run(set, now);
    if (const ordered_json* value = member(set, "last_success_at")) status.last_success = parse_time(*value);
    if (const ordered_json* value = member(set, "last_attempt_at")) status.last_attempt = parse_time(*value);
    // Retries are UTC instants and slots are local readings, so both sides are brought to UTC
    // first.
    status.overdue = status.next_run && status.next_run->to_utc() < local_to_utc(now);
    if (state) status.retry_status = optional_text(*state, "status");
    status.retry_attempts = attempts_of(state);

    const auto outcome = optional_text(set, "last_outcome");
    // The first match decides the label. Running comes before paused, so a run under way in a
    // paused set is still shown.
    if (status.retry_status == "running") {
        status.label = "Backup running";
    } else if (!schedule_enabled(set)) {
        status.label = "Automatic runs paused";
    } else if (retry_queued(set)) {
        // Only a retry that will really run is announced; one the policy no longer allows falls through.
        status.label = "Retry " + std::to_string(status.retry_attempts + 1) + "/" +
                       std::to_string(retry_policy(set).max_attempts) + " queued";
    } else if (status.retry_status == "exhausted") {
        status.label = "Retries exhausted · review History";
    } else if (outcome == "failed" || outcome == "partial" || outcome == "cancelled") {
        // Tested before last_success so that an older success does not hide a newer failure.
        status.label = "Needs attention · last run not fully protected";
    } else if (status.last_success) {
        status.label = "Last backup protected successfully";
    } else {
        status.label = "No successful backup recorded yet";
    }
    return status;
}

ProtectionStatus protection_status(const ordered_json& set) { return protection_status(set, local_now()); }

bool json_truthy(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null:
        case ordered_json::value_t::discarded:
            return false;
        case ordered_json::value_t::boolean:
            return value.get<bool>();
        case ordered_json::value_t::number_integer:
            return value.get<long long>() != 0;
        case ordered_json::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case ordered_json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN is true, as it is not zero
        case ordered_json::value_t::string:
            // Text is judged by being empty or not, so "false" and "0" both count as true.
            return !value.get_ref<const std::string&>().empty();
        case ordered_json::value_t::binary:
            return !value.get_binary().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object:
            return !value.empty();
    }
    return false;
}

std::optional<long long> json_whole_number(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Must precede the is_number_integer test, which also accepts unsigned values; one above
    // LLONG_MAX would not fit the signed read there.
    if (value.is_number_unsigned()) {
        const auto number = value.get<unsigned long long>();
        return number > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(number);
    }
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) return whole_from_double(value.get<double>());
    if (value.is_string()) return whole_from_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

bool is_deleted(const ordered_json& set) {
    const ordered_json* value = member(set, "deleted");
    return value && json_truthy(*value);
}

bool schedule_enabled(const ordered_json& set) {
    const ordered_json* value = member(set, "schedule_enabled");
    return !value || json_truthy(*value);
}

const ordered_json* retry_state_of(const ordered_json& set) {
    const ordered_json* state = member(set, "retry_state");
    return state && state->is_object() ? state : nullptr;
}

// Judges by the policy as it is now: lowering the limit to 2 ends a chain that already counts 2
// attempts. It checks neither the pause switch nor whether the time has come, so callers test
// schedule_enabled themselves.
bool retry_queued(const ordered_json& set) {
    const ordered_json* state = retry_state_of(set);
    if (!state || optional_text(*state, "status") != "waiting") return false;
    const RetryPolicy policy = retry_policy(set);
    if (!policy.enabled || attempts_of(state) >= policy.max_attempts) return false;
    // A due time that cannot be read can never be reached; the chain counts as finished.
    const ordered_json* due = member(*state, "next_attempt_at");
    return due && parse_time(*due).has_value();
}

}  // namespace halvane
