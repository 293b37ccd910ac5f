// The schedule parser and the schedule arithmetic on arbitrary set records: every function takes the record
// as stored and never throws for bad data.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/scheduling/schedules.h"
#include "util/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto schedule = halvane::parse_schedule(text)) {
        if (schedule->hour < 0 || schedule->hour > 23 || schedule->minute < 0 || schedule->minute > 59) std::abort();
    }
    (void)halvane::describe_schedule(text);

    halvane::ordered_json set = halvane::ordered_json::parse(text, nullptr, false);
    if (set.is_discarded() || !set.is_object()) set = {{"schedule", text}};
    const halvane::LocalTime now = std::chrono::local_days{std::chrono::year{2026} / 12 / 21} + std::chrono::hours(5);
    (void)halvane::schedule_text(set);
    (void)halvane::schedule_period(set, now);
    (void)halvane::next_scheduled_run(set, now);
    (void)halvane::is_due(set, now);
    (void)halvane::retry_policy(set);
    (void)halvane::next_run(set, now);
    (void)halvane::protection_status(set, now);
    return 0;
}
