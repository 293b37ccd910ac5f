// Stored times, STAMP names and the wall-clock conversions under real time-zone rules (Europe/Berlin, whose
// clocks skip 02:00-03:00 on 2026-03-29 and repeat 02:00-03:00 on 2026-10-25).
#include "util/timestamps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "support/test_support.h"

namespace halvane {
namespace {

using namespace std::chrono;

// Builds an instant from calendar fields. The time parts are added as durations without a range
// check, so an hour of 24 would simply run into the next day.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return Instant(sys_days{year{y} / month{mo} / day{d}}) + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The same for a wall-clock reading. local_days belongs to no zone, so the result has a different
// type from an Instant, and the compiler refuses to mix the two without a conversion.
LocalTime wall(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return LocalTime(local_days{year{y} / month{mo} / day{d}}) + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(IsoUtc, WritesMicrosecondsOnlyWhenThereAreAny) {
    struct Case {
        Instant value;
        const char* expected;
    };
    // A fraction always has six digits: 1 microsecond is .000001. The time half a second before
    // 1970 is a negative count, which must be rounded down to 23:59:59 plus .5 and not towards
    // zero. Years are padded to four digits, so 812 becomes 0812.
    const Case cases[] = {
        {utc(2026, 12, 20, 22, 15, 46, 123456), "2026-12-20T22:15:46.123456+00:00"},
        {utc(2026, 12, 20, 22, 15, 46), "2026-12-20T22:15:46+00:00"},
        {utc(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000001+00:00"},
        {utc(2026, 1, 2, 3, 4, 5, 500000), "2026-01-02T03:04:05.500000+00:00"},
        {utc(1970, 1, 1), "1970-01-01T00:00:00+00:00"},
        {utc(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500000+00:00"},
        {utc(812, 3, 4, 5, 6, 7), "0812-03-04T05:06:07+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_utc(c.value), c.expected);
}

TEST(ParseIso, ReadsOffsetsFractionsAndShortForms) {
    struct Case {
        const char* text;
        const char* expected;  // iso_utc of the instant read
    };
    // The offset is subtracted to reach UTC: 22:15:46+05:30 gives 16:45:46, and 22:15:46-0800
    // gives 06:15:46 on the next day. Offsets may carry seconds, minutes and seconds may be left
    // out of the time, and a comma may stand before the fraction.
    const Case cases[] = {
        {"2026-12-20T22:15:46Z", "2026-12-20T22:15:46+00:00"},
        {"2026-12-20T22:15:46+00:00", "2026-12-20T22:15:46+00:00"},
        {"2026-12-20T22:15:46.123456+00:00", "2026-12-20T22:15:46.123456+00:00"},
        {"2026-12-20T22:15:46+05:30", "2026-12-20T16:45:46+00:00"},
        {"2026-12-20T22:15:46-0800", "2026-12-21T06:15:46+00:00"},
        {"2026-12-20T22:15:46+01", "2026-12-20T21:15:46+00:00"},
        {"2026-12-20T22:15:46+05:30:15", "2026-12-20T16:45:31+00:00"},
        {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00+00:00"},
        {"2026-12-20T22:15-03:00", "2026-12-21T01:15:00+00:00"},
        {"2026-12-20T22Z", "2026-12-20T22:00:00+00:00"},
        {"2026-12-20 22:15:46", "2026-12-20T22:15:46+00:00"},
        {"2026-12-20", "2026-12-20T00:00:00+00:00"},
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00+00:00"},
        // Fractions of any length up to nine digits; beyond six they are cut, not rounded.
        {"2026-12-20T22:15:46.1Z", "2026-12-20T22:15:46.100000+00:00"},
        {"2026-12-20T22:15:46.12Z", "2026-12-20T22:15:46.120000+00:00"},
        {"2026-12-20T22:15:46.123Z", "2026-12-20T22:15:46.123000+00:00"},
        {"2026-12-20T22:15:46.1234Z", "2026-12-20T22:15:46.123400+00:00"},
        {"2026-12-20T22:15:46.12345Z", "2026-12-20T22:15:46.123450+00:00"},
        {"2026-12-20T22:15:46.1234567Z", "2026-12-20T22:15:46.123456+00:00"},
        {"2026-12-20T22:15:46.12345678Z", "2026-12-20T22:15:46.123456+00:00"},
        {"2026-12-20T22:15:46.999999999Z", "2026-12-20T22:15:46.999999+00:00"},
        {"2026-12-20T22:15:46,5", "2026-12-20T22:15:46.500000+00:00"},
        {"2026-12-20T22:15:46.000000+00:00", "2026-12-20T22:15:46+00:00"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_iso(c.text);
        // This has to be an ASSERT, because the next line reads the optional's content.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // Comparing through iso_utc gives readable failures, but it leans on the iso_utc test
        // above: an error there would show up here as well.
        EXPECT_EQ(iso_utc(*parsed), c.expected) << c.text;
    }
}

TEST(ParseIso, RefusesWhatIsNotADateTime) {
    // Some of these have the right shape and fail only on the calendar or clock: 2025 has no 29
    // February, although 2024 above does, and hour 24 and second 60 are refused. An offset needs a
    // time before it, so "2026-12-20Z" fails too.
    const char* refused[] = {
        "",
        "garbage",
        "20261220",
        "2026-1-01",
        "2026-13-01",
        "2026-00-10",
        "2026-02-30",
        "2026-02-30T10:00:00",
        "2025-02-29",
        "0000-01-01",
        "2026-12-20T24:00",
        "2026-12-20T24:00:00",
        "2026-12-20T23:60",
        "2026-12-20T23:59:60",
        "2026-12-20T",
        "2026-12-20x",
        "2026-12-20Z",
        "2026-12-20T10:00:00Zjunk",
        "2026-12-20T10:00:00 ",
        " 2026-12-20T10:00:00",
        "2026-12-20T10:00:00.",
        "2026-12-20T10:00:00.5x",
        "2026-12-20T10:00:00+24:00",
        "2026-12-20T10:00:00+05:60",
        "2026-12-20T10:00:00+05:3",
        "2026-12-20T10:00:00+5",
        "2026-12-20T1:00:00",
        "2026-12-20T10:0:00",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(parse_iso(text).has_value()) << text;
        EXPECT_FALSE(parse_iso(text, MissingOffset::local).has_value()) << text;
        // The local reader ignores the value of an offset but still checks its form, so "+24:00"
        // and "+05:3" are refused here as well.
        EXPECT_FALSE(parse_iso_local(text).has_value()) << text;
    }
}

TEST(ParseIso, ReadsATextWithoutOffsetAsUtcOrAsLocalTime) {
    // The zone must be set before the first local reading, and it goes back to the previous one
    // when the test ends, so later tests are not affected.
    halvane::testing::TimeZone berlin("Europe/Berlin");
    struct Case {
        const char* text;
        MissingOffset missing;
        const char* expected;
    };
    // Berlin is one hour ahead of UTC in January and two in July, so noon gives 11:00 and 10:00. A
    // date alone means local midnight, which in July is 22:00 UTC on the day before.
    const Case cases[] = {
        {"2026-01-15T12:00:00", MissingOffset::utc, "2026-01-15T12:00:00+00:00"},
        {"2026-01-15T12:00:00", MissingOffset::local, "2026-01-15T11:00:00+00:00"},
        {"2026-07-15T12:00:00.25", MissingOffset::local, "2026-07-15T10:00:00.250000+00:00"},
        {"2026-07-15", MissingOffset::local, "2026-07-14T22:00:00+00:00"},
        // An offset in the text always wins.
        {"2026-07-15T12:00:00Z", MissingOffset::local, "2026-07-15T12:00:00+00:00"},
        {"2026-07-15T12:00:00+05:30", MissingOffset::local, "2026-07-15T06:30:00+00:00"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_iso(c.text, c.missing);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(iso_utc(*parsed), c.expected) << c.text;
    }
}

TEST(ParseIsoLocal, IgnoresAnOffset) {
    // No zone is set here, and the time is one that Berlin's clocks skip on that day: the function
    // returns the fields as written, with no zone rules and no offset applied.
    EXPECT_EQ(parse_iso_local("2026-03-29T02:30:00+05:00"), wall(2026, 3, 29, 2, 30));
    EXPECT_EQ(parse_iso_local("2026-03-29 02:30:00.5"), wall(2026, 3, 29, 2, 30, 0, 500000));
    EXPECT_EQ(parse_iso_local("2026-03-29"), wall(2026, 3, 29));
}

TEST(LocalTime, ConvertsUnderTheZoneRulesIncludingTheChangeovers) {
    halvane::testing::TimeZone berlin("Europe/Berlin");
    struct Case {
        LocalTime local;
        const char* expected;
    };
    // At 01:00 UTC on 29 March the clocks jump from 02:00 to 03:00. The skipped 02:30, read with
    // the old offset of one hour, is 01:30 UTC, which the clocks show as 03:30. So 02:00 and 03:00
    // both give 01:00 UTC. The last case, before 1970, has a negative count and must keep its
    // fraction.
    const Case cases[] = {
        {wall(2026, 1, 15, 12, 0, 0, 250000), "2026-01-15T11:00:00.250000+00:00"},
        {wall(2026, 7, 15, 12), "2026-07-15T10:00:00+00:00"},
        {wall(2026, 3, 29, 1, 59, 59), "2026-03-29T00:59:59+00:00"},
        // Skipped by the clocks: read with the offset before the change, which lands after the gap.
        {wall(2026, 3, 29, 2, 0), "2026-03-29T01:00:00+00:00"},
        {wall(2026, 3, 29, 2, 30), "2026-03-29T01:30:00+00:00"},
        {wall(2026, 3, 29, 3, 0), "2026-03-29T01:00:00+00:00"},
        {wall(2026, 10, 25, 1, 59, 59), "2026-10-24T23:59:59+00:00"},
        // Shown twice by the clocks: the first occurrence, still in summer time.
        {wall(2026, 10, 25, 2, 0), "2026-10-25T00:00:00+00:00"},
        {wall(2026, 10, 25, 2, 30), "2026-10-25T00:30:00+00:00"},
        {wall(2026, 10, 25, 3, 0), "2026-10-25T02:00:00+00:00"},
        {wall(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T22:59:59.999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_utc(local_to_utc(c.local)), c.expected) << iso_local(c.local);

    EXPECT_EQ(utc_to_local(utc(2026, 3, 29, 1, 30)), wall(2026, 3, 29, 3, 30));
    // These two instants lie an hour apart and give the same reading, one in summer time and one
    // in winter time. Going from UTC to local therefore loses information on this day.
    EXPECT_EQ(utc_to_local(utc(2026, 10, 25, 0, 30)), wall(2026, 10, 25, 2, 30));
    EXPECT_EQ(utc_to_local(utc(2026, 10, 25, 1, 30)), wall(2026, 10, 25, 2, 30));
    EXPECT_EQ(utc_to_local(utc(2026, 1, 15, 12, 0, 0, 7)), wall(2026, 1, 15, 13, 0, 0, 7));
    // One microsecond after 23:00 UTC is already 1970 in Berlin: the result crosses the epoch,
    // while the input is still a negative count.
    EXPECT_EQ(utc_to_local(utc(1969, 12, 31, 23, 0, 0, 1)), wall(1970, 1, 1, 0, 0, 0, 1));
}

TEST(LocalTime, RoundTripsEveryReadingAcrossBothChangeoverDays) {
    halvane::testing::TimeZone berlin("Europe/Berlin");
    for (const auto day : {local_days{2026y / 3 / 29}, local_days{2026y / 10 / 25}}) {
        for (auto t = LocalTime(day); t < LocalTime(day + days{1}); t += minutes{5}) {
            // The odd 123 microseconds show that the conversions carry the fraction through and do
            // not work in whole seconds only.
            const LocalTime reading = t + microseconds{123};
            const auto h = floor<hours>(reading - LocalTime(day)).count();
            // Only the March hour from 02:00 is left out, since a skipped 02:30 comes back as
            // 03:30. The repeated October hour stays in: it is read as the first pass, which shows
            // the same time again.
            const bool skipped = day == local_days{2026y / 3 / 29} && h == 2;
            if (!skipped) {
                EXPECT_EQ(utc_to_local(local_to_utc(reading)), reading) << iso_local(reading);
            }
        }
    }
    // Every instant of those days reads back as itself, except the second pass through the repeated hour,
    // which a wall-clock reading cannot tell from the first.
    for (auto u = utc(2026, 3, 28, 22); u < utc(2026, 3, 29, 22); u += minutes{5})
        EXPECT_EQ(local_to_utc(utc_to_local(u)), u) << iso_utc(u);
    // The range runs from local midnight to local midnight, which is 25 hours on this day: it
    // starts at UTC+2 and ends at UTC+1.
    for (auto u = utc(2026, 10, 24, 22); u < utc(2026, 10, 25, 23); u += minutes{5}) {
        // From 01:00 to 02:00 UTC the clocks show 02:00 to 03:00 for the second time. An instant
        // of 01:30 UTC reads 02:30, which is taken as the first pass and comes back as 00:30,
        // exactly one hour earlier.
        const bool second_pass = u >= utc(2026, 10, 25, 1) && u < utc(2026, 10, 25, 2);
        const Instant expected = second_pass ? u - hours{1} : u;
        EXPECT_EQ(local_to_utc(utc_to_local(u)), expected) << iso_utc(u);
    }
}

TEST(IsoDate, WritesTheCalendarDateOfAReading) {
    EXPECT_EQ(iso_date(wall(2026, 12, 15, 23, 59, 59, 999999)), "2026-12-15");
    EXPECT_EQ(iso_date(wall(2026, 1, 2)), "2026-01-02");
    EXPECT_EQ(iso_date(wall(1969, 12, 31, 12)), "1969-12-31");
    // iso_local writes whole seconds: the 250 microseconds of this reading do not appear.
    EXPECT_EQ(iso_local(wall(2026, 12, 15, 9, 30, 0, 250)), "2026-12-15T09:30:00");
}

TEST(Stamp, WritesTwentySixCharactersAndReadsThemBack) {
    struct Case {
        Instant value;
        const char* expected;
    };
    // Unlike iso_utc, a stamp always has its six fraction digits, even when they are zero, and
    // that keeps the length fixed: 10 for the date, 1 for the T, 8 for the time, 1 hyphen and 6
    // digits make 26.
    const Case cases[] = {
        {utc(2026, 12, 20, 22, 15, 46, 123456), "2026-12-20T22-15-46-123456"},
        {utc(2026, 12, 20, 22, 15, 46), "2026-12-20T22-15-46-000000"},
        {utc(2026, 1, 2, 3, 4, 5, 6), "2026-01-02T03-04-05-000006"},
        {utc(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23-59-59-999999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stamp(c.value), c.expected);
        EXPECT_TRUE(is_stamp(c.expected)) << c.expected;
        EXPECT_EQ(parse_stamp(c.expected), c.value) << c.expected;
    }
    // The current time cannot be known beforehand, so only the length and the form are checked.
    const std::string now = stamp(utc_now());
    EXPECT_EQ(now.size(), 26u);
    EXPECT_TRUE(is_stamp(now));
}

TEST(Stamp, RefusesEverythingButTheExactWholePattern) {
    // The length and the place of every character are fixed, and the fields must also form a real
    // time: 2026-02-30 fits the pattern but is no date. "+026" is there because a number reader
    // that accepts a sign would let it through.
    const char* refused[] = {
        "",
        "2026-12-20T22-15-46-12345",
        "2026-12-20T22-15-46-1234567",
        "2026-12-20T22-15-46-123456Z",
        " 2026-12-20T22-15-46-123456",
        "2026-12-20T22:15:46-123456",
        "2026-12-20T22-15-46.123456",
        "2026-12-20t22-15-46-123456",
        "2026-12-20 22-15-46-123456",
        "2026/12/20T22-15-46-123456",
        "2026-12-2aT22-15-46-123456",
        "+026-12-20T22-15-46-123456",
        "2026-02-30T22-15-46-123456",
        "2026-13-20T22-15-46-123456",
        "2026-12-20T24-00-00-000000",
        "2026-12-20T23-60-00-000000",
        "2026-12-20T23-59-60-000000",
        "2026-12-20T22:15:46.123456",
        "latest.json",
    };
    for (const char* text : refused) {
        // Both functions must refuse the same texts, so that a name accepted by is_stamp can also
        // be read by parse_stamp.
        EXPECT_FALSE(is_stamp(text)) << text;
        EXPECT_FALSE(parse_stamp(text).has_value()) << text;
    }
}

TEST(Stamp, SortsAsTextInTimeOrder) {
    // This list must stay in ascending order, as it is the expected result. It holds neighbours
    // that would sort wrongly without padding: microseconds 7 and 10 become 000007 and 000010, and
    // the hours 4 and 10 become 04 and 10.
    std::vector<Instant> instants = {
        utc(1999, 12, 31, 23, 59, 59, 999999),
        utc(2000, 1, 1),
        utc(2000, 1, 1, 0, 0, 0, 1),
        utc(2009, 9, 9, 9, 9, 9, 999999),
        utc(2010, 1, 1),
        utc(2026, 2, 3, 4, 5, 6, 7),
        utc(2026, 2, 3, 4, 5, 6, 10),
        utc(2026, 2, 3, 4, 5, 7),
        utc(2026, 2, 3, 10),
        utc(2026, 10, 1),
        utc(2026, 11, 30),
        utc(9999, 12, 31, 23, 59, 59, 999999),
    };
    std::vector<std::string> names;
    for (const auto& i : instants) names.push_back(stamp(i));
    // A fixed seed gives the same sequence of random numbers on each run, so a failure can be
    // repeated.
    std::mt19937 shuffle_source(7);
    std::shuffle(names.begin(), names.end(), shuffle_source);
    // Names are sorted as plain text, without being parsed; the loop below then checks that this
    // gave the order in time.
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < instants.size(); ++i) EXPECT_EQ(parse_stamp(names[i]), instants[i]) << names[i];
}

}  // namespace
}  // namespace halvane
