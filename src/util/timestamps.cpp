/*
 * Converts between time points and their text, and between UTC and the PC's wall clock. Parsing
 * first fills a plain set of checked fields, which are then composed into a time point of either
 * clock; writing goes the other way through a shared formatter. The zone rules enter at a single
 * helper that asks the C library for the local reading of a UTC second, and the reverse conversion
 * is solved by probing that helper. The rest is calendar arithmetic that does not depend on the
 * zone.
 */
#include "util/timestamps.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace halvane {
namespace {

using namespace std::chrono;

// `has_offset` tells an explicit zero offset such as "Z" from a missing one, which parse_iso
// treats differently. Offsets are positive east of UTC.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    bool has_offset = false;
    int offset_seconds = 0;
};

bool digits(std::string_view text, size_t pos, size_t count, int& out) {
    // Callers may probe past the end of the text, since too few characters is just a failure.
    // `out` is written only on success, so a failed probe leaves the caller's default in place.
    if (pos + count > text.size()) return false;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

std::optional<Fields> parse_fields(std::string_view text) {
    Fields f;
    // The length test comes before the indexing of positions 4 and 7, so short text is refused
    // without reading outside it.
    if (!digits(text, 0, 4, f.year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, f.month) ||
        text[7] != '-' || !digits(text, 8, 2, f.day))
        return std::nullopt;
    size_t pos = 10;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
        ++pos;
        if (!digits(text, pos, 2, f.hour)) return std::nullopt;
        pos += 2;
        // Minutes may be missing too, so "2026-12-20T22" reads as 22:00, while a "T" with nothing
        // after it has already failed.
        if (pos < text.size() && text[pos] == ':') {
            if (!digits(text, pos + 1, 2, f.minute)) return std::nullopt;
            pos += 3;
            if (pos < text.size() && text[pos] == ':') {
                if (!digits(text, pos + 1, 2, f.second)) return std::nullopt;
                pos += 3;
                if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                    ++pos;
                    size_t count = 0;
                    int micro = 0;
                    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
                        // Digits beyond the sixth are consumed but dropped, which truncates to
                        // microseconds and keeps a long fraction from overflowing the int.
                        if (count < 6) micro = micro * 10 + (text[pos] - '0');
                        ++count;
                        ++pos;
                    }
                    if (count == 0) return std::nullopt;
                    // Short fractions are scaled up to microseconds: ".5" gives 5, then five
                    // multiplications make 500000.
                    for (size_t i = count; i < 6; ++i) micro *= 10;
                    f.micro = micro;
                }
            }
        }
        if (pos < text.size()) {
            const char sign = text[pos];
            if (sign == 'Z' || sign == 'z') {
                f.has_offset = true;
                ++pos;
            } else if (sign == '+' || sign == '-') {
                int oh = 0, om = 0, os = 0;
                if (!digits(text, pos + 1, 2, oh)) return std::nullopt;
                pos += 3;
                if (pos < text.size() && text[pos] == ':') {
                    if (!digits(text, pos + 1, 2, om)) return std::nullopt;
                    pos += 3;
                    if (pos < text.size() && text[pos] == ':') {
                        if (!digits(text, pos + 1, 2, os)) return std::nullopt;
                        pos += 3;
                    }
                } else if (digits(text, pos, 2, om)) {
                    // This is the form without a colon, as in "+0530". In "+053" the two-digit
                    // probe fails, `pos` stays on the 3 and the final length check refuses the
                    // text.
                    pos += 2;
                }
                if (oh > 23 || om > 59 || os > 59) return std::nullopt;
                f.has_offset = true;
                // The sign covers the whole offset: "-05:30" gives -(18000 + 1800) = -19800.
                f.offset_seconds = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60 + os);
            }
        }
        if (pos != text.size()) return std::nullopt;
    }
    // A second of 60 and an hour of 24 are refused. The calendar check after it turns down dates
    // such as 30 February.
    if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    if (!year_month_day{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}}.ok())
        return std::nullopt;
    // The calendar type accepts year 0, so it has to be excluded separately.
    if (f.year < 1) return std::nullopt;
    return f;
}

template <typename Clock>
time_point<Clock, microseconds> compose(const Fields& f) {
    // The day count since the epoch is relabelled for the chosen clock, so the same fields can
    // become an instant or a wall-clock reading. Neither the zone nor the parsed offset is applied
    // here; the caller does that.
    const auto days = time_point<Clock, std::chrono::days>(sys_days{
        year{f.year} / month{static_cast<unsigned>(f.month)} /
        day{static_cast<unsigned>(f.day)}}.time_since_epoch());
    return time_point<Clock, microseconds>(days) + hours{f.hour} + minutes{f.minute} + seconds{f.second} +
           microseconds{f.micro};
}

std::string format_fields(LocalTime value, const char* date_time_separator, const char* time_separator,
                          bool always_fraction, bool with_fraction) {
    // floor rounds towards the past, so readings before 1970 also get the right day and a time of
    // day that is not negative: one microsecond before the epoch is 23:59:59.999999 on 1969-12-31.
    const auto day_point = floor<days>(value);
    const year_month_day ymd{day_point};
    const hh_mm_ss<microseconds> time{value - day_point};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%s%02d%s%02d%s%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), date_time_separator,
                  static_cast<int>(time.hours().count()), time_separator, static_cast<int>(time.minutes().count()),
                  time_separator, static_cast<int>(time.seconds().count()));
    std::string out = buffer;
    const auto micro = time.subseconds().count();
    if (with_fraction && (always_fraction || micro != 0)) {
        // `always_fraction` also picks the mark before the fraction: the time separator in that
        // style, a point otherwise. Padding to six digits keeps 5 microseconds as 000005.
        std::snprintf(buffer, sizeof buffer, "%s%06lld", always_fraction ? time_separator : ".",
                      static_cast<long long>(micro));
        out += buffer;
    }
    return out;
}

// Seconds of the wall-clock reading that the PC shows at the UTC second `u`, counted from the epoch.
long long local_seconds_at(long long u) {
    const std::time_t t = static_cast<std::time_t>(u);
    std::tm tm{};
    {
        // std::localtime shares one buffer and reads the time-zone rules afresh; the lock makes it safe for
        // the scheduler and worker threads alike.
        static std::mutex lock;
        std::lock_guard guard(lock);
        if (const std::tm* local = std::localtime(&t)) tm = *local;
    }
    // std::tm counts years from 1900 and months from 0.
    const auto day_point = sys_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                                    day{static_cast<unsigned>(tm.tm_mday)}};
    // The local reading is counted as if it were UTC, so the result minus `u` is the zone's offset
    // at that moment. One hour east of UTC, `u` = 0 gives 3600.
    return day_point.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace

Instant utc_now() { return time_point_cast<microseconds>(system_clock::now()); }

LocalTime local_now() { return utc_to_local(utc_now()); }

LocalTime utc_to_local(Instant value) {
    // The C library works in whole seconds, so the fraction is split off and added back unchanged.
    // With floor it is not negative, even before 1970.
    const auto whole = floor<seconds>(value);
    const long long u = whole.time_since_epoch().count();
    return LocalTime(seconds{local_seconds_at(u)}) + (value - whole);
}

Instant local_to_utc(LocalTime value) {
    // Solve local(u) == t for u, preferring the earlier solution of a repeated hour; inside a skipped hour
    // take the later of the two candidates, so the reading falls after the gap.
    const auto whole = floor<seconds>(value);
    const auto fraction = value - whole;
    const long long t = whole.time_since_epoch().count();
    const long long max_fold = 24 * 3600;
    // `a` is the offset found by treating the reading itself as UTC. Near a clock change it may be
    // the wrong one, so `u1` is only a first guess, which `t1` checks.
    const long long a = local_seconds_at(t) - t;
    const long long u1 = t - a;
    const long long t1 = local_seconds_at(u1);
    long long b = 0;
    if (t1 == t) {
        // `u1` fits, but a repeated reading has an earlier solution too. The offset one day before
        // reveals a recent change; if it is the same, `u1` is the answer.
        const long long u2 = u1 - max_fold;
        b = local_seconds_at(u2) - u2;
        if (a == b) return Instant(seconds{u1}) + fraction;
    } else {
        // The guess missed, so the offset in force at `u1` is tried instead.
        b = t1 - u1;
    }
    // Take a zone that goes from +2 to +1 at 01:00 UTC and the repeated reading 02:30. `a` is one
    // hour and `u1` is 01:30 UTC; `b` is two hours and `u2` is 00:30 UTC, which also reads 02:30
    // and comes first.
    const long long u2 = t - b;
    const long long t2 = local_seconds_at(u2);
    long long u = 0;
    // `u2` is tested first because it is the earlier one in a repeated hour. If neither fits, the
    // reading was skipped: with +1 going to +2 at 01:00 UTC, 02:30 gives 00:30 and 01:30 UTC, and
    // the later one shows 03:30.
    if (t2 == t)
        u = u2;
    else if (t1 == t)
        u = u1;
    else
        u = std::max(u1, u2);
    return Instant(seconds{u}) + fraction;
}

std::string iso_utc(Instant value) {
    // The UTC count is only relabelled as a LocalTime to suit the formatter; no zone conversion
    // takes place.
    return format_fields(LocalTime(value.time_since_epoch()), "T", ":", false, true) + "+00:00";
}

std::optional<Instant> parse_iso(std::string_view text, MissingOffset missing) {
    const auto fields = parse_fields(text);
    if (!fields) return std::nullopt;
    if (!fields->has_offset) {
        if (missing == MissingOffset::local) return local_to_utc(compose<local_t>(*fields));
        return compose<system_clock>(*fields);
    }
    // The fields are ahead of UTC by the offset, so it is subtracted: 12:00+02:00 becomes 10:00
    // UTC.
    return compose<system_clock>(*fields) - seconds{fields->offset_seconds};
}

std::optional<LocalTime> parse_iso_local(std::string_view text) {
    // An offset does not change the result but must still be well formed, so "+25:00" makes the
    // whole text fail.
    const auto fields = parse_fields(text);
    if (!fields) return std::nullopt;
    return compose<local_t>(*fields);
}

std::string iso_date(LocalTime value) {
    const year_month_day ymd{floor<days>(value)};
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buffer;
}

std::string iso_week(LocalTime when) {
    // The ISO week belongs to the year that holds its Thursday.
    const local_days day = floor<days>(when);
    // Monday encodes as 1 and Sunday as 7, so this goes back to Monday and on to Thursday. Friday
    // 2027-01-01 goes to 2026-12-31, which is 364 days after 1 January, and 364 / 7 + 1 gives
    // 2026-W53.
    const local_days thursday = day - days{static_cast<int>(weekday{day}.iso_encoding()) - 1} + days{3};
    const year iso_year = year_month_day{thursday}.year();
    const auto week = (thursday - local_days{iso_year / January / 1}).count() / 7 + 1;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-W%02d", static_cast<int>(iso_year), static_cast<int>(week));
    return buffer;
}

std::string iso_local(LocalTime value) { return format_fields(value, "T", ":", false, false); }

// Hyphens replace the colons, which Windows does not allow in file names. Writing the fraction
// even when it is zero keeps the width fixed, which sorting as text and parse_stamp depend on.
std::string stamp(Instant value) { return format_fields(LocalTime(value.time_since_epoch()), "T", "-", true, true); }

bool is_stamp(std::string_view text) { return parse_stamp(text).has_value(); }

std::optional<Instant> parse_stamp(std::string_view text) {
    // YYYY-MM-DDTHH-MM-SS-ffffff, exactly and whole.
    if (text.size() != 26) return std::nullopt;
    // A "d" stands for any digit and other characters must match exactly, so a lower-case "t" or a
    // blank is refused here although parse_iso takes it.
    static constexpr const char* shape = "dddd-dd-ddTdd-dd-dd-dddddd";
    for (size_t i = 0; i < 26; ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return std::nullopt;
    }
    // The shape check has proved that the digits are there, so the results of these calls need no
    // test; the ranges still do.
    Fields f;
    digits(text, 0, 4, f.year);
    digits(text, 5, 2, f.month);
    digits(text, 8, 2, f.day);
    digits(text, 11, 2, f.hour);
    digits(text, 14, 2, f.minute);
    digits(text, 17, 2, f.second);
    digits(text, 20, 6, f.micro);
    if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    if (!year_month_day{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}}.ok())
        return std::nullopt;
    return compose<system_clock>(f);
}

}  // namespace halvane
