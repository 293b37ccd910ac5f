// The cloud commands of halvane-cli end to end: the real reference server as a child process on a free
// loopback port with a data folder of its own, and the real halvane-cli as a child process in a sandbox,
// its passwords fed on standard input. Every test uses a credential-store service of its own (the hidden
// --keyring-service option), so tests that run side by side on one keyring never share a sign-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_harness.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "platform/platform.h"
#include "support/connection_flood.h"
#include "support/reference_server.h"
#include "support/test_support.h"
#include "util/ids.h"
#include "util/json_io.h"

extern char** environ;

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string EMAIL = "ada@example.com";
const std::string SET_PASSWORD = "set password \u00fcn\u00efcode";

using Server = ServerProcess;

class CloudCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ServerProcess::program().empty()) GTEST_SKIP() << "the reference server is not built";
        if (!secret_service_available()) {
            if (std::getenv("HALVANE_REQUIRE_SECRET_SERVICE")) FAIL() << "no Secret Service on this bus";
            GTEST_SKIP() << "no Secret Service on this session bus";
        }
        server = std::make_unique<Server>(sandbox.path("server"), server_options());
        server->add_user(EMAIL, ACCOUNT_PASSWORD);
        write_small_tree(sandbox.source());
    }

    void TearDown() override {
        // The entries of this test's own service, in case the keyring outlives the test run.
        if (!fs::exists(sandbox.config_file())) return;
        const ordered_json config = sandbox.config();
        try {
            platform::credential_delete(keyring, "access_token");
            for (const auto& set : config.value("jobs", ordered_json::array()))
                platform::credential_delete(keyring, "encryption:" + set.value("id", ""));
        } catch (const std::exception&) {
        }
    }

    virtual std::vector<std::string> server_options() const { return {}; }

    // halvane-cli with `input` on its standard input.
    std::unique_ptr<CliProcess> start(std::vector<std::string> arguments, const std::string& input = "") {
        arguments.insert(arguments.end(), {"--keyring-service", keyring});
        const std::string stem = sandbox.path("cli-" + std::to_string(++_children)).string();
        write_file(stem + ".in", input);
        return std::make_unique<CliProcess>(arguments, sandbox.environment(), stem + ".out", stem + ".err",
                                            stem + ".in");
    }
    Outcome cli(const std::vector<std::string>& arguments, const std::string& input = "") {
        return start(arguments, input)->outcome(120s);
    }

    void sign_in() {
        const Outcome outcome = cli({"login", "--server", server->origin, EMAIL}, ACCOUNT_PASSWORD + "\n");
        ASSERT_EQ(outcome.code, 0) << outcome.err;
    }

    // A cloud set of the sandbox's source made by "cloud set create"; its stored record.
    ordered_json create_set(const std::string& name, const std::optional<std::string>& password) {
        std::vector<std::string> arguments{
            "--json",   "cloud",        "set", "create", name, "--source", sandbox.source().string(),
            "--manual", "--open-files", "off"};
        if (!password) arguments.push_back("--no-encryption");
        const Outcome outcome = cli(arguments, password ? *password + "\n" : "");
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        return json_of(outcome);
    }

    // Backs the set up; the id of the run it made.
    std::string run(const std::string& name) {
        const Outcome outcome = cli({"--json", "-q", "run", name});
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        const ordered_json record = json_of(outcome);
        EXPECT_EQ(record.value("status", ""), "complete") << outcome.out;
        return record["result"].value("id", "");
    }

    ordered_json runs() {
        const Outcome outcome = cli({"--json", "cloud", "runs"});
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        return json_of(outcome).value("runs", ordered_json::array());
    }

    // A client of the server beside the CLI, on the CLI's configuration and sign-in.
    struct Client {
        Client(const CliSandbox& sandbox, const std::string& keyring)
            : appdata("APPDATA", sandbox.path("app").string()) {
            config.keyring_service = keyring;
            api = std::make_unique<HalvaneAPI>(config);
        }
        EnvGuard appdata;
        ClientConfig config;
        std::unique_ptr<HalvaneAPI> api;
    };
    std::unique_ptr<Client> client() { return std::make_unique<Client>(sandbox, keyring); }

    CliSandbox sandbox;
    std::string keyring = "Halvane Backup cli test " + uuid4();
    std::unique_ptr<Server> server;

private:
    int _children = 0;
};

TEST_F(CloudCliTest, SignsInWithThePasswordOnStandardInputAndShowsTheAccount) {
    const Outcome login = cli({"--json", "login", "--server", server->origin + "/", EMAIL}, ACCOUNT_PASSWORD + "\n");
    ASSERT_EQ(login.code, 0) << login.err;
    const ordered_json signed_in = json_of(login);
    EXPECT_EQ(signed_in["account"].value("email", ""), EMAIL);
    EXPECT_EQ(signed_in.value("server_url", ""), server->origin);

    // The origin, the account and this computer's device are in config.json; the token is in the credential
    // store only, and the password nowhere.
    const ordered_json config = sandbox.config();
    EXPECT_EQ(config.value("server_url", ""), server->origin);
    EXPECT_EQ(config["account_id"], signed_in["account"]["id"]);
    EXPECT_EQ(config["device_id"], signed_in["device"]["id"]);
    const auto token = platform::credential_get(keyring, "access_token");
    ASSERT_TRUE(token && !token->empty());
    const std::string file = read_file(sandbox.config_file());
    EXPECT_EQ(file.find(*token), std::string::npos);
    EXPECT_EQ(file.find(ACCOUNT_PASSWORD), std::string::npos);

    const Outcome account = cli({"--json", "account"});
    ASSERT_EQ(account.code, 0) << account.err;
    EXPECT_EQ(json_of(account)["account"].value("email", ""), EMAIL);
    const Outcome text = cli({"account"});
    EXPECT_NE(text.out.find("Signed in as " + EMAIL), std::string::npos) << text.out;

    // Signing out removes the token; the account can no longer be shown.
    ASSERT_EQ(cli({"logout"}).code, 0);
    EXPECT_FALSE(platform::credential_get(keyring, "access_token"));
    const Outcome after = cli({"account"});
    EXPECT_EQ(after.code, 1);
    EXPECT_NE(after.err.find("not signed in"), std::string::npos) << after.err;
}

TEST_F(CloudCliTest, AWrongPasswordFailsWithTheSignInMessageAndStoresNothing) {
    const Outcome outcome = cli({"login", "--server", server->origin, EMAIL}, "not the password\n");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find(SIGN_IN_EXPIRED_MESSAGE), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Reference: HTTP 401 \u00b7 POST /api/v1/auth/login"), std::string::npos);
    EXPECT_FALSE(platform::credential_get(keyring, "access_token"));
    EXPECT_TRUE(sandbox.config()["account_id"].is_null());
}

TEST_F(CloudCliTest, ChangingTheServerSignsOutFirst) {
    sign_in();
    const ordered_json first = sandbox.config();
    ASSERT_TRUE(platform::credential_get(keyring, "access_token"));
    Server other(sandbox.path("other-server"));
    other.add_user(EMAIL, "another password");

    // The old token is removed before the new server is asked, so it never reaches it.
    const Outcome refused = cli({"login", "--server", other.origin, EMAIL}, ACCOUNT_PASSWORD + "\n");
    EXPECT_EQ(refused.code, 1);
    EXPECT_FALSE(platform::credential_get(keyring, "access_token"));
    const ordered_json config = sandbox.config();
    EXPECT_EQ(config.value("server_url", ""), other.origin);
    EXPECT_TRUE(config["device_id"].is_null());
    EXPECT_TRUE(config["account_id"].is_null());

    const Outcome accepted = cli({"--json", "login", "--server", other.origin, EMAIL}, "another password\n");
    ASSERT_EQ(accepted.code, 0) << accepted.err;
    EXPECT_NE(json_of(accepted)["device"]["id"], first["device_id"]);
}

TEST_F(CloudCliTest, SignInInputIsCheckedBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"login", "--server", "http://example.com", EMAIL}, ACCOUNT_PASSWORD + "\n", "Use HTTPS for remote servers"},
        {{"login", "--server", server->origin + "/api", EMAIL}, ACCOUNT_PASSWORD + "\n", "Use a server origin such as"},
        {{"login", "--server", server->origin, EMAIL}, "", "Enter your email and password."},
        {{"login", "--server", server->origin, " "}, ACCOUNT_PASSWORD + "\n", "Enter your email and password."},
    };
    for (const auto& test : cases) {
        const Outcome outcome = cli(test.arguments, test.input);
        EXPECT_EQ(outcome.code, 2) << test.arguments[2];
        EXPECT_NE(outcome.err.find(test.message), std::string::npos) << outcome.err;
    }
    // Not even the server origin was stored.
    EXPECT_FALSE(fs::exists(sandbox.config_file()));
    EXPECT_FALSE(platform::credential_get(keyring, "access_token"));
}

TEST_F(CloudCliTest, EncryptedSetIsMadeOnTheServiceFirstAndRestoresByteIdentical) {
    sign_in();
    const ordered_json set = create_set("Documents", SET_PASSWORD);
    ASSERT_TRUE(set.is_object());
    EXPECT_EQ(set.value("destination", ""), "cloud");
    EXPECT_EQ(set.value("encryption_mode", ""), "client");
    ASSERT_TRUE(set["salt"].is_string());
    EXPECT_EQ(set["owner_id"], sandbox.config()["account_id"]);
    const std::string id = set.value("id", "");
    // The id is the service's, and the password is saved under it.
    {
        auto beside = client();
        const ordered_json listed = beside->api->backup_sets();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].value("id", ""), id);
        EXPECT_EQ(listed[0].value("encryption_mode", ""), "client");
        EXPECT_EQ(listed[0]["device_id"], sandbox.config()["device_id"]);
    }
    EXPECT_EQ(platform::credential_get(keyring, "encryption:" + id), SET_PASSWORD);
    EXPECT_EQ(read_file(sandbox.config_file()).find("set password"), std::string::npos);

    const std::string run_id = run("Documents");
    const ordered_json listed = runs();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].value("id", ""), run_id);
    EXPECT_EQ(listed[0].value("status", ""), "complete");

    // Browsing goes folder by folder.
    const Outcome top = cli({"--json", "cloud", "browse", run_id});
    ASSERT_EQ(top.code, 0) << top.err;
    const ordered_json listing = json_of(top);
    std::vector<std::string> names;
    for (const auto& entry : listing["entries"]) names.push_back(entry.value("relative_path", ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub/"}));
    const Outcome sub = cli({"cloud", "browse", "latest", "sub"});
    ASSERT_EQ(sub.code, 0) << sub.err;
    EXPECT_NE(sub.out.find("b.txt"), std::string::npos) << sub.out;
    EXPECT_NE(sub.out.find("deep/"), std::string::npos) << sub.out;

    // One folder, then the whole run, each into a new folder.
    const fs::path folder = sandbox.restores() / "folder";
    const Outcome one = cli({"--json", "cloud", "restore", run_id, folder.string(), "sub"}, SET_PASSWORD + "\n");
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(json_of(one).value("files", 0), 2);
    EXPECT_EQ(tree_of(folder / "sub"), tree_of(sandbox.source() / "sub"));
    EXPECT_EQ(tree_of(folder).size(), 2u);

    const fs::path whole = sandbox.restores() / "whole";
    const Outcome all = cli({"cloud", "restore", "latest", whole.string()}, SET_PASSWORD + "\n");
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_NE(all.out.find("Restored 3 files with folders to " + whole.string()), std::string::npos) << all.out;
    EXPECT_EQ(tree_of(whole), tree_of(sandbox.source()));

    // A wrong password is caught by the chunk check; nothing lands under a final name.
    const fs::path wrong = sandbox.restores() / "wrong";
    const Outcome refused = cli({"cloud", "restore", run_id, wrong.string()}, "a wrong password!!\n");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("The encryption password is incorrect"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Any files already restored remain at:\n" + wrong.string()), std::string::npos);
    EXPECT_TRUE(tree_of(wrong).empty());
}

TEST_F(CloudCliTest, UnencryptedSetRunsRestoresWithoutAPasswordAndItsRunCanBeDeleted) {
    sign_in();
    const ordered_json set = create_set("Plain", std::nullopt);
    EXPECT_EQ(set.value("encryption_mode", ""), "none");
    EXPECT_TRUE(set["salt"].is_null());
    const std::string first = run("Plain");
    put_file(sandbox.source() / "later.txt", "added later\n");
    const std::string second = run("Plain");
    ASSERT_EQ(runs().size(), 2u);

    // Standard input is empty: no password is asked for.
    const fs::path whole = sandbox.restores() / "whole";
    const Outcome all = cli({"cloud", "restore", first, whole.string()});
    ASSERT_EQ(all.code, 0) << all.err;
    auto expected = tree_of(sandbox.source());
    expected.erase("later.txt");
    EXPECT_EQ(tree_of(whole), expected);
    const fs::path file = sandbox.restores() / "file";
    ASSERT_EQ(cli({"cloud", "restore", second, file.string(), "sub/deep/c.bin", "later.txt"}).code, 0);
    EXPECT_EQ(read_file(file / "sub" / "deep" / "c.bin"), read_file(sandbox.source() / "sub" / "deep" / "c.bin"));
    EXPECT_EQ(read_file(file / "later.txt"), "added later\n");

    // Without a terminal, a deletion needs --yes; then only that run is gone.
    const Outcome unconfirmed = cli({"cloud", "delete", first});
    EXPECT_EQ(unconfirmed.code, 2);
    EXPECT_NE(unconfirmed.err.find("--yes"), std::string::npos) << unconfirmed.err;
    EXPECT_EQ(runs().size(), 2u);
    const Outcome deleted = cli({"--json", "cloud", "delete", first, "--yes"});
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    EXPECT_EQ(json_of(deleted).value("status", ""), "deleted");
    const ordered_json left = runs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].value("id", ""), second);
    EXPECT_EQ(cli({"cloud", "browse", first}).code, 2);
}

// Five addresses hold more connections than the server has room for, each trickling a request head in at a
// byte a second and opening a new connection whenever one is closed: a real run and a restore still succeed.
TEST_F(CloudCliTest, BacksUpAndRestoresWhileFiveAddressesTryToHoldEveryConnection) {
    ConnectionFlood flood(server->port, {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.25"}, 60,
                          ConnectionFlood::Kind::dripping_head);
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && (flood.held() < 248 || flood.reopened() == 0);)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(flood.held(), 248u) << "the flood never filled the server";
    sign_in();
    create_set("Flooded", std::nullopt);
    const std::string run_id = run("Flooded");
    const fs::path whole = sandbox.restores() / "whole";
    const Outcome restored = cli({"cloud", "restore", run_id, whole.string()});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_EQ(tree_of(whole), tree_of(sandbox.source()));
    std::printf("flood held %zu connections (at most %zu), %zu reopened\n", flood.held(), flood.most_held(),
                flood.reopened());
}

// Names Windows cannot hold, case twins and names that are not UTF-8 are catalogued under the private-use
// mapping: the run is complete, and browse and restore accept the point and give every file back as it was.
TEST_F(CloudCliTest, NamesWindowsCannotHoldRunCompleteAndRestoreUnderTheirOwnNames) {
    for (const std::string name : {"con.txt", "a:b.txt", "trail.", "Case.txt", "case.txt", "x-\xff.txt", "x-\xfe.txt",
                                   "Docs/one.txt", "docs/two.txt", "back\\slash/inner.txt"})
        put_file(sandbox.source() / name, "content of " + name + "\n");
    sign_in();
    create_set("Names", std::nullopt);
    const std::string first = run("Names");

    const Outcome browse = cli({"cloud", "browse", first});
    EXPECT_EQ(browse.code, 0) << browse.err;
    const fs::path whole = sandbox.restores() / "whole";
    const Outcome restore = cli({"cloud", "restore", first, whole.string()});
    ASSERT_EQ(restore.code, 0) << restore.err;
    EXPECT_EQ(tree_of(whole), tree_of(sandbox.source()));

    // A backslash typed on POSIX is a character of the name, which the run holds under its mapped form.
    const ordered_json inside = json_of(cli({"--json", "cloud", "browse", first, "back\\slash"}));
    ASSERT_EQ(inside["entries"].size(), 1u) << inside.dump();
    EXPECT_EQ(inside["entries"][0]["name"], "inner.txt");
    const fs::path picked = sandbox.restores() / "picked";
    const Outcome chosen = cli({"cloud", "restore", first, picked.string(), "back\\slash/inner.txt", "a:b.txt"});
    ASSERT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_EQ(tree_of(picked),
              (std::map<std::string, std::string>{{"back\\slash/inner.txt", "content of back\\slash/inner.txt\n"},
                                                  {"a:b.txt", "content of a:b.txt\n"}}));
    // A path no backup can hold is refused by the client with its own message, before the service is asked.
    const Outcome unsafe = cli({"cloud", "browse", first, "../Docs"});
    EXPECT_EQ(unsafe.code, 2);
    EXPECT_NE(unsafe.err.find("Unsafe Windows backup path: ../Docs"), std::string::npos) << unsafe.err;

    const Outcome again = cli({"--json", "-q", "run", "Names"});
    ASSERT_EQ(again.code, 0) << again.err;
    const ordered_json record = json_of(again);
    EXPECT_EQ(record.value("status", ""), "complete");
    EXPECT_EQ(record["result"].value("uploaded_bytes", -1), 0) << again.out;
}

// A name that already holds a character of the private-use range the mapping writes in never shares a catalogue
// path with the name that maps to it: each run is complete, and each restore point gives back its own files.
TEST_F(CloudCliTest, NamesHoldingPrivateCharactersNeverShareACataloguePath) {
    const std::vector<std::vector<std::string>> rounds{
        {"col:.txt", "col\uf03a.txt"},
        {"pua-A.txt", "pua-\uf041.txt", "pua-a.txt"},  // the mapped form of a case twin's letter
        {"trail.", "trail\uf02e", "dir:/in.txt", "dir\uf03a/in.txt"},
    };
    sign_in();
    create_set("Private", std::nullopt);
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> points;
    for (const auto& names : rounds) {
        for (const auto& name : names) put_file(sandbox.source() / name, "content of " + name + "\n");
        points.emplace_back(run("Private"), tree_of(sandbox.source()));
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        const fs::path whole = sandbox.restores() / ("point-" + std::to_string(i));
        const Outcome restore = cli({"cloud", "restore", points[i].first, whole.string()});
        ASSERT_EQ(restore.code, 0) << restore.err;
        EXPECT_EQ(tree_of(whole), points[i].second);
    }
}

TEST_F(CloudCliTest, RefusalsNameTheProblemAndChangeNothing) {
    sign_in();
    create_set("Plain", std::nullopt);
    const std::string run_id = run("Plain");
    fs::create_directories(sandbox.restores() / "taken");
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int code;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"cloud", "set", "create", "Short", "--source", sandbox.source().string()},
         "short\n",
         2,
         "Encryption password: Use at least 12 characters."},
        {{"cloud", "set", "create", "Blank", "--source", sandbox.source().string()}, "\n", 2, "at least 12"},
        {{"cloud", "set", "create", "Plain", "--source", sandbox.source().string(), "--no-encryption"},
         "",
         2,
         "already exists"},
        {{"cloud", "set", "create", "Nothing", "--no-encryption"}, "", 2, "Add at least one file or folder."},
        {{"cloud", "restore", run_id, (sandbox.restores() / "taken").string()}, "", 2, "already exists"},
        {{"cloud", "restore", run_id, (sandbox.restores() / "x").string(), "missing.txt"}, "", 2, "is not in this"},
        {{"cloud", "browse", "no-such-run"}, "", 2, "No cloud restore point has the id"},
        {{"cloud", "restore", run_id, (sandbox.restores() / "no" / "parent").string()}, "", 1, "No such file"},
    };
    for (const auto& test : cases) {
        const Outcome outcome = cli(test.arguments, test.input);
        EXPECT_EQ(outcome.code, test.code) << test.arguments[1] << " " << outcome.err;
        EXPECT_NE(outcome.err.find(test.message), std::string::npos) << outcome.err;
    }
    // No set was made on the service by a refused create.
    EXPECT_EQ(client()->api->backup_sets().size(), 1u);
    EXPECT_EQ(sandbox.config()["jobs"].size(), 1u);
    EXPECT_FALSE(fs::exists(sandbox.restores() / "x"));
}

TEST_F(CloudCliTest, RunNeedsASignInAndTheSavedPasswordBeforeAnythingIsReserved) {
    sign_in();
    const ordered_json set = create_set("Documents", SET_PASSWORD);
    platform::credential_delete(keyring, "encryption:" + set.value("id", ""));
    const Outcome no_password = cli({"run", "Documents"});
    EXPECT_EQ(no_password.code, 1);
    EXPECT_NE(no_password.err.find("encryption password is not saved"), std::string::npos) << no_password.err;

    // A token that the server refused is gone while the account stays saved.
    platform::credential_delete(keyring, "access_token");
    const Outcome signed_out = cli({"run", "Documents"});
    EXPECT_EQ(signed_out.code, 1);
    EXPECT_NE(signed_out.err.find("not signed in"), std::string::npos) << signed_out.err;

    const ordered_json config = sandbox.config();
    EXPECT_FALSE(config["jobs"][0].contains("retry_state"));
    EXPECT_TRUE(config.value("history", ordered_json::array()).empty());
}

TEST_F(CloudCliTest, RunRebindsASetTheServiceNoLongerListsAndStopsForADeletedOne) {
    sign_in();
    create_set("Plain", std::nullopt);
    create_set("Removed", std::nullopt);

    // A record whose set the service does not know is made there again and takes the new id.
    ordered_json config = sandbox.config();
    config["jobs"][0]["id"] = "gone-" + uuid4();
    sandbox.write_config(config);
    const std::string run_id = run("Plain");
    const std::string new_id = sandbox.config()["jobs"][0].value("id", "");
    EXPECT_NE(new_id.rfind("gone-", 0), 0u);
    EXPECT_FALSE(run_id.empty());
    EXPECT_EQ(client()->api->backup_sets().size(), 3u);

    // A set deleted on the service is marked removed here, and the run fails with the reason.
    const std::string removed = sandbox.config()["jobs"][1].value("id", "");
    client()->api->delete_backup_set(removed);
    const Outcome outcome = cli({"run", "Removed"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("This backup set was deleted."), std::string::npos) << outcome.err;
    const ordered_json after = sandbox.config()["jobs"][1];
    EXPECT_TRUE(after.value("deleted", false));
    EXPECT_EQ(after.value("schedule", ""), "manual");
}

// Small chunks make a run of one file long enough to be interrupted.
class CloudCliCancelTest : public CloudCliTest {
protected:
    std::vector<std::string> server_options() const override { return {"--max-chunk-bytes", "1088"}; }
};

// The server applies the set's retention: of five runs of a set kept to two versions, the runs list and the
// restore show the newest two, and the account's storage holds only what they need.
TEST_F(CloudCliTest, AServerSideKeepVersionsLimitLeavesTwoRunsAndFreesTheRest) {
    sign_in();
    const Outcome created = cli({"--json", "cloud", "set", "create", "Kept", "--source", sandbox.source().string(),
                                 "--manual", "--open-files", "off", "--no-encryption", "--keep-versions", "2"});
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(json_of(created).value("retention_max_versions", -1), 2);
    const auto used_bytes = [&] {
        const Outcome account = cli({"--json", "account"});
        EXPECT_EQ(account.code, 0) << account.err;
        return json_of(account)["account"].value("used_bytes", std::int64_t{-1});
    };
    std::vector<std::string> made;
    std::vector<std::int64_t> used;
    for (int run_number = 0; run_number < 5; ++run_number) {
        // 256 KiB that no other run holds, so each run stores new content.
        std::string changing(256 << 10, '\0');
        for (std::size_t i = 0; i < changing.size(); ++i)
            changing[i] = static_cast<char>(((i + 1) * (2654435761u + 97u * run_number)) >> 11);
        put_file(sandbox.source() / "changing.bin", changing);
        made.push_back(run("Kept"));
        used.push_back(used_bytes());
    }
    const ordered_json left = runs();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].value("id", ""), made[4]);
    EXPECT_EQ(left[1].value("id", ""), made[3]);
    // Each run past the second frees as much as it adds: the storage stays at two runs' worth.
    EXPECT_GT(used[1], used[0]);
    for (int run_number = 2; run_number < 5; ++run_number)
        EXPECT_LT(used[run_number], used[1] + (64 << 10)) << run_number;
    EXPECT_EQ(cli({"cloud", "browse", made[0]}).code, 2);
    const fs::path restored = sandbox.restores() / "kept";
    ASSERT_EQ(cli({"cloud", "restore", made[3], restored.string(), "changing.bin"}).code, 0);
    EXPECT_EQ(read_file(restored / "changing.bin").size(), 256u << 10);
}

TEST_F(CloudCliCancelTest, CtrlCCancelsARunningCloudBackup) {
    sign_in();
    create_set("Big", std::nullopt);
    // 8 MiB in 1 KiB chunks that all differ: thousands of uploads.
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    put_file(sandbox.source() / "big.bin", big);

    auto running = start({"run", "Big"});
    ASSERT_TRUE(eventually([&] { return running->err().find("Uploading") != std::string::npos; }, 60s))
        << running->err();
    running->send(SIGINT);
    const Outcome outcome = running->outcome(120s);
    EXPECT_EQ(outcome.code, 130) << outcome.err;
    EXPECT_NE(outcome.err.find("Backup cancelled"), std::string::npos) << outcome.err;
    const ordered_json listed = runs();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].value("status", ""), "cancelled");
    EXPECT_EQ(sandbox.config()["history"][0].value("status", ""), "cancelled");
}

}  // namespace
}  // namespace halvane::testing
