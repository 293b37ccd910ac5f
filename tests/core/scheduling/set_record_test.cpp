// The typed set record: what it reads leaves the record untouched, what it writes changes only that key in its
// place, and keys it does not know stay where they were.
#include "core/scheduling/set_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvane {
namespace {

// A record as an older or a newer client may have left it: odd types, keys of another version, known keys in an
// unusual order.
const char* const ODD_RECORD = R"({
  "zz_first": {"nested": [1, 2.50, "x"]},
  "retention_days": "45",
  "name": "Docs",
  "retry_state": {"attempts": 2.7, "status": "waiting", "extra": true, "next_attempt_at": "2026-01-01T00:00:00Z"},
  "id": "set-1",
  "schedule_enabled": 0,
  "owner_id": null,
  "sources": ["C:\\A", 7],
  "deleted": "",
  "salt": null,
  "future": "kept"
})";

// Keys come back in the record's own order, since ordered_json iterates in insertion order, so
// comparing two of these vectors checks position as well as presence.
std::vector<std::string> keys_of(const ordered_json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    return keys;
}

TEST(SetRecord, ReadingEveryPartLeavesTheRecordAsItWas) {
    const ordered_json stored = ordered_json::parse(ODD_RECORD);
    const BackupSet set(stored);
    // The stored value is the string "45". The getter yields the number 45, and the dump
    // comparison below shows that the string stays in the record.
    EXPECT_EQ(set.retention().days, 45);
    EXPECT_FALSE(set.schedule().enabled);
    // The entry 7 is not a string, so it is left out of the result while the stored array keeps
    // it.
    EXPECT_EQ(set.sources(), std::vector<std::string>{"C:\\A"});
    EXPECT_FALSE(set.deleted());
    EXPECT_TRUE(set.unowned());
    // A fractional count is cut, not rounded: 2.7 reads as 2.
    EXPECT_EQ(set.retry_state()->attempts(), 2);
    EXPECT_EQ(set.retry_state()->status(), "waiting");
    // A null salt reads as an empty string, so callers of this getter cannot tell the two apart.
    EXPECT_EQ(set.encryption().salt, "");
    EXPECT_EQ(set.to_json().dump(2), stored.dump(2));
    // This set has had no getter called on it, so a difference here would come from construction
    // or to_json alone.
    EXPECT_EQ(BackupSet(stored).to_json().dump(), stored.dump()) << "to_json gives back exactly what from_json took";
}

TEST(SetRecord, AChangeWritesItsKeyInPlaceAndKeepsUnknownKeys) {
    BackupSet set(ordered_json::parse(ODD_RECORD));
    const std::vector<std::string> before = keys_of(set.to_json());
    set.set_retention_days(60);
    set.set_name("Documents");
    set.set_schedule_enabled(true);
    EXPECT_EQ(keys_of(set.to_json()), before) << "known keys keep their places";
    EXPECT_EQ(set.to_json()["retention_days"], 60);
    EXPECT_EQ(set.to_json()["zz_first"], ordered_json::parse(R"({"nested": [1, 2.50, "x"]})"));
    EXPECT_EQ(set.to_json()["future"], "kept");

    // ODD_RECORD has no such key, so there is no place to keep and the key goes to the end.
    set.set_local_storage_name("Docs");
    std::vector<std::string> extended = before;
    extended.push_back("local_storage_name");
    EXPECT_EQ(keys_of(set.to_json()), extended) << "a key the record lacked follows the others";

    // An undo puts back exactly what was stored, absence included.
    const auto stored_days = BackupSet(ordered_json::parse(ODD_RECORD)).stored("retention_days");
    // stored() hands over the raw JSON value, the string "45", not the converted number. Going
    // through the getter and setter instead would leave 45 behind.
    set.put_back("retention_days", stored_days);
    // An empty optional stands for a key that was absent, so putting it back removes the key
    // rather than writing null.
    set.put_back("local_storage_name", std::nullopt);
    EXPECT_EQ(set.to_json()["retention_days"], "45");
    EXPECT_EQ(keys_of(set.to_json()), before);
}

TEST(SetRecord, MarkingDeletedStopsAutomaticRuns) {
    BackupSet set(ordered_json{{"id", "a"}, {"schedule", "days:mon:02:00"}});
    set.mark_deleted();
    EXPECT_TRUE(set.deleted());
    EXPECT_EQ(set.schedule().text, "manual");
    // The schedule is overwritten in its place, from "days:mon:02:00" to "manual", and the new
    // "deleted" key is appended after it.
    EXPECT_EQ(keys_of(set.to_json()), (std::vector<std::string>{"id", "schedule", "deleted"}));
}

TEST(SetRecord, MergeWritesTheEditedKeysAndKeepsTheRest) {
    BackupSet stored(ordered_json{{"id", "a"}, {"name", "Old"}, {"last_outcome", "failed"}, {"future", 1}});
    stored.merge(BackupSet(ordered_json{{"id", "a"}, {"name", "New"}, {"kind", "files"}}));
    // "name" changes in second place, "kind" is appended, and "last_outcome" and "future", which
    // the incoming record lacks, survive. Comparing the dumped text makes key order count.
    EXPECT_EQ(stored.to_json().dump(),
              ordered_json({{"id", "a"}, {"name", "New"}, {"last_outcome", "failed"}, {"future", 1}, {"kind", "files"}})
                  .dump());
    stored.merge(BackupSet(ordered_json::array()));  // a record that is not an object adds nothing
    EXPECT_EQ(stored.to_json()["name"], "New");
}

TEST(RetryState, KnownFieldsAreWrittenInTheirOrderThenTheOthers) {
    RetryState state = *RetryState::from_json(
        ordered_json::parse(R"({"extra": 1, "attempts": 2, "status": "running", "run_id": "r1"})"));
    state.set_status("waiting");
    state.set_next_attempt_at("2026-03-02T02:05:30+00:00");
    state.set_last_error("Network down");
    // The input began with "extra" and had "attempts" before "status", so this order comes from
    // RetryState and not from the parsed record.
    EXPECT_EQ(state.to_json().dump(), R"({"status":"waiting","run_id":"r1","attempts":2,)"
                                      R"("next_attempt_at":"2026-03-02T02:05:30+00:00","last_error":"Network down",)"
                                      R"("extra":1})");
    state.set_next_attempt_at(std::nullopt);
    EXPECT_TRUE(state.next_attempt_at().is_null());
    // A bare string is not a retry state even when it spells a valid status, so the result is
    // empty. The next line expects the same through BackupSet.
    EXPECT_FALSE(RetryState::from_json("running"));
    EXPECT_FALSE(BackupSet(ordered_json{{"retry_state", "running"}}).retry_state());
}

}  // namespace
}  // namespace halvane
