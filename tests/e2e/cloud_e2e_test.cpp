// Cloud backups end to end: the engine's cloud path against the real reference server over loopback HTTP, with
// a forwarding proxy that counts what reached the server. Encrypted and unencrypted sets, deduplication within
// a file and across runs, the status texts and progress of a run, failures before and after the session opened,
// cancelled and killed runs that resume, and the stored format checked by an independent Python implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cloud_support.h"
#include "core/service/upload.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

using namespace testing;

// Content ids of the chunks that the server accepted through the proxy.
std::set<std::string> uploaded_ids(FaultProxy& proxy) {
    std::set<std::string> ids;
    // The id is the last part of the request path. A set counts an id once however often it was
    // sent, so its size is the number of distinct chunks.
    for (const auto& path : proxy.accepted("PUT", "/chunks/")) ids.insert(path.substr(path.rfind('/') + 1));
    return ids;
}

// Content ids that the server's chunk store holds ("chunks/<id[:2]>/<id>-<body hash>").
std::set<std::string> stored_ids(const fs::path& data) {
    // The first 64 characters of a file name are the content id, so several bodies stored under
    // one id count once. Reading the store shows what arrived even when the sender did not go
    // through the proxy.
    std::set<std::string> ids;
    for (const auto& entry : fs::recursive_directory_iterator(data / "chunks"))
        if (entry.is_regular_file()) ids.insert(entry.path().filename().string().substr(0, 64));
    return ids;
}

class CloudBackupTest : public CloudTest {};

// The chunk size leaves 64 bytes of the server's limit free: 1048576 gives 1048512 and 1088 gives
// 1024. Limits of 10 and 64 end at 1 byte, and the result is capped at CHUNK_SIZE, as for
// 100000000. A limit that is 0, null or missing counts as no limit and gives CHUNK_SIZE as well.
TEST(CloudChunkSize, FollowsTheServersBodyLimit) {
    const std::vector<std::pair<ordered_json, std::size_t>> cases{
        {{{"max_chunk_bytes", 1048576}}, 1048512},
        {{{"max_chunk_bytes", 1088}}, 1024},
        {{{"max_chunk_bytes", 10}}, 1},
        {{{"max_chunk_bytes", 64}}, 1},
        {{{"max_chunk_bytes", 0}}, CHUNK_SIZE},
        {ordered_json::object(), CHUNK_SIZE},
        {{{"max_chunk_bytes", nullptr}}, CHUNK_SIZE},
        {{{"max_chunk_bytes", 100000000}}, CHUNK_SIZE},
        {{{"max_chunk_bytes", CHUNK_SIZE + 64}}, CHUNK_SIZE},
    };
    for (const auto& [session, expected] : cases)
        EXPECT_EQ(BackupEngine::cloud_chunk_size(session), expected) << session.dump();
}

// Takes each kind of set through a backup, a repeated backup, a restore and the format check. The
// plain set comes second with the same files and still expects 7 uploads, so chunks stored for the
// encrypted set do not stand in for its own.
TEST_F(CloudBackupTest, EncryptedAndPlainSetsRoundTripAndMatchTheIndependentFormatCheck) {
    start();
    const fs::path source = dir / "source";
    make_sources(source);
    for (const bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const ordered_json job = make_set(encrypted ? "Secret" : "Open", encrypted, {source});
        const std::optional<std::string> password = encrypted ? std::optional<std::string>(SET_PASSWORD) : std::nullopt;

        proxy->clear();
        Recorder first;
        const ordered_json result = backup(job, password, first);
        EXPECT_EQ(result["status"], "complete");
        EXPECT_EQ(result["files"], 4);
        EXPECT_EQ(result["retryable_skipped_files"], 0);
        EXPECT_EQ(result["skipped_files"], 0);
        EXPECT_EQ(first.saw("Deriving the client-side encryption key…"), encrypted);
        // 4 + 2 chunks of the two larger files and the one of notes.txt; the empty file plans nothing.
        EXPECT_EQ(uploaded_ids(*proxy).size(), 7u);
        // The content ids of all four files go in one plan.
        EXPECT_EQ(proxy->accepted("POST", "/plan").size(), 1u);
        // An encrypted chunk is 32 bytes longer than its content, so 7 chunks make 5,560 + 224 =
        // 5,784 bytes sent. The status line counts source bytes and says 5,560 for both sets.
        EXPECT_EQ(result["uploaded_bytes"], 5560 + (encrypted ? 7 * 32 : 0));
        EXPECT_TRUE(first.saw("Captured 4 files · 5,560 logical bytes · 5,560 changed bytes uploaded"));
        EXPECT_EQ(first.statuses.back(), "Backup complete. 0 unchanged bytes reused; 0 skipped files/folders.");

        // Nothing changed: the second run only references what the service holds.
        proxy->clear();
        Recorder second;
        const ordered_json again = backup(job, password, second);
        EXPECT_EQ(again["status"], "complete");
        EXPECT_EQ(again["uploaded_bytes"], 0);
        EXPECT_TRUE(uploaded_ids(*proxy).empty());
        EXPECT_EQ(second.count_prefix("Uploading"), 0u);
        EXPECT_TRUE(second.saw("Captured 4 files · 5,560 logical bytes · 0 changed bytes uploaded"));
        EXPECT_EQ(second.statuses.back(), "Backup complete. 5,560 unchanged bytes reused; 0 skipped files/folders.");

        Recorder restoring;
        const fs::path target = dir / (encrypted ? "restored-secret" : "restored-open");
        // Restoring from the second run, which uploaded nothing, proves that its references to the
        // stored chunks are complete.
        const ordered_json files = run_files(again);
        ASSERT_EQ(files.size(), 4u);
        EXPECT_EQ(engine(restoring)->restore_files(files, target, password), target);
        expect_same_tree(source, target);

        // The stored chunks and manifests, checked by an implementation that shares no code with the client.
        ordered_json request{{"data_dir", utf8_text(server->data)},
                             {"password", password ? ordered_json(*password) : ordered_json()},
                             {"files", ordered_json::array()}};
        for (const auto& file : files)
            request["files"].push_back(
                {{"manifest", api->file_manifest(file["id"].get<std::string>())},
                 {"source", utf8_text(source / path_from_utf8(file["relative_path"].get<std::string>()))}});
        const fs::path request_file = dir / "format-request.json";
        write_file(request_file, request.dump());
        platform::ChildProcess check(
            "/usr/bin/python3",
            {(fs::path(HALVANE_SOURCE_DIR) / "tests/e2e/check_format.py").string(), request_file.string()});
        // Reads to the end of the output before waiting: a child that fills the pipe while nobody
        // reads would not exit. The text is also the message when the exit code is wrong.
        const std::string output = check.read_rest();
        EXPECT_EQ(check.wait_for(120s), 0) << output;
        EXPECT_EQ(output, "ok: 4 files, 7 chunks\n");
    }
}

TEST_F(CloudBackupTest, RepeatedChunksOfOneFileAreUploadedOnce) {
    start();
    const std::string block = pattern(1024, 7);
    // Four equal blocks, each exactly one chunk long at the limit in force here, give four
    // identical chunks.
    put(dir / "same" / "four.bin", block + block + block + block);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const ordered_json job = make_set(encrypted ? "Four secret" : "Four", encrypted, {dir / "same" / "four.bin"});
        const std::optional<std::string> password = encrypted ? std::optional<std::string>(SET_PASSWORD) : std::nullopt;
        proxy->clear();
        Recorder recorder;
        const ordered_json result = backup(job, password, recorder);
        EXPECT_EQ(uploaded_ids(*proxy).size(), 1u);
        EXPECT_EQ(recorder.count_prefix("Uploading captured changes from four.bin"), 1u);
        EXPECT_EQ(result["uploaded_bytes"], encrypted ? 1056 : 1024);
        EXPECT_TRUE(recorder.saw("Captured 1 files · 4,096 logical bytes · 1,024 changed bytes uploaded"));

        const ordered_json files = run_files(result);
        ASSERT_EQ(files.size(), 1u);
        const ordered_json manifest = api->file_manifest(files[0]["id"].get<std::string>());
        // The manifest still lists the file in full: four entries that name the same content id,
        // so a restore writes the block four times.
        ASSERT_EQ(manifest["chunks"].size(), 4u);
        for (const auto& chunk : manifest["chunks"])
            EXPECT_EQ(chunk["content_id"], manifest["chunks"][0]["content_id"]);
        const fs::path target = dir / (encrypted ? "four-secret" : "four");
        engine(recorder)->restore_files(files, target, password);
        EXPECT_EQ(read_file(target / "four.bin"), block + block + block + block);
    }
}

// The whole sequence is compared, so an added, missing or reordered status text fails the test.
// Each file of 2048 bytes is two chunks, which is why its upload line appears twice. With two
// sources the paths begin with 01- and 02-; the single file of the test above has no such prefix.
TEST_F(CloudBackupTest, StatusTextsAndProgressFollowTheRun) {
    start();
    put(dir / "in" / "a.bin", pattern(2048, 3));
    put(dir / "in" / "b.bin", pattern(2048, 4));
    const ordered_json job = make_set("Two", false, {dir / "in" / "a.bin", dir / "in" / "b.bin"});
    Recorder recorder;
    const ordered_json result = backup(job, std::nullopt, recorder);
    EXPECT_EQ(result["status"], "complete");

    const std::vector<std::string> expected{
        "Scanning selected sources to estimate total backup work…",
        "Approximately 2 files · 4,096 source bytes. Source changes and native exports can change these totals.",
        "Capturing stable file 1 of approximately 2: 01-a.bin/a.bin",
        "Uploading captured changes from 01-a.bin/a.bin",
        "Uploading captured changes from 01-a.bin/a.bin",
        "Captured 1 files · 2,048 logical bytes · 2,048 changed bytes uploaded",
        "Capturing stable file 2 of approximately 2: 02-b.bin/b.bin",
        "Uploading captured changes from 02-b.bin/b.bin",
        "Uploading captured changes from 02-b.bin/b.bin",
        "Captured 2 files · 4,096 logical bytes · 4,096 changed bytes uploaded",
        "Saving the catalogue for 2 files. Keep Halvane open…",
        "Backup complete. 0 unchanged bytes reused; 0 skipped files/folders.",
    };
    EXPECT_EQ(recorder.statuses, expected);
    // 0.9 × (files finished + share of the current file) ÷ 2 after every chunk and every file.
    const std::vector<double> progress{0.0, 0.225, 0.45, 0.45, 0.675, 0.9, 0.9, 0.95, 1.0};
    // The lengths must agree before the lists are indexed together. After the first chunk of the
    // first file the value is 0.9 × 0.5 ÷ 2 = 0.225, after its second 0.45, and 0.45 again when
    // the file is finished. The last two, 0.95 and 1.0, come after both files.
    ASSERT_EQ(recorder.progress.size(), progress.size());
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_NEAR(recorder.progress[i], progress[i], 1e-12) << i;
}

TEST_F(CloudBackupTest, SkippedFilesMakeAPartialRunThatKeepsTheServersRecord) {
    start();
    put(dir / "in" / "kept.txt", "kept");
    // The path is named as a source but not created: one skipped source makes the run partial,
    // while the file that was captured is still kept.
    const fs::path missing = dir / "gone";
    const ordered_json job = make_set("Partial", false, {dir / "in", missing});
    Recorder recorder;
    const ordered_json result = backup(job, std::nullopt, recorder);
    EXPECT_EQ(result["status"], "partial");
    EXPECT_EQ(result["files"], 1);
    EXPECT_EQ(result["skipped_files"], 1);
    EXPECT_EQ(result["warning_count"], 1);
    EXPECT_EQ(result["retryable_skipped_files"], 1);
    EXPECT_EQ(result["warnings"], ordered_json::array({"Source unavailable: " + utf8_text(missing)}));
    EXPECT_TRUE(result.contains("id"));
    EXPECT_EQ(recorder.statuses.back(), "Backup partial. 0 unchanged bytes reused; 1 skipped files/folders.");
}

TEST_F(CloudBackupTest, SetsThatCannotRunStopBeforeASessionOpens) {
    start();
    put(dir / "in" / "a.txt", "a");
    struct Case {
        const char* name;
        std::function<void(ordered_json&)> change;
        std::optional<std::string> password;
        std::string message;
    };
    // The first case has neither sources nor a password and expects the message about the sources,
    // so these are checked first. An empty password is refused like a missing one.
    const std::vector<Case> cases{
        {"no sources", [](ordered_json& job) { job["sources"] = ordered_json::array(); }, std::nullopt,
         "Choose at least one file or folder to back up."},
        {"no password", [](ordered_json&) {}, std::nullopt, "This backup set needs its encryption password."},
        {"empty password", [](ordered_json&) {}, std::string(), "This backup set needs its encryption password."},
    };
    const ordered_json base = make_set("Refused", true, {dir / "in"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ordered_json job = base;
        c.change(job);
        proxy->clear();
        try {
            backup(job, c.password);
            // Reached only if backup did not throw. ADD_FAILURE records the failure for the test,
            // and the run goes on with the next case.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // The refusal must come before the request that opens a session, so that no unfinished
        // session is left on the server.
        EXPECT_TRUE(proxy->accepted("POST", "/api/v1/backups/sessions").empty());
    }
}

TEST_F(CloudBackupTest, RunsThatProtectNothingFailTheirSession) {
    start();
    // Plain text under a database name: the file is skipped because of its extension, also in
    // capitals, and not because of its content.
    put(dir / "db" / "ledger.MDF", "not really a database");
    struct Case {
        fs::path source;
        std::string message;
        // True for a source that is absent, false for a file skipped by rule, where another try
        // would end the same way.
        bool retryable;
    };
    const std::vector<Case> cases{
        {dir / "missing", "No files could be protected. Source unavailable: " + utf8_text(dir / "missing"), true},
        {dir / "db",
         "No files could be protected. Skipped ledger.MDF: possible live database. Enable Firebird native exports "
         "for .fdb/.gdb, or select a completed database-native export (Firebird: gbak/nbackup). A raw VSS copy is "
         "not database-safe.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ordered_json job = make_set("Nothing", false, {c.source});
        try {
            backup(job, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const SourceReadError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(error.retryable, c.retryable);
        }
        // Unlike the sets above, these turn out to protect nothing only after the session has
        // opened, so the session itself must end as failed, with the same message as the error.
        const ordered_json failed = session_with_status("failed");
        ASSERT_TRUE(failed.is_object());
        EXPECT_EQ(failed["error_message"], c.message);
    }
}

TEST_F(CloudBackupTest, CancelledUploadCancelsTheSessionAndTheNextRunSendsOnlyTheRest) {
    start();
    put(dir / "big" / "eight.bin", pattern(8 * 1024, 9));
    const ordered_json job = make_set("Cancelled", true, {dir / "big"});
    Recorder recorder;
    auto cancelled = engine(recorder);
    BackupEngine* raw = cancelled.get();
    // The hook is called with the status lines of the run. Of the eight 1024-byte chunks it lets
    // three be announced and cancels at the fourth.
    recorder.on_status = [&](const std::string& line) {
        if (line.rfind("Uploading", 0) == 0 && recorder.count_prefix("Uploading") == 4) raw->cancel();
    };
    ordered_json record = job;
    EXPECT_THROW(cancelled->backup_set(BackupSet(record), SET_PASSWORD), BackupCancelled);
    // The cancel came before the fourth upload was queued: at most the three queued before it were sent, and
    // the session's cancel was the last request the service saw.
    const std::set<std::string> first = uploaded_ids(*proxy);
    EXPECT_LE(first.size(), 3u);
    const auto seen = proxy->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_TRUE(seen.back().path.ends_with("/cancel")) << seen.back().path;
    EXPECT_TRUE(session_with_status("cancelled").is_object());
    // The session may neither stay open in uploading nor count as failed: a cancel is an outcome
    // of its own.
    EXPECT_TRUE(session_with_status("uploading").is_null());
    EXPECT_TRUE(session_with_status("failed").is_null());

    proxy->clear();
    const ordered_json result = backup(job, SET_PASSWORD);
    EXPECT_EQ(result["status"], "complete");
    const std::set<std::string> second = uploaded_ids(*proxy);
    // The two runs together send each of the 8 chunks exactly once: if 3 arrived before the
    // cancel, 5 follow. This needs content ids that stay the same between runs of a set, even an
    // encrypted one.
    EXPECT_EQ(second.size() + first.size(), 8u);
    for (const auto& id : second) EXPECT_FALSE(first.count(id)) << id;
    const fs::path target = dir / "restored";
    Recorder restoring;
    engine(restoring)->restore_files(run_files(result), target, SET_PASSWORD);
    expect_same_tree(dir / "big", target);
}

TEST_F(CloudBackupTest, KilledClientResumesWithTheChunksItDidNotDeliver) {
    start();
    put(dir / "big" / "twelve.bin", pattern(12 * 1024, 11));
    const ordered_json job = make_set("Killed", true, {dir / "big"});
    // Everything the separate process needs to sign in and run the same set goes to it as one JSON
    // text. It is given the server's own origin, so its deliveries are read from the chunk store
    // below and not from the proxy.
    const ordered_json request{{"appdata", utf8_text(dir / "probe-appdata")},
                               {"keyring_service", keyring_service},
                               {"origin", server->origin},
                               {"email", EMAIL},
                               {"password", ACCOUNT_PASSWORD},
                               {"job", job},
                               {"encryption_password", SET_PASSWORD},
                               {"restore_to", nullptr}};
    {
        platform::ChildProcess probe(test_program("cloud_backup_probe"), {});
        probe.write_input(request.dump());
        probe.close_input();
        int uploads = 0;
        while (auto line = probe.read_line()) {
            // Stops at the seventh announced upload, in the middle of twelve. An error line ends
            // the test here, and the count after the loop catches a probe that ended early.
            if (line->rfind("status: Uploading", 0) == 0 && ++uploads == 7) break;
            ASSERT_EQ(line->rfind("error:", 0), std::string::npos) << *line;
        }
        ASSERT_EQ(uploads, 7);
        // The kill gives the client no chance to cancel its session, unlike the test above; the
        // next run must cope with what was left.
        probe.kill();
        probe.wait_for(10s);
    }
    // Seven uploads had been queued; any of them may or may not have reached the store.
    const std::set<std::string> delivered = stored_ids(server->data);
    ASSERT_LE(delivered.size(), 7u);

    proxy->clear();
    const ordered_json result = backup(job, SET_PASSWORD);
    EXPECT_EQ(result["status"], "complete");
    const std::set<std::string> resent = uploaded_ids(*proxy);
    // An upload in flight at the kill may still have reached the store after it was looked at; it is then
    // neither in `delivered` nor sent again.
    EXPECT_LE(resent.size() + delivered.size(), 12u);
    // At most 7 of the 12 chunks had been announced, so at least 5 must come from this run.
    EXPECT_GE(resent.size(), 5u);
    for (const auto& id : resent) EXPECT_FALSE(delivered.count(id)) << id;
    // However the chunks were split between the two clients, the store ends with all 12 ids and
    // the set restores in full.
    EXPECT_EQ(stored_ids(server->data).size(), 12u);
    const fs::path target = dir / "restored";
    Recorder restoring;
    engine(restoring)->restore_files(run_files(result), target, SET_PASSWORD);
    expect_same_tree(dir / "big", target);
}

}  // namespace
}  // namespace halvane
