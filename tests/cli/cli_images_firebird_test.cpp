// halvane-cli with image and Firebird sets: "set create" with the image and Firebird options (the password read
// from standard input into the credential store), and an image set's archive read back through "points",
// "verify" and "restore" by the set's name.
#include <gtest/gtest.h>

#include "cli/cli_harness.h"
#include "core/engine/backup_engine.h"
#include "platform/platform.h"
#include "support/image_tool.h"
#include "support/reference_server.h"
#include "util/ids.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command-line program in a sandbox whose fake Windows folder, Wine prefix and computer
// name stand in for a machine that can be imaged. Each test stores a set through cli() and then
// reads back the printed JSON record, the messages and the exit code. The archive test also hands
// that record to a BackupEngine inside the test process, so the engine and the child programs must
// see the same environment and drive folder. The guards set it up before any test body runs.
class CliImages : public ::testing::Test {
protected:
    // Stays the first member: the guards and drive_e take their values from its paths, and members
    // are initialised in declaration order. Destruction runs in reverse, so the sandbox outlives
    // the guards.
    CliSandbox box;
    EnvGuard system_root{"SystemRoot", box.path("Windows").string()};
    EnvGuard wine{"WINEPREFIX", box.path("wine").string()};
    EnvGuard computer{"COMPUTERNAME", "DESK-1"};
    // Wine maps a drive letter to an entry of this name under dosdevices. The folder does not
    // exist until a test creates it.
    const fs::path drive_e = box.path("wine") / "dosdevices" / "e:";

    // Unlike box.run, this can feed standard input. With the default empty input the child reads
    // end of file at once, as if no password had been given.
    Outcome cli(const std::vector<std::string>& arguments, const std::string& input = "") {
        auto environment = box.environment();
        environment["WINEPREFIX"] = box.path("wine").string();
        const std::string stem = "cli-" + std::to_string(++_runs);
        // Must be written before the child starts, because CliProcess opens the input read-only
        // and does not create it.
        write_file(box.path(stem + ".in"), input);
        CliProcess child(arguments, environment, box.path(stem + ".out"), box.path(stem + ".err"),
                         box.path(stem + ".in"));
        return child.outcome();
    }

private:
    int _runs = 0;
};

TEST_F(CliImages, CreateTakesTheImageOptionsWithTheEditorsRules) {
    const Outcome made = cli({"--json", "set", "create", "Image", "--image-target", " e:/ ", "--scope", "volume",
                              "--volume", "d:", "--manual"});
    ASSERT_EQ(made.code, 0) << made.err;
    const ordered_json record = json_of(made);
    EXPECT_EQ(record["kind"], "disk_image");
    // The typed " e:/ " is stored as a trimmed, upper-case drive without its slash, while the
    // volume below keeps the "d:" it was given.
    EXPECT_EQ(record["disk_target"], "E:");
    EXPECT_EQ(record["image_scope"], "volume");
    EXPECT_EQ(record["volume"], "d:");
    EXPECT_EQ(record["firebird_export"], false);

    const std::string target_rule =
        "Image destination: For a Windows image, choose a drive root such as E:\\ or a network share such as "
        "\\\\NAS\\Backups. Ordinary local folders (for example E:\\Backups) are not accepted by Windows imaging.";
    // A folder on a drive, a server without a share and a device path: each breaks the target rule
    // in its own way.
    for (const std::string target : {"E:\\Backups", "\\\\NAS", "\\\\?\\Volume{1}"}) {
        const Outcome refused = cli({"set", "create", "Other", "--image-target", target, "--manual"});
        EXPECT_EQ(refused.code, 2) << target;
        EXPECT_NE(refused.err.find(target_rule), std::string::npos) << refused.err;
    }
    // A folder below a share is accepted, although a folder below a drive letter was refused
    // above.
    const Outcome share = cli({"--json", "set", "create", "Share", "--image-target", "\\\\NAS\\Backups\\Images",
                               "--scope", "system", "--manual"});
    ASSERT_EQ(share.code, 0) << share.err;
    EXPECT_EQ(json_of(share)["disk_target"], "\\\\NAS\\Backups\\Images");
}

TEST_F(CliImages, AnImageArchiveIsListedVerifiedAndRestoredByTheSetsName) {
    fs::create_directories(drive_e);
    write_image_tool(box.path("Windows"), box.path("wbadmin.log"));
    const Outcome made = cli({"--json", "set", "create", "Image", "--image-target", "E:", "--scope", "volume",
                              "--volume", "D:", "--manual"});
    ASSERT_EQ(made.code, 0) << made.err;
    ordered_json record = json_of(made);

    // Imaging needs administrator rights, which a test cannot count on: the run goes through the engine here.
    EngineOptions options;
    options.image_settings.is_admin = [] { return true; };
    BackupEngine engine(nullptr, {}, {}, options);
    // The engine gets the very record that "set create" stored, so the commands below can find its
    // archive through the set's name in config.json.
    const ordered_json result = engine.backup_set(BackupSet(record));
    ASSERT_EQ(result["status"], "complete");

    const ordered_json points = json_of(cli({"--json", "points", "Image"}));
    ASSERT_EQ(points["points"].size(), 1u) << points.dump();
    EXPECT_EQ(points["points"][0]["kind"], "image");
    const Outcome verified = cli({"verify", "Image", "latest"});
    EXPECT_EQ(verified.code, 0) << verified.err;
    const fs::path restored = box.restores() / "image";
    const Outcome restoring = cli({"restore", "Image", "latest", restored.string()});
    ASSERT_EQ(restoring.code, 0) << restoring.err;
    // DESK-1 is the computer name set by the fixture. tree_of compares relative paths and
    // contents, so a missing, extra or altered file fails here.
    EXPECT_EQ(tree_of(restored / "WindowsImageBackup" / "DESK-1"), tree_of(drive_e / "WindowsImageBackup" / "DESK-1"));
}

TEST_F(CliImages, AFirebirdSetKeepsItsPasswordInTheCredentialStoreOnly) {
    if (!secret_service_available()) GTEST_SKIP() << "no Secret Service on this session bus";
    // A fresh id in the service name keeps entries of other runs, and those of a real
    // installation, out of this test.
    const std::string keyring = "Halvane Backup test " + uuid4();
    const std::vector<std::string> create{"--json",        "--keyring-service",
                                          keyring,         "set",
                                          "create",        "Shop",
                                          "--source",      box.source().string(),
                                          "--target",      box.backups().string(),
                                          "--firebird",    "--firebird-host",
                                          " server/3050 ", "--manual",
                                          "--open-files",  "off"};
    // No input means no password, so the complete set of options is still refused. The second
    // attempt differs only in its standard input.
    const Outcome refused = cli(create);
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("Firebird export: Enter the Firebird host, database user and password to create native "
                               "exports."),
              std::string::npos)
        << refused.err;

    const Outcome made = cli(create, "db-s3cret-pw\n");
    ASSERT_EQ(made.code, 0) << made.err;
    const ordered_json record = json_of(made);
    EXPECT_EQ(record["firebird_export"], true);
    // Typed as " server/3050 ", so the blanks around the host are dropped. The user was not given
    // at all, which makes SYSDBA the default.
    EXPECT_EQ(record["firebird_host"], "server/3050");
    EXPECT_EQ(record["firebird_user"], "SYSDBA");
    const std::string id = record["id"];
    // The entry is found by the set's id, and the line break that ended the input is not part of
    // the password.
    EXPECT_EQ(platform::credential_get(keyring, "firebird:" + id), std::optional<std::string>("db-s3cret-pw"));
    EXPECT_EQ(read_file(box.config_file()).find("db-s3cret-pw"), std::string::npos);
    // Removes the entry from the real credential store, which outlives the sandbox. The two checks
    // above are EXPECTs, so a failure there does not skip this.
    platform::credential_delete(keyring, "firebird:" + id);
}

}  // namespace
}  // namespace halvane::testing
