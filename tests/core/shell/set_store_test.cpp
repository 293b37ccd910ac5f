// The set store: config.json comes back byte for byte, records go out as copies and change only through the
// store, the active sets follow the owner rules, and sets added or removed beside a scheduled run that holds
// another set leave that run's books intact.
#include "core/shell/set_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduling/scheduler.h"
#include "core/shell/config.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// A config.json as the client writes it (two-space indent, ASCII only), with every kind of value, keys this
// version does not know, a set of another account, a deleted set and a retry state in its written order.
const std::string RICH_CONFIG = R"({
  "server_url": "https://backup.example.com",
  "account_id": "acc-1",
  "device_id": "dev-7",
  "device_name": "B\u00dcRO-PC",
  "jobs": [
    {
      "id": "set-a",
      "owner_id": "acc-1",
      "name": "Docs \u2013 \u6771\u4eac \ud83d\ude00",
      "destination": "local",
      "kind": "files",
      "sources": [
        "C:\\Users\\me\\Documents",
        "D:\\Caf\u00e9"
      ],
      "local_target": "E:\\",
      "schedule": "days:mon,wed,fri:02:00",
      "retry_enabled": true,
      "retry_max_attempts": "3",
      "retention_days": 30,
      "ratio": 0.5,
      "empty_list": [],
      "empty_object": {},
      "salt": null,
      "retry_state": {
        "version": 1,
        "status": "waiting",
        "run_id": "2f0c0a36-4c3e-4b5e-9a44-2a1d6f1d6b0e",
        "attempts": 1,
        "origin": "scheduled",
        "started_at": "2026-03-02T02:00:00+00:00",
        "next_attempt_at": "2026-03-02T02:05:00+00:00",
        "last_error": "tab\tnl\nquote\"back\\slash",
        "last_outcome_at": "2026-03-02T02:00:07+00:00"
      },
      "future_key": {
        "nested": [
          1,
          -2,
          12.75,
          false
        ]
      }
    },
    {
      "id": "set-b",
      "owner_id": "someone-else",
      "name": "Theirs",
      "deleted": true
    }
  ],
  "history": [
    {
      "id": "h-1",
      "job_id": "set-a",
      "status": "complete"
    }
  ],
  "run_at_startup": false,
  "zz_unknown": "kept"
})";

class SetStoreTest : public ::testing::Test {
protected:
    TempDir temp;
    EnvGuard appdata{"APPDATA", temp.path().string()};

    fs::path file() const { return temp.path() / "Halvane" / "config.json"; }
    void write_config(const std::string& text) {
        fs::create_directories(file().parent_path());
        testing::write_file(file(), text);
    }
    // Due at every moment until its slot is used, unless it is a manual set.
    static BackupSet set(const std::string& id, bool manual = false) {
        return BackupSet(ordered_json{{"id", id},
                                      {"name", "Set " + id},
                                      {"schedule", manual ? "manual" : "days:mon,tue,wed,thu,fri,sat,sun:00:00"}});
    }
};

TEST_F(SetStoreTest, ARichConfigurationIsWrittenBackByteForByte) {
    write_config(RICH_CONFIG);
    ClientConfig config;
    config.save();
    EXPECT_EQ(testing::read_file(file()), RICH_CONFIG);

    // A transaction that sets a key to the value it has, and one on a set that does not exist, change nothing.
    EXPECT_TRUE(config.sets().update("set-a", [](BackupSet& record) { record.set_retention_days(30); }));
    EXPECT_FALSE(config.sets().update("no-such-set", [](BackupSet& record) { record.set_name("x"); }));
    config.sets().save();
    EXPECT_EQ(testing::read_file(file()), RICH_CONFIG);
}

TEST_F(SetStoreTest, RecordsGoOutAsCopiesAndChangeOnlyThroughTheStore) {
    ClientConfig config;
    config.sets().add(set("a"));
    BackupSet copy = config.sets().get("a").value();
    copy.set_name("changed outside");
    EXPECT_EQ(config.sets().get("a").value().name(), "Set a");

    EXPECT_TRUE(config.sets().update("a", [](BackupSet& record) { record.set_name("renamed"); }));
    EXPECT_EQ(config.sets().get("a").value().name(), "renamed");
    EXPECT_FALSE(config.sets().get("b"));

    // A change that fails half-way leaves the record as it was.
    EXPECT_THROW(config.sets().update("a",
                                      [](BackupSet& record) {
                                          record.set_name("half");
                                          throw ValueError("stop");
                                      }),
                 ValueError);
    EXPECT_EQ(config.sets().get("a").value().name(), "renamed");

    EXPECT_THROW(config.sets().add(BackupSet(ordered_json{{"name", "no id"}})), ValueError);
    EXPECT_THROW(config.sets().add(BackupSet(ordered_json::array())), ValueError);
    EXPECT_TRUE(config.sets().remove("a"));
    EXPECT_FALSE(config.sets().remove("a"));
    EXPECT_TRUE(config.sets().all().empty());
}

TEST_F(SetStoreTest, ActiveSetsAreTheStoredAccountsAndTheUnownedOnesInOrder) {
    write_config(R"({"account_id": "acc-1", "jobs": [
        {"id": "mine", "owner_id": "acc-1"},
        {"id": "unowned"},
        {"id": "blank-owner", "owner_id": ""},
        {"id": "theirs", "owner_id": "acc-2"},
        {"id": "deleted", "owner_id": "acc-1", "deleted": true},
        {"owner_id": "acc-1", "name": "no id"},
        {"id": 7},
        "not a record",
        {"id": "last", "owner_id": "acc-1"}]})");
    ClientConfig config;
    const std::vector<std::string> expected{"mine", "unowned", "blank-owner", "last"};
    EXPECT_EQ(config.sets().active_ids(), expected);
    EXPECT_EQ(config.sets().set_ids(), expected);
    ASSERT_EQ(config.sets().active().size(), expected.size());
    EXPECT_EQ(config.sets().active()[3].id(), "last");
    EXPECT_EQ(config.sets().all().size(), 9u);

    config.put("account_id", nullptr);  // signed out: only the unowned sets remain
    EXPECT_EQ(config.sets().active_ids(), (std::vector<std::string>{"unowned", "blank-owner"}));
}

// A scheduled run holds set "held" on its own worker thread while other threads add and remove sets (the held
// one included, in the second case). The run's books end up on the held set when it is still there, and
// nothing of the run survives when it is gone.
TEST_F(SetStoreTest, AddingAndRemovingSetsBesideAScheduledRunIsSafe) {
    for (const bool remove_held : {false, true}) {
        SCOPED_TRACE(remove_held ? "the held set is removed during its run" : "other sets come and go");
        TempDir home;
        EnvGuard own_appdata("APPDATA", home.path().string());
        ClientConfig config;
        for (const auto& id : {"first", "held"}) config.sets().add(set(id));

        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool may_finish = false;
        std::thread worker;
        std::unique_ptr<BackupScheduler> scheduler;
        scheduler = std::make_unique<BackupScheduler>(config.sets(), [&](const std::string& id) {
            if (id != "held") return false;  // only the held set runs
            const std::string run_id = config.sets().get(id).value().retry_state().value().run_id();
            worker = std::thread([&, id, run_id] {
                {
                    std::unique_lock guard(mutex);
                    started = true;
                    changed.notify_all();
                    changed.wait(guard, [&] { return may_finish; });
                }
                scheduler->record_outcome(id, ordered_json{{"status", "complete"}}, nullptr, std::nullopt, run_id);
            });
            return true;
        });
        scheduler->tick();
        {
            std::unique_lock guard(mutex);
            ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return started; }));
        }

        std::vector<std::thread> editors;
        for (int t = 0; t < 4; ++t)
            editors.emplace_back([&, t] {
                for (int i = 0; i < 24; ++i) {
                    const std::string id = "extra-" + std::to_string(t) + "-" + std::to_string(i);
                    config.sets().add(set(id, true));
                    config.save();
                    if (i % 2 == 0) config.sets().remove(id);
                    (void)config.sets().active();
                }
            });
        std::thread ticker([&] {
            for (int i = 0; i < 5; ++i) scheduler->tick();  // "held" is running, "first" is declined
        });
        if (remove_held) {
            config.sets().remove("first");
            config.sets().remove("held");
        }
        for (auto& editor : editors) editor.join();
        ticker.join();
        {
            std::lock_guard guard(mutex);
            may_finish = true;
        }
        changed.notify_all();
        worker.join();

        EXPECT_TRUE(scheduler->active_runs().empty());
        EXPECT_EQ(config.sets().active_ids().size(), (remove_held ? 0u : 2u) + 4 * 12);
        const auto held = config.sets().get("held");
        if (remove_held) {
            EXPECT_FALSE(held);
        } else {
            ASSERT_TRUE(held);
            EXPECT_EQ(held->retry_state().value().status(), "complete");
            EXPECT_EQ(held->last_outcome(), "complete");
            EXPECT_FALSE(config.sets().get("first").value().stored("retry_state"));  // declined and rolled back
        }
        scheduler.reset();
    }
}

}  // namespace
}  // namespace halvane
