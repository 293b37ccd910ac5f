// Firebird exports against a real Firebird 3 server that the test starts itself (firebird_server.h): a live
// database, written to by another connection during the run, is backed up as its native export, and that export
// restores with gbak into a database with the same rows. Each way an export can fail skips only its database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "e2e/firebird_server.h"
#include "support/test_support.h"
#include "util/ids.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

// Compared as whole texts after "Skipped shop.fdb: ", so a change of wording in the engine fails
// the test below.
const std::string FAILED =
    "Firebird native export failed. Check the database user/password, backup privileges, host and matching gbak.exe. "
    "Other files can still be protected.";
const std::string NOT_AT_PATH = "Firebird gbak.exe was not found at the configured path. Edit this backup set.";

class FirebirdExport : public ::testing::Test {
protected:
    // One server serves the whole suite, while each test makes its own database file in its own
    // folder. Without Firebird both pointers stay null, and SetUp skips each test before server()
    // could dereference one.
    static void SetUpTestSuite() {
        if (!firebird_installed()) return;
        _folder = std::make_unique<TempDir>();
        _server = std::make_unique<FirebirdServer>(_folder->path() / "server");
    }
    static void TearDownTestSuite() {
        // The server goes first: its destructor stops the process, whose databases, lock and
        // temporary files lie in the folder removed next.
        _server.reset();
        _folder.reset();
    }
    void SetUp() override {
        if (!firebird_installed()) GTEST_SKIP() << "Firebird 3 is not installed (scripts/setup installs it)";
        fs::create_directories(temp / "src");
        write_file(temp / "src" / "notes.txt", "other files are protected too");
    }

    FirebirdServer& server() { return *_server; }
    // Lies inside the source folder, so the run meets the live database file among the files it
    // protects.
    fs::path database() const { return temp / "src" / "shop.fdb"; }

    // A database of 3000 rows, made through the server like any client database.
    void create_database() {
        // The block has semicolons of its own, so isql's terminator is "^" while it is read. It
        // inserts ids 0 to 2999 with names 'row 0' to 'row 2999'; log starts empty and is there
        // for a concurrent writer.
        const std::string text = "create database '" + server().database(database()) + "' user 'SYSDBA' password '" +
                                 server().password +
                                 "';\n"
                                 "create table t (id integer not null primary key, name varchar(40));\n"
                                 "create table log (id integer);\n"
                                 "commit;\n"
                                 "set term ^;\n"
                                 "execute block as declare i integer = 0; begin while (i < 3000) do begin "
                                 "insert into t values (:i, 'row ' || :i); i = i + 1; end end^\n"
                                 "set term ;^\n"
                                 "commit;\n";
        const auto finished = run_to_end(FIREBIRD_ISQL, {"-q"}, text);
        ASSERT_EQ(finished.code, 0) << finished.output;
        ASSERT_TRUE(fs::exists(database()));
    }

    // Each call makes a new id and a new target folder, so no run finds the history of another.
    // The target is beside "src", not in it, so a backup never becomes its own source.
    ordered_json job(const std::string& host, const std::string& gbak = "") const {
        return {{"id", uuid4()},
                {"name", "Shop"},
                {"kind", "files"},
                {"destination", "local"},
                {"sources", {(temp / "src").string()}},
                {"local_target", (temp / ("backup-" + uuid4())).string()},
                {"snapshot_mode", "off"},
                {"firebird_export", true},
                {"firebird_gbak", gbak},
                {"firebird_host", host},
                {"firebird_user", "SYSDBA"},
                {"retention_days", 30},
                {"retention_max_versions", 0}};
    }

    TempDir temp;
    // Resolves to the test's own folder, where a leftover export folder can be found after the
    // run. Declared after temp because its value is built from it.
    EnvGuard tmpdir{"TMPDIR", (temp / "src").parent_path().string()};

private:
    static inline std::unique_ptr<TempDir> _folder;
    static inline std::unique_ptr<FirebirdServer> _server;
};

TEST_F(FirebirdExport, ALiveDatabaseIsBackedUpAsItsExportAndRestoresWithTheSameRows) {
    create_database();
    // Another connection keeps writing while the run exports.
    auto writer = server().session(database());
    // Shared with the writer thread, which reads it before each insert.
    std::atomic<bool> stop = false;
    std::thread writing([&] {
        for (int i = 0; !stop; ++i) {
            // Every insert is committed by itself, so the database really changes during the
            // export. Only log is written: t stays fixed and can be compared afterwards.
            writer->write_input("insert into log values (" + std::to_string(i) + ");\ncommit;\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        writer->close_input();
    });

    BackupEngine engine;
    ordered_json set = job(server().host());
    const ordered_json result = engine.backup_set(BackupSet(set), std::nullopt, nullptr, server().password);
    // The thread closes isql's input as its last step, so it is joined before the output is read
    // to its end; isql then has no more statements and can exit.
    stop = true;
    writing.join();
    writer->read_rest();
    writer->wait_for(std::chrono::seconds(30));

    EXPECT_EQ(result["status"], "complete") << result.dump();
    // notes.txt and the export, which takes the place of shop.fdb.
    EXPECT_EQ(result["files"], 2);
    // The destination is the mirror folder; the catalogue opens the set folder above it.
    const fs::path set_folder = fs::path(result["destination"].get<std::string>()).parent_path();
    LocalCatalog catalog(set_folder);
    std::string point;
    for (const auto& record : catalog.points())
        if (record["kind"] != "current") point = record["id"];
    ASSERT_FALSE(point.empty());
    catalog.restore(point, temp / "restored");
    EXPECT_FALSE(fs::exists(temp / "restored" / "shop.fdb"));
    EXPECT_EQ(read_file(temp / "restored" / "notes.txt"), "other files are protected too");

    std::vector<std::string> environment = platform::environment_entries();
    // gbak takes its sign-in from these variables, as its arguments carry none.
    environment.push_back("ISC_USER=SYSDBA");
    environment.push_back("ISC_PASSWORD=" + server().password);
    const fs::path check = temp / "check.fdb";
    const auto restored =
        run_to_end(FIREBIRD_GBAK, {"-c", (temp / "restored" / "shop.fdb.fbk").string(), server().database(check)}, "",
                   environment);
    ASSERT_EQ(restored.code, 0) << restored.output;
    // For the rows made above this gives 3000, 4498500, 'row 0' and 'row 999', the greatest name
    // because names compare as text.
    const std::string rows = "select count(*), sum(id), min(name), max(name) from t;\n";
    EXPECT_EQ(server().sql(check, rows), server().sql(database(), rows));
    // Two equal but wrong answers would pass the comparison above, so the count is checked too.
    EXPECT_NE(server().sql(check, rows).find("3000"), std::string::npos);
    // The export's temporary folder went with the run.
    for (const auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("halvane-firebird-", 0), std::string::npos);
}

TEST_F(FirebirdExport, EachFailingExportSkipsOnlyItsDatabase) {
    create_database();
    const fs::path empty_tool = temp / "tools" / "gbak-empty";
    put_file(empty_tool, "#!/bin/sh\n: > \"$3\"\nexit 0\n");
    fs::permissions(empty_tool, fs::perms::owner_all);
    // Each case spoils one setting and leaves the others valid. The wrong host names a port that
    // was just found free, so nothing should answer there.
    const struct {
        std::string name, host, gbak, password, message;
    } cases[] = {
        {"wrong password", server().host(), "", "not-the-password", FAILED},
        {"wrong host", "localhost/" + std::to_string(free_loopback_port()), "", server().password, FAILED},
        {"empty export", server().host(), empty_tool.string(), server().password, FAILED},
        {"missing tool", server().host(), (temp / "tools" / "missing").string(), server().password, NOT_AT_PATH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngine engine;
        ordered_json set = job(c.host, c.gbak);
        const ordered_json result = engine.backup_set(BackupSet(set), std::nullopt, nullptr, c.password);
        EXPECT_EQ(result["status"], "partial");
        // The whole list is compared, so a second warning, such as one for notes.txt, would fail
        // the test.
        EXPECT_EQ(result["warnings"], ordered_json::array({"Skipped shop.fdb: " + c.message}));
        const fs::path mirror = result["destination"].get<std::string>();
        EXPECT_EQ(read_file(mirror / "notes.txt"), "other files are protected too");
        // Neither a partial export nor the raw database file may stand in for the skipped
        // database.
        EXPECT_FALSE(fs::exists(mirror / "shop.fdb.fbk"));
        EXPECT_FALSE(fs::exists(mirror / "shop.fdb"));
    }
}

}  // namespace
}  // namespace halvane::testing
