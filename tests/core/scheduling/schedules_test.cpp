// Schedule arithmetic, retry policy and protection status over set records as they are stored, including
// records with wrong types and the two daylight-saving changes of a real time zone.
#include "core/scheduling/schedules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvane {
namespace {

using namespace std::chrono;

// A wall-clock time carries no zone or offset, so the same value can name two instants or none
// around a clock change. Values are not range-checked here, so callers must pass a real date.
LocalTime wall(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Takes the same numbers as wall() but returns a point on the UTC timeline. Keeping the two as
// separate types means a local slot and a stored instant can be compared only after an explicit
// conversion.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Builds the smallest record the slot functions need. Without a consumed period the key is left
// out altogether rather than stored as null, so the record looks like a set that has not yet run
// on schedule.
ordered_json scheduled(const std::string& schedule, const std::optional<std::string>& consumed = std::nullopt) {
    ordered_json set = {{"id", "s1"}, {"name", "Documents"}, {"schedule", schedule}};
    if (consumed) set["last_schedule_period"] = *consumed;
    return set;
}

// One table holds accepted and rejected texts, so a change to the grammar shows up as a single
// failing row that prints its own text.
TEST(ParseSchedule, ReadsTheThreeFormsAndRejectsEverythingElse) {
    struct Case {
        std::string text;
        // An empty form means the text must be rejected; the remaining fields of such a row are
        // not compared.
        std::optional<ScheduleForm> form;
        // Days are numbered from Monday as 0 to Sunday as 6, in ascending order whatever order the
        // text uses.
        std::vector<int> days;
        int hour = 0;
        int minute = 0;
    };
    // Empty items between commas are dropped, but at least one day must remain: ",mon,,wed," gives
    // {0, 2}, while "," alone is rejected. Short and full day names work in any case and
    // duplicates merge, so "MON,Monday,sunday" gives {0, 6}. Hours and minutes may have one digit,
    // but a space, a sign, a missing minute or a third time part rejects the whole text.
    const std::vector<Case> cases = {
        {"days:mon,tue,wed,thu,fri,sat,sun:02:00", ScheduleForm::days, {0, 1, 2, 3, 4, 5, 6}, 2, 0},
        {"days:fri,mon:23:59", ScheduleForm::days, {0, 4}, 23, 59},
        {"days:MON,Monday,sunday:9:5", ScheduleForm::days, {0, 6}, 9, 5},
        {"days:,mon,,wed,:07:30", ScheduleForm::days, {0, 2}, 7, 30},
        {"daily:2:05", ScheduleForm::daily, {0, 1, 2, 3, 4, 5, 6}, 2, 5},
        {"weekly:thu:00:00", ScheduleForm::weekly, {3}, 0, 0},
        {"manual", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"hourly", std::nullopt, {}},
        {"daily:24:00", std::nullopt, {}},
        {"daily:02:60", std::nullopt, {}},
        {"daily:-1:00", std::nullopt, {}},
        {"daily: 2:00", std::nullopt, {}},
        {"daily:02:00:00", std::nullopt, {}},
        {"days::02:00", std::nullopt, {}},
        {"days:,:02:00", std::nullopt, {}},
        {"days:funday:02:00", std::nullopt, {}},
        {"days:mo:02:00", std::nullopt, {}},
        {"days:mon:02", std::nullopt, {}},
        {"days:mon:xx:00", std::nullopt, {}},
        {"weekly:mon:02:00:00", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto schedule = parse_schedule(c.text);
        // The assertion leaves the test on a mismatch, so below the `continue` both optionals are
        // known to hold a value and can be dereferenced.
        ASSERT_EQ(schedule.has_value(), c.form.has_value()) << c.text;
        if (!schedule) continue;
        EXPECT_EQ(schedule->form, *c.form) << c.text;
        // The parsed days are flags indexed by day. Collecting the set ones in index order makes
        // "fri,mon" come out as {0, 4}, which is why the expected lists must be sorted.
        std::vector<int> days;
        for (int day = 0; day < 7; ++day)
            if (schedule->days[day]) days.push_back(day);
        EXPECT_EQ(days, c.days) << c.text;
        EXPECT_EQ(schedule->hour, c.hour) << c.text;
        EXPECT_EQ(schedule->minute, c.minute) << c.text;
    }
}

// The description works on the text and is more lenient than parse_schedule, so a schedule that
// will not run can still get a readable description.
TEST(DescribeSchedule, DescribesEachFormAndEchoesAnythingElse) {
    // Day names keep their length and get one leading capital, so "MONDAY,fri" reads "Monday,
    // Fri". The time is copied as written, without padding: "9:05" stays "9:05". Text that lacks a
    // full time, such as "days:mon:02", comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"manual", "Manual · run whenever you need"},
        {"days:mon,tue,wed,thu,fri,sat,sun:02:00", "Mon, Tue, Wed, Thu, Fri, Sat, Sun at 02:00"},
        {"weekly:MONDAY,fri:9:05", "Monday, Fri at 9:05"},
        {"days:mon,,tue,:02:00", "Mon, Tue at 02:00"},
        {"days:funday:02:00", "Funday at 02:00"},  // day items are not checked here
        {"daily:7:5", "Every day at 7:5"},
        {"days:mon:02", "days:mon:02"},
        {"hourly", "hourly"},
        {"", ""},
    };
    for (const auto& [text, description] : cases) EXPECT_EQ(describe_schedule(text), description) << text;
}

// A missing key and a null both read as "manual", whereas a value of another type is turned into
// its text, so a bad entry stays visible instead of passing for a manual set.
TEST(ScheduleText, ReadsTheStoredValue) {
    EXPECT_EQ(schedule_text(ordered_json::object()), "manual");
    EXPECT_EQ(schedule_text(ordered_json{{"schedule", nullptr}}), "manual");
    EXPECT_EQ(schedule_text(ordered_json{{"schedule", "daily:02:00"}}), "daily:02:00");
    EXPECT_EQ(schedule_text(ordered_json{{"schedule", 5}}), "5");
    EXPECT_EQ(schedule_text(ordered_json("days:mon:02:00")), "manual");  // not a record at all
    // The number 5 becomes the text "5", which matches no schedule form, so the record simply has
    // no slot.
    EXPECT_FALSE(next_scheduled_run(ordered_json{{"schedule", 5}}, wall(2026, 12, 14, 8, 0)));
}

// The period is the key stored in last_schedule_period to mark a slot as used. Its shape depends
// on the form, which is why a weekly set runs once per week and the others once per date.
TEST(SchedulePeriod, IsTheIsoWeekForWeeklyAndTheDateOtherwise) {
    struct Case {
        std::string schedule;
        LocalTime when;
        std::string period;
    };
    // An ISO week belongs to the year that holds its Thursday. Friday 2027-01-01 shares a week
    // with Thursday 2026-12-31, so it stays in 2026-W53 until Sunday 3 January, and Monday the 4th
    // opens 2027-W01. The reverse happens on 2024-12-30, whose Thursday is 2025-01-02, giving
    // 2025-W01. The year in the period can therefore differ from the calendar year.
    const std::vector<Case> cases = {
        {"weekly:mon:09:00", wall(2026, 12, 15, 23, 59), "2026-W51"},
        {"weekly:mon:09:00", wall(2026, 12, 31, 9, 0), "2026-W53"},
        {"weekly:mon:09:00", wall(2027, 1, 1, 0, 0), "2026-W53"},
        {"weekly:mon:09:00", wall(2027, 1, 3, 23, 59), "2026-W53"},
        {"weekly:mon:09:00", wall(2027, 1, 4, 0, 0), "2027-W01"},
        {"weekly:mon:09:00", wall(2024, 12, 30, 9, 0), "2025-W01"},
        {"days:mon:09:00", wall(2026, 12, 31, 9, 0), "2026-12-31"},
        {"daily:09:00", wall(2027, 1, 1, 0, 0), "2027-01-01"},
        {"manual", wall(2026, 3, 5, 12, 0), "2026-03-05"},
        {"weekly:funday:09:00", wall(2026, 12, 31, 9, 0), "2026-12-31"},  // invalid: the date
    };
    for (const auto& c : cases)
        EXPECT_EQ(schedule_period(scheduled(c.schedule), c.when), c.period) << c.schedule << " " << iso_local(c.when);
}

// Each row is checked through both next_scheduled_run and is_due, so the two cannot drift apart.
TEST(NextScheduledRun, FindsTheNextUnconsumedSlot) {
    struct Case {
        const char* name;
        std::string schedule;
        // The period already used, in the form schedule_period produces: a date for "days" and
        // "daily", an ISO week for "weekly".
        std::optional<std::string> consumed;
        LocalTime now;
        std::optional<LocalTime> slot;
    };
    // 2026-12-14 is a Monday in ISO week 2026-W51; the dates expected below follow from that.
    const auto monday = [](int h, int mi, int s = 0) { return wall(2026, 12, 14, h, mi, s); };
    // Today's slot is still returned after its time has passed, until its period is consumed;
    // slots of earlier days are not made up. With "daily:02:00" last consumed on the 10th, the
    // answer on the 14th at 10:00 is 02:00 that day, so the days between cost one run, not
    // several. For "weekly:mon,thu" with W51 consumed, Thursday the 17th is in the same week and
    // is skipped too, which leads to Monday the 21st. Across the year end, Friday 2027-01-01 still
    // counts as W53, so the next slot is Thursday the 7th.
    const std::vector<Case> cases = {
        {"before today's slot", "days:mon:09:00", std::nullopt, monday(8, 0), monday(9, 0)},
        {"at the slot", "days:mon:09:00", std::nullopt, monday(9, 0), monday(9, 0)},
        {"just after", "days:mon:09:00", std::nullopt, monday(9, 0, 1), monday(9, 0)},
        {"overdue today", "days:mon:09:00", "2026-12-07", monday(10, 0), monday(9, 0)},
        {"today consumed", "days:mon:09:00", "2026-12-14", monday(9, 30), wall(2026, 12, 21, 9, 0)},
        {"missed days run once", "daily:02:00", "2026-12-10", monday(10, 0), monday(2, 0)},
        {"weekend", "days:sat,sun:02:00", std::nullopt, monday(10, 0), wall(2026, 12, 19, 2, 0)},
        {"day names in any case", "days:MON,Monday:09:00", "2026-12-14", monday(10, 0), wall(2026, 12, 21, 9, 0)},
        {"doubled commas", "days:,wed,,:09:00", std::nullopt, monday(10, 0), wall(2026, 12, 16, 9, 0)},
        {"weekly skips the passed Monday", "weekly:mon:09:00", std::nullopt, wall(2026, 12, 16, 10, 0),
         wall(2026, 12, 21, 9, 0)},
        {"weekly runs once a week", "weekly:mon,thu:09:00", "2026-W51", monday(10, 0), wall(2026, 12, 21, 9, 0)},
        {"weekly, week not yet consumed", "weekly:mon,thu:09:00", "2026-W50", monday(10, 0), monday(9, 0)},
        {"weekly across the year end", "weekly:thu,fri:09:00", "2026-W53", wall(2027, 1, 1, 8, 0),
         wall(2027, 1, 7, 9, 0)},
        {"manual", "manual", std::nullopt, monday(10, 0), std::nullopt},
        {"daily:24:00", "daily:24:00", std::nullopt, monday(10, 0), std::nullopt},
        {"days::02:00", "days::02:00", std::nullopt, monday(10, 0), std::nullopt},
        {"days:funday:02:00", "days:funday:02:00", std::nullopt, monday(10, 0), std::nullopt},
        {"days:mon:02", "days:mon:02", std::nullopt, monday(10, 0), std::nullopt},
        {"hourly", "hourly", std::nullopt, monday(10, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        const ordered_json set = scheduled(c.schedule, c.consumed);
        EXPECT_EQ(next_scheduled_run(set, c.now), c.slot) << c.name;
        // The expected due state is derived from the expected slot: a slot equal to now is already
        // due, and a row without a slot is not due.
        EXPECT_EQ(is_due(set, c.now), c.slot && *c.slot <= c.now) << c.name;
    }
}

TEST(NextScheduledRun, DeletedAndPausedSetsHaveNoSlot) {
    const LocalTime now = wall(2026, 12, 14, 10, 0);
    ordered_json set = scheduled("daily:02:00");
    // Confirms that the plain record is due, so the negative results below can come only from the
    // keys that are changed.
    ASSERT_TRUE(is_due(set, now));
    // A stored null pauses the set just as false and 0 do, although a missing key leaves it
    // enabled, as the assertion above shows. Writing null is therefore not the same as removing
    // the key.
    for (const ordered_json& paused : {ordered_json(false), ordered_json(0), ordered_json(nullptr)}) {
        set["schedule_enabled"] = paused;
        EXPECT_FALSE(next_scheduled_run(set, now)) << paused;
        EXPECT_FALSE(is_due(set, now)) << paused;
    }
    // Scheduling is switched back on first, so that the deleted flag alone accounts for the
    // missing slot.
    set["schedule_enabled"] = true;
    set["deleted"] = true;
    EXPECT_FALSE(next_scheduled_run(set, now));
    // The value of the flag counts, not its presence: a stored false leaves the set active.
    set["deleted"] = false;
    EXPECT_TRUE(is_due(set, now));
}

// An offset is subtracted to reach UTC: 11:30 at +01:30 and 05:00 at -05:00 are both 10:00. A time
// without an offset is taken as UTC, not as local time, and a bare date means midnight.
TEST(ParseTime, ReadsStoredTimesAsUtcInstants) {
    const Instant ten = utc(2026, 3, 1, 10, 0);
    // An impossible date such as 30 February gives no value instead of rolling over into March.
    // Non-string values give no value either; the number 17 is not read as a timestamp.
    const std::vector<std::pair<ordered_json, std::optional<Instant>>> cases = {
        {"2026-03-01T10:00:00Z", ten},
        {"2026-03-01T10:00:00+00:00", ten},
        {"2026-03-01T10:00:00", ten},
        {"2026-03-01 10:00:00", ten},
        {"2026-03-01T11:30:00+01:30", ten},
        {"2026-03-01T05:00:00-05:00", ten},
        {"2026-03-01T10:00:00.250000Z", ten + milliseconds{250}},
        {"2026-03-01", utc(2026, 3, 1, 0, 0)},
        {17, std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"2026-02-30T10:00:00Z", std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {ordered_json::object(), std::nullopt},
    };
    for (const auto& [value, instant] : cases) EXPECT_EQ(parse_time(value), instant) << value;
}

// Conversion comes before clamping. A value that cannot be read as a whole number falls back to
// the default, while one that can be read but is out of range moves to the nearest limit.
TEST(RetryPolicy, ConvertsAndClampsEachKey) {
    // An empty record shows the defaults, which are also what unreadable values fall back to in
    // the table below.
    const RetryPolicy defaults = retry_policy(ordered_json::object());
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.max_attempts, 3);
    EXPECT_EQ(defaults.base_minutes, 5);
    EXPECT_EQ(defaults.cap_minutes, 120);

    struct Case {
        const char* key;
        ordered_json value;
        int expected;
    };
    // The ranges are 0 to 10 attempts, 1 to 240 base minutes and 1 to 1440 cap minutes. Numbers
    // are cut toward zero, so 2.9 gives 2 and -0.5 gives 0, but the string "7.0" is not a whole
    // number and yields the default 3. Values too large for an integer must clamp by sign rather
    // than wrap: 18446744073709551615 gives 10, not the 0 that a wrapped -1 would give. For base
    // minutes, false converts to 0 and is then raised to 1.
    const std::vector<Case> cases = {
        {"retry_max_attempts", "7", 7},
        {"retry_max_attempts", " 7 ", 7},
        {"retry_max_attempts", 99, 10},
        {"retry_max_attempts", -4, 0},
        {"retry_max_attempts", "x", 3},
        {"retry_max_attempts", "7.0", 3},
        {"retry_max_attempts", "", 3},
        {"retry_max_attempts", 2.9, 2},
        {"retry_max_attempts", -0.5, 0},
        {"retry_max_attempts", true, 1},
        {"retry_max_attempts", false, 0},
        {"retry_max_attempts", nullptr, 3},
        {"retry_max_attempts", ordered_json::array({1}), 3},
        {"retry_max_attempts", ordered_json::object(), 3},
        {"retry_max_attempts", "99999999999999999999", 10},
        {"retry_max_attempts", "-99999999999999999999", 0},
        {"retry_max_attempts", 1e300, 10},
        {"retry_max_attempts", 18446744073709551615ULL, 10},
        {"retry_base_minutes", 0, 1},
        {"retry_base_minutes", 500, 240},
        {"retry_base_minutes", false, 1},
        {"retry_base_minutes", "100", 100},
        {"retry_cap_minutes", 5000, 1440},
        {"retry_cap_minutes", -1, 1},
        {"retry_cap_minutes", "60", 60},
    };
    for (const auto& c : cases) {
        const RetryPolicy policy = retry_policy(ordered_json{{c.key, c.value}});
        const std::string key = c.key;
        // Any key not named here is compared with cap_minutes, so a row for a new key needs its
        // own branch.
        const int got = key == "retry_max_attempts"   ? policy.max_attempts
                        : key == "retry_base_minutes" ? policy.base_minutes
                                                      : policy.cap_minutes;
        EXPECT_EQ(got, c.expected) << c.key << " = " << c.value;
    }
}

// Emptiness and zero decide, not meaning: the string "no" is non-empty and so leaves retries on,
// as does an array holding a single 0. A stored null turns retries off, while a missing key keeps
// the default of on.
TEST(RetryPolicy, EnabledIsTheTruthValue) {
    for (const ordered_json& off : {ordered_json(false), ordered_json(0), ordered_json(0.0), ordered_json(""),
                                    ordered_json(nullptr), ordered_json::array(), ordered_json::object()})
        EXPECT_FALSE(retry_policy(ordered_json{{"retry_enabled", off}}).enabled) << off;
    for (const ordered_json& on : {ordered_json(true), ordered_json(1), ordered_json(0.5), ordered_json("no"),
                                   ordered_json::array({0}), ordered_json{{"a", 1}}})
        EXPECT_TRUE(retry_policy(ordered_json{{"retry_enabled", on}}).enabled) << on;
}

// Builds a set whose scheduled run failed and which now waits for a retry. The defaults put that
// retry at 10:05, five minutes after the 10:00 used as now by most callers.
ordered_json waiting_set(int attempts, const std::string& next_attempt_at = "2026-12-14T10:05:00+00:00") {
    // The slot of the 14th is already consumed, so the next regular slot is Monday the 21st. A
    // result on the 14th can then come only from the retry.
    ordered_json set = scheduled("days:mon:09:00", "2026-12-14");
    set["retry_state"] = {{"version", 1},
                          {"status", "waiting"},
                          {"run_id", "r1"},
                          {"attempts", attempts},
                          {"origin", "scheduled"},
                          {"started_at", "2026-12-14T09:00:00+00:00"},
                          {"next_attempt_at", next_attempt_at}};
    set["last_outcome"] = "failed";
    return set;
}

// A waiting retry wins over the regular slot only while the policy still permits it. Otherwise the
// answer falls back to the schedule, or to nothing when the set is paused, deleted or running.
TEST(NextRun, PrefersAWaitingRetryWhileThePolicyAllowsIt) {
    // With UTC as the local zone, the wall-clock now and the stored +00:00 times are on the same
    // scale.
    const halvane::testing::TimeZone zone("UTC");
    const LocalTime now = wall(2026, 12, 14, 10, 0);
    const LocalTime next_monday = wall(2026, 12, 21, 9, 0);

    const auto retry = next_run(waiting_set(1), now);
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->is_retry());
    EXPECT_EQ(retry->to_utc(), utc(2026, 12, 14, 10, 5));

    // Two attempts are used up and the limit is lowered to two after the retry was queued. The
    // policy is read afresh from the record, so the stored waiting state no longer counts and the
    // regular slot returns.
    ordered_json lowered = waiting_set(2);
    lowered["retry_max_attempts"] = 2;
    const auto slot = next_run(lowered, now);
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->is_retry());
    EXPECT_EQ(std::get<LocalTime>(slot->when), next_monday);
    EXPECT_EQ(slot->to_utc(), local_to_utc(next_monday));

    // With no attempts used the limit cannot be the reason, so the switch alone must cancel the
    // retry.
    ordered_json disabled = waiting_set(0);
    disabled["retry_enabled"] = false;
    // Comparing the whole variant checks the kind of time as well as its value: a regular slot is
    // held as local time, a retry as an instant.
    EXPECT_EQ(next_run(disabled, now)->when, (std::variant<Instant, LocalTime>{next_monday}));

    // A waiting retry whose time does not parse is a finished chain: the next slot comes next.
    EXPECT_EQ(next_run(waiting_set(0, "soon"), now)->when, (std::variant<Instant, LocalTime>{next_monday}));

    // Pausing holds back the queued retry as well, not just the regular slots.
    ordered_json paused = waiting_set(0);
    paused["schedule_enabled"] = false;
    EXPECT_FALSE(next_run(paused, now));

    // While a run is in progress no next run is given, not even the slot on the 21st.
    ordered_json running = waiting_set(0);
    running["retry_state"]["status"] = "running";
    EXPECT_FALSE(next_run(running, now));

    ordered_json deleted = waiting_set(0);
    deleted["deleted"] = true;
    EXPECT_FALSE(next_run(deleted, now));
}

// Several conditions can hold at once, and the first one in a fixed order supplies the label. The
// cases combine conditions to pin that order.
TEST(ProtectionStatus, LabelsInTheirOrder) {
    const LocalTime now = wall(2026, 12, 14, 10, 0);
    // The record is taken by value, so each case changes its own copy and the shared base records
    // stay as they were.
    const auto with = [](ordered_json set, const char* key, ordered_json value) {
        set[key] = std::move(value);
        return set;
    };
    ordered_json running = waiting_set(1);
    running["retry_state"]["status"] = "running";
    // This record also has last_outcome "failed", so it shows that the exhausted label is chosen
    // ahead of the general "Needs attention" one.
    ordered_json exhausted = waiting_set(3);
    exhausted["retry_state"]["status"] = "exhausted";
    ordered_json blocked = waiting_set(0);
    blocked["retry_state"]["status"] = "blocked";
    const ordered_json succeeded = {{"schedule", "days:mon:09:00"},
                                    {"last_outcome", "complete"},
                                    {"last_success_at", "2026-12-13T09:01:00+00:00"},
                                    {"retry_state", {{"status", "complete"}, {"attempts", 0}}}};

    // Running comes before paused, and paused before a waiting retry. The queued label names the
    // attempt to come, so one used attempt out of three reads "2/3" and none out of five reads
    // "1/5". A recorded success needs a time that parses: with "yesterday" the set counts as
    // having no successful backup, even though its last outcome is "complete".
    const std::vector<std::pair<ordered_json, std::string>> cases = {
        {with(running, "schedule_enabled", false), "Backup running"},
        {with(waiting_set(1), "schedule_enabled", false), "Automatic runs paused"},
        {waiting_set(1), "Retry 2/3 queued"},
        {with(waiting_set(0), "retry_max_attempts", "5"), "Retry 1/5 queued"},
        // A waiting state the policy no longer allows announces no retry.
        {with(waiting_set(2), "retry_max_attempts", 2), "Needs attention · last run not fully protected"},
        {with(waiting_set(0), "retry_enabled", false), "Needs attention · last run not fully protected"},
        {exhausted, "Retries exhausted · review History"},
        {blocked, "Needs attention · last run not fully protected"},
        {with(succeeded, "last_outcome", "partial"), "Needs attention · last run not fully protected"},
        {with(succeeded, "last_outcome", "cancelled"), "Needs attention · last run not fully protected"},
        {succeeded, "Last backup protected successfully"},
        {with(succeeded, "last_success_at", "yesterday"), "No successful backup recorded yet"},
        {ordered_json::object(), "No successful backup recorded yet"},
    };
    for (const auto& [set, label] : cases) EXPECT_EQ(protection_status(set, now).label, label) << set;
}

TEST(ProtectionStatus, FillsTheFields) {
    const halvane::testing::TimeZone zone("UTC");
    const LocalTime now = wall(2026, 12, 14, 10, 0);

    // No period is consumed here, so the 09:00 slot of the same day is still open at 10:00 and
    // must be reported as overdue.
    ordered_json set = {{"schedule", "days:mon:09:00"},
                        {"last_success_at", "2026-12-07T09:02:00Z"},
                        {"last_attempt_at", "2026-12-07T09:00:00+00:00"},
                        {"retry_state", {{"status", "complete"}, {"attempts", 0}}}};
    ProtectionStatus status = protection_status(set, now);
    ASSERT_TRUE(status.next_run);
    EXPECT_EQ(status.next_run->when, (std::variant<Instant, LocalTime>{wall(2026, 12, 14, 9, 0)}));
    EXPECT_TRUE(status.overdue);
    EXPECT_EQ(status.last_success, utc(2026, 12, 7, 9, 2));
    EXPECT_EQ(status.last_attempt, utc(2026, 12, 7, 9, 0));
    EXPECT_EQ(status.retry_status, "complete");
    EXPECT_EQ(status.retry_attempts, 0);

    status = protection_status(waiting_set(2), now);
    EXPECT_TRUE(status.next_run && status.next_run->is_retry());
    EXPECT_FALSE(status.overdue);  // the retry is due at 10:05
    EXPECT_EQ(status.retry_status, "waiting");
    EXPECT_EQ(status.retry_attempts, 2);
    // The same record one minute past its retry time: an overdue retry is judged by
    // next_attempt_at, not by the regular slot.
    EXPECT_TRUE(protection_status(waiting_set(2), wall(2026, 12, 14, 10, 6)).overdue);

    // An empty record must leave the optional fields empty and the attempt count at zero, so
    // callers can tell "unknown" from a real value.
    status = protection_status(ordered_json::object(), now);
    EXPECT_FALSE(status.next_run);
    EXPECT_FALSE(status.overdue);
    EXPECT_FALSE(status.retry_status);
    EXPECT_FALSE(status.last_success);
    EXPECT_EQ(status.retry_attempts, 0);
}

// Records are read as stored, so a wrong type in one field must cost no more than that field and
// must not raise an exception in the caller.
TEST(Schedules, RecordsOfAnyShapeNeverThrow) {
    // The first four entries are not objects at all; the others are objects with wrong types
    // inside. The last entry must stay last, because the check after the loop picks it with
    // back().
    const std::vector<ordered_json> records = {
        nullptr,
        17,
        "days:mon:09:00",
        ordered_json::array({1, 2}),
        {{"schedule", {{"a", 1}}},
         {"schedule_enabled", ordered_json::array()},
         {"last_schedule_period", 3},
         {"retry_state", "waiting"},
         {"retry_max_attempts", ordered_json::array({1})},
         {"last_success_at", 17},
         {"last_attempt_at", ordered_json::object()},
         {"last_outcome", 5}},
        {{"schedule", "days:mon:09:00"},
         {"deleted", "no"},
         {"retry_state", {{"status", 1}, {"attempts", "x"}, {"next_attempt_at", ordered_json::array()}}}},
        {{"schedule", "daily:02:00"}, {"retry_state", {{"status", "waiting"}, {"attempts", {{"n", 1}}}}}},
    };
    const LocalTime now = wall(2026, 12, 14, 10, 0);
    for (const auto& record : records) {
        // Results are discarded on purpose, since this block checks for exceptions alone. A new
        // function that reads set records belongs in this list.
        EXPECT_NO_THROW({
            describe_schedule(schedule_text(record));
            schedule_period(record, now);
            next_scheduled_run(record, now);
            is_due(record, now);
            retry_policy(record);
            next_run(record, now);
            protection_status(record, now);
        }) << record;
    }
    // A waiting retry without a usable time is not announced as queued: it can never run.
    const ProtectionStatus status = protection_status(records.back(), now);
    // The state says "waiting" but there is no next_attempt_at, so the label falls through to the
    // one for a set without a recorded success.
    EXPECT_EQ(status.label, "No successful backup recorded yet");
}

// Calls each function without its time argument, so the result depends on the real clock and the
// checks must hold at any hour.
TEST(Schedules, DefaultNowReadsTheClock) {
    // A midnight slot on every day with nothing consumed guarantees an open slot today, whenever
    // the test runs.
    const ordered_json set = scheduled("days:mon,tue,wed,thu,fri,sat,sun:00:00");
    // The date is read before and after the calls, so a run that crosses midnight may match either
    // day and does not fail by chance.
    const std::string before = iso_date(local_now());
    const auto slot = next_scheduled_run(set);
    const bool due = is_due(set);  // today's midnight slot has always begun
    const std::string after = iso_date(local_now());
    ASSERT_TRUE(slot);
    EXPECT_TRUE(due);
    EXPECT_TRUE(iso_date(*slot) == before || iso_date(*slot) == after) << iso_local(*slot);
    EXPECT_TRUE(next_run(set).has_value());
    EXPECT_TRUE(protection_status(set).next_run.has_value());
}

// The slot at 02:30 does not exist on this day. It must still run once, right after the jump, and
// not be lost until the next Sunday.
TEST(DaylightSaving, SlotInTheSpringGapFallsDueAfterTheGap) {
    const halvane::testing::TimeZone zone("Europe/Berlin");
    // On 2026-03-29 the clocks jump from 02:00 to 03:00 (01:00 UTC).
    ASSERT_EQ(utc_to_local(utc(2026, 3, 29, 0, 59, 59)), wall(2026, 3, 29, 1, 59, 59));
    ASSERT_EQ(utc_to_local(utc(2026, 3, 29, 1, 0)), wall(2026, 3, 29, 3, 0));

    // The previous Sunday is consumed, so the slot under test is the one on the 29th.
    ordered_json set = scheduled("days:sun:02:30", "2026-03-22");
    const LocalTime before = utc_to_local(utc(2026, 3, 29, 0, 59, 59));
    EXPECT_FALSE(is_due(set, before));
    EXPECT_EQ(next_scheduled_run(set, before), wall(2026, 3, 29, 2, 30));

    // One second after `before`, the local clock already reads 03:00. Since is_due compares
    // wall-clock times, 02:30 has passed and the slot is due without being converted to an
    // instant.
    const LocalTime after = utc_to_local(utc(2026, 3, 29, 1, 0));
    EXPECT_TRUE(is_due(set, after));

    // The slot names no instant; converting it for `overdue` lands after the gap and does not fail.
    ProtectionStatus status;
    ASSERT_NO_THROW(status = protection_status(set, after));
    ASSERT_TRUE(status.next_run);
    // Only a lower bound is checked, so the conversion may choose its instant as long as it does
    // not fall before the jump.
    EXPECT_GE(status.next_run->to_utc(), utc(2026, 3, 29, 1, 0));
    // At 02:00 UTC, which is 04:00 local time, the slot must be overdue under the instant its
    // conversion chose.
    EXPECT_TRUE(protection_status(set, utc_to_local(utc(2026, 3, 29, 2, 0))).overdue);

    // Storing the period of the run time marks the slot as used, after which the search moves on
    // to Sunday 5 April.
    set["last_schedule_period"] = schedule_period(set, after);
    EXPECT_EQ(set["last_schedule_period"], "2026-03-29");
    EXPECT_FALSE(is_due(set, after));
    EXPECT_EQ(next_scheduled_run(set, after), wall(2026, 4, 5, 2, 30));
}

// A slot in the repeated hour is reached twice by the local clock, and the consumed period is what
// keeps it from running twice.
TEST(DaylightSaving, SlotInTheRepeatedAutumnHourRunsOnce) {
    const halvane::testing::TimeZone zone("Europe/Berlin");
    // On 2026-10-25 the clocks go back from 03:00 to 02:00 (01:00 UTC), so 02:30 is read twice.
    const LocalTime first = utc_to_local(utc(2026, 10, 25, 0, 30));
    // An hour of real time separates the two readings: 00:30 UTC at +02:00 and 01:30 UTC at +01:00
    // both read 02:30. As local times they are equal, so no comparison of wall-clock values can
    // tell them apart.
    const LocalTime second = utc_to_local(utc(2026, 10, 25, 1, 30));
    ASSERT_EQ(first, wall(2026, 10, 25, 2, 30));
    ASSERT_EQ(second, first);

    ordered_json set = scheduled("days:sun:02:30", "2026-10-18");
    ASSERT_TRUE(is_due(set, first));
    // Without this stored date the second 02:30 would be due again, because the time alone looks
    // the same.
    set["last_schedule_period"] = schedule_period(set, first);

    EXPECT_FALSE(is_due(set, second));
    EXPECT_EQ(next_scheduled_run(set, second), wall(2026, 11, 1, 2, 30));
    // The local time 02:30 names two instants here, and the status must cope with that ambiguity
    // without raising an exception.
    EXPECT_NO_THROW(protection_status(set, second));
}

}  // namespace
}  // namespace halvane
