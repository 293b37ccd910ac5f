// The one place that writes and reads times: ISO 8601 text of UTC instants, the catalogue's STAMP names,
// and the conversion between local wall-clock readings and instants under the PC's time-zone rules.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;      // an absolute UTC instant
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;  // a wall-clock reading, no zone

Instant utc_now();
LocalTime local_now();

// Wall clock <-> instant with the PC's time zone (the TZ rules of the C library). A reading that the clocks
// skip (spring forward) maps after the gap; a repeated reading maps to its first occurrence.
Instant local_to_utc(LocalTime value);
LocalTime utc_to_local(Instant value);

// "2026-12-20T22:15:46.123456+00:00"; the fraction is left out when it is zero.
std::string iso_utc(Instant value);

// How a parsed text without an offset is read.
enum class MissingOffset { utc, local };

// Accepts a bare date (midnight), a date-time with "T" or a blank between, seconds and a fraction optional,
// and an offset "Z", "+HH", "+HH:MM", "+HHMM" or "+HH:MM:SS". Nullopt for anything else.
std::optional<Instant> parse_iso(std::string_view text, MissingOffset missing = MissingOffset::utc);

// The same grammar read as a wall-clock reading; an offset, when present, is ignored.
std::optional<LocalTime> parse_iso_local(std::string_view text);

// "2026-12-15": the calendar date of a reading.
std::string iso_date(LocalTime value);
// "2026-W51": the ISO week-numbering year and week of a reading.
std::string iso_week(LocalTime value);
// "2026-12-15T09:30:00" without an offset, for wall-clock readings in messages and tests.
std::string iso_local(LocalTime value);

// STAMP: "2026-12-20T22-15-46-123456", always UTC, 26 characters; stamps sort as text in time order.
std::string stamp(Instant value);
bool is_stamp(std::string_view text);
std::optional<Instant> parse_stamp(std::string_view text);

}  // namespace halvane
