// config.json and the credential store as the client meets them: new PCs, damaged files, failed saves, the
// exact file layout other versions read, the server origin check, and the real Secret Service.
#include "core/shell/config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/ids.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

using halvane::testing::EnvGuard;
using halvane::testing::read_file;
using halvane::testing::TempDir;
using halvane::testing::write_file;
namespace fs = std::filesystem;

const std::string DEFAULT_FILE =
    "{\n"
    "  \"server_url\": \"https://backup.halvane.com\",\n"
    "  \"account_id\": null,\n"
    "  \"device_id\": null,\n"
    "  \"device_name\": \"OFFICE-PC\",\n"
    "  \"jobs\": [],\n"
    "  \"history\": [],\n"
    "  \"run_at_startup\": true\n"
    "}";

ordered_json default_document() {
    ordered_json data = ordered_json::object();
    data["server_url"] = "https://backup.halvane.com";
    data["account_id"] = nullptr;
    data["device_id"] = nullptr;
    data["device_name"] = "OFFICE-PC";
    data["jobs"] = ordered_json::array();
    data["history"] = ordered_json::array();
    data["run_at_startup"] = true;
    return data;
}

std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

std::vector<fs::path> leftover_temp_files(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("config-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
            found.push_back(entry.path());
    }
    return found;
}

// Runs `body` in a forked child that has given up root's rights (user and group "nobody"), so permission bits
// apply to it. Returns the child's exit code; its standard error goes to `stderr_file`.
int run_unprivileged(const std::function<int()>& body, const fs::path& stderr_file) {
    write_file(stderr_file, "");
    ::chmod(stderr_file.c_str(), 0666);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* err = std::freopen(stderr_file.c_str(), "w", stderr);
        if (!err) ::_exit(91);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(90);
        int code = 92;
        try {
            code = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "unexpected exception: %s\n", error.what());
        }
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConfigTest : public ::testing::Test {
protected:
    TempDir temp;
    EnvGuard appdata{"APPDATA", (temp.path() / "Roaming").string()};
    EnvGuard computer{"COMPUTERNAME", std::string("OFFICE-PC")};

    fs::path dir() const { return temp.path() / "Roaming" / "Halvane"; }
    fs::path file() const { return dir() / "config.json"; }
    void write_config(const std::string& text) {
        fs::create_directories(dir());
        write_file(file(), text);
    }
};

TEST_F(ConfigTest, NewPcStartsFromDefaultsAndCreatesAppDir) {
    ASSERT_FALSE(fs::exists(temp.path() / "Roaming"));
    ClientConfig config;
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_EQ(config.directory(), dir());
    EXPECT_EQ(config.file(), file());
    EXPECT_EQ(config.document(), default_document());
    EXPECT_EQ(keys_of(config.document()), keys_of(default_document()));
    EXPECT_FALSE(fs::exists(file())) << "loading alone writes nothing";
    EXPECT_EQ(config.server_url(), "https://backup.halvane.com");

    config.save();
    EXPECT_EQ(read_file(file()), DEFAULT_FILE);
    EXPECT_TRUE(leftover_temp_files(dir()).empty());
}

TEST_F(ConfigTest, StoredKeysReplaceDefaultsAndUnknownKeysKeepTheirOrder) {
    write_config(R"({"zeta": 1, "jobs": [], "server_url": "https://h.example.com//",
                    "alpha": {"b": 1, "a": 2}, "device_name": "OLD-NAME", "account_id": "acc-1"})");
    ClientConfig config;
    EXPECT_EQ(keys_of(config.document()),
              (std::vector<std::string>{"server_url", "account_id", "device_id", "device_name", "jobs", "history",
                                        "run_at_startup", "zeta", "alpha"}));
    EXPECT_EQ(config.document()["device_name"], "OLD-NAME") << "the first saved name stays";
    EXPECT_EQ(config.server_url(), "https://h.example.com");
    EXPECT_EQ(config.document()["server_url"], "https://h.example.com//") << "the document keeps what was stored";

    config.save();
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"server_url\": \"https://h.example.com//\",\n"
              "  \"account_id\": \"acc-1\",\n"
              "  \"device_id\": null,\n"
              "  \"device_name\": \"OLD-NAME\",\n"
              "  \"jobs\": [],\n"
              "  \"history\": [],\n"
              "  \"run_at_startup\": true,\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": {\n"
              "    \"b\": 1,\n"
              "    \"a\": 2\n"
              "  }\n"
              "}");
}

// The files aside, by name.
std::vector<fs::path> damaged_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("config.json.damaged-")) found.push_back(entry.path());
    return found;
}

// A readable file of the wrong shape: a known key of the wrong type keeps its default (readers rely on jobs and
// history being lists and the origin being text), the rest is taken, set records without a text id included,
// and the file goes aside byte for byte before anything is saved, so the next save never loses what it held.
TEST_F(ConfigTest, AFileOfTheWrongShapeIsKeptAsideAndWhatFitsIsTaken) {
    const struct {
        std::string content;
        ordered_json taken;  // the keys the document takes from the file, over the defaults
        std::string refused;
    } cases[] = {
        {R"({"jobs": {"id": "x", "name": "Docs"}, "account_id": "acc-2"})", {{"account_id", "acc-2"}}, "jobs"},
        {R"({"jobs": "Docs, Photos"})", ordered_json::object(), "jobs"},
        {R"({"jobs": [{"id": 7, "name": "Numbered"}, {"id": "set-kept", "name": "Kept"}]})",
         {{"jobs", ordered_json::parse(R"([{"id": 7, "name": "Numbered"}, {"id": "set-kept", "name": "Kept"}])")}},
         "jobs"},
        {R"({"jobs": [{"id": "set-kept"}, "Photos", {"name": "No id"}, {"id": ""}]})",
         {{"jobs", ordered_json::parse(R"([{"id": "set-kept"}, "Photos", {"name": "No id"}, {"id": ""}])")}},
         "jobs"},
        {R"({"history": "none", "server_url": 443, "device_name": null, "run_at_startup": "yes", "device_id": 7,
            "extra": {"kept": true}})",
         {{"extra", {{"kept", true}}}},
         "history, server_url, device_name, run_at_startup, device_id"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.content);
        fs::remove_all(dir());
        fs::create_directories(dir());
        write_file(file(), test.content);
        ::testing::internal::CaptureStderr();
        ClientConfig config;
        const std::string messages = ::testing::internal::GetCapturedStderr();
        ordered_json expected = default_document();
        for (const auto& [key, value] : test.taken.items()) expected[key] = value;
        EXPECT_EQ(config.document(), expected);
        const auto copies = damaged_copies(dir());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(is_stamp(copies[0].filename().string().substr(20)));
        EXPECT_EQ(config.damaged_copy(), copies[0]);
        EXPECT_EQ(read_file(copies[0]), test.content);
        EXPECT_EQ(messages, "WARNING config: config.json holds values the client cannot use (" + test.refused +
                                "); it was kept as " + copies[0].string() + " and the client starts without them.\n");
        config.sets().add(BackupSet(ordered_json{{"id", "set-new"}, {"name", "New"}}));
        config.save();
        EXPECT_EQ(read_file(copies[0]), test.content);
        EXPECT_EQ(damaged_copies(dir()).size(), 1u);
        EXPECT_EQ(ClientConfig().document()["jobs"].back()["id"], "set-new");
    }
}

TEST_F(ConfigTest, ADamagedFileStartsFromDefaultsAndIsKeptAsideBeforeAnySave) {
    const std::string cases[] = {
        "{\"jobs\": [",  // cut short
        "[{\"server_url\": \"https://x.example\"}]",
        "\"config\"",
        "null",
        "42",
        "",
        "{\"device_name\": \"PC-\xff\xfe\"}",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        fs::remove_all(dir());
        fs::create_directories(dir());
        write_file(file(), content);
        ::testing::internal::CaptureStderr();
        ClientConfig config;
        const std::string messages = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(config.document(), default_document());
        const auto copies = damaged_copies(dir());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(is_stamp(copies[0].filename().string().substr(20)));
        EXPECT_EQ(config.damaged_copy(), copies[0]);
        EXPECT_EQ(read_file(copies[0]), content);
        EXPECT_EQ(messages, "WARNING config: config.json could not be read; it was kept as " + copies[0].string() +
                                " and the client starts without its settings.\n");
        config.save();
        EXPECT_EQ(read_file(copies[0]), content);
        EXPECT_EQ(ClientConfig().document(), default_document());
    }
}

TEST_F(ConfigTest, NodesThatAreNoFileStartFromDefaultsSilently) {
    const std::function<void(const fs::path&)> cases[] = {
        [](const fs::path& path) { fs::create_directories(path / "inside"); },
        [](const fs::path& path) { fs::create_symlink(path.parent_path() / "gone.json", path); },
        [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
    };
    for (const auto& make : cases) {
        fs::remove_all(dir());
        fs::create_directories(dir());
        make(file());
        ::testing::internal::CaptureStderr();
        ClientConfig config;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(config.document(), default_document());
        EXPECT_TRUE(damaged_copies(dir()).empty());
    }
}

TEST_F(ConfigTest, AnUnreadableFileThatCannotBeKeptAsideIsNeverSavedOver) {
    const std::string stored = R"({"device_name": "STORED", "jobs": [{"id": "j", "name": "n"}]})";
    write_config(stored);
    ::chmod(file().c_str(), 0600);  // only its owner (root here) may read it
    const fs::path err = temp.path() / "stderr.txt";
    const int code = run_unprivileged(
        [&] {
            if (::access(file().c_str(), R_OK) == 0) return 3;  // the check below would prove nothing
            ClientConfig config;
            if (config.document() != default_document()) return 1;
            try {
                config.save();
            } catch (const OsError&) {
                return 0;
            }
            return 2;
        },
        err);
    EXPECT_EQ(code, 0);
    EXPECT_NE(read_file(err).find("config.json could not be read, and keeping it aside as config.json.damaged-"),
              std::string::npos)
        << read_file(err);
    EXPECT_EQ(read_file(file()), stored);
}

TEST_F(ConfigTest, NonAsciiTextIsWrittenAsEscapesAndReadBack) {
    const std::string name = "B\u00fcro \u2013 \u6771\u4eac \U0001F600";
    {
        ClientConfig config;
        config.sets().add(BackupSet(ordered_json{{"id", "j1"},
                                                 {"name", name},
                                                 {"sources", {"C:\\Data", "D:\\Caf\u00e9"}},
                                                 {"retry_state", ordered_json::object()},
                                                 {"retention_days", 30},
                                                 {"salt", nullptr},
                                                 {"deleted", false}}));
        config.edit([](ordered_json& document) {
            document["history"].push_back(ordered_json{{"status", "complete"}, {"files", 3}});
        });
        config.put("extra", ordered_json::array({1, ordered_json::array({2, ordered_json::array()}),
                                                 ordered_json{{"k", 0.5}, {"ctl", "tab\tnl\nquote\"del\x7f"}}}));
        config.save();
    }
    // What Python's json.dumps(indent=2, ensure_ascii=True) writes for the same document.
    const std::string expected = R"({
  "server_url": "https://backup.halvane.com",
  "account_id": null,
  "device_id": null,
  "device_name": "OFFICE-PC",
  "jobs": [
    {
      "id": "j1",
      "name": "B\u00fcro \u2013 \u6771\u4eac \ud83d\ude00",
      "sources": [
        "C:\\Data",
        "D:\\Caf\u00e9"
      ],
      "retry_state": {},
      "retention_days": 30,
      "salt": null,
      "deleted": false
    }
  ],
  "history": [
    {
      "status": "complete",
      "files": 3
    }
  ],
  "run_at_startup": true,
  "extra": [
    1,
    [
      2,
      []
    ],
    {
      "k": 0.5,
      "ctl": "tab\tnl\nquote\"del\u007f"
    }
  ]
})";
    const std::string raw = read_file(file());
    EXPECT_EQ(raw, expected);
    for (unsigned char c : raw) ASSERT_LT(c, 0x80) << "the file is plain ASCII";

    ClientConfig again;
    EXPECT_EQ(again.document()["jobs"][0]["name"], name);
    EXPECT_EQ(again.document()["jobs"][0]["sources"][1], "D:\\Caf\u00e9");
    EXPECT_EQ(again.document()["extra"][2]["ctl"], "tab\tnl\nquote\"del\x7f");
}

TEST_F(ConfigTest, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
    write_config(DEFAULT_FILE);
    ClientConfig config;
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    config.put("account_id", "acc-9");
    config.save();
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "the new file replaces the old one instead of rewriting it";
    EXPECT_NE(read_file(file()).find("\"account_id\": \"acc-9\""), std::string::npos);
    EXPECT_TRUE(leftover_temp_files(dir()).empty());
    // A deleted APP_DIR is made again before the write.
    fs::remove_all(dir());
    config.save();
    EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(ConfigTest, FailedRenameKeepsWhatWasThereAndRemovesTheTemporaryFile) {
    ClientConfig config;
    fs::create_directories(file() / "keep");
    write_file(file() / "keep" / "note.txt", "untouched");
    config.put("account_id", "acc-1");
    try {
        config.save();
        FAIL() << "a save over a non-empty folder succeeded";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, EISDIR);
        EXPECT_EQ(std::string(error.what()).rfind("[Errno 21] Is a directory: '" + dir().string() + "/config-", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(leftover_temp_files(dir()).empty());
    EXPECT_EQ(read_file(file() / "keep" / "note.txt"), "untouched");
}

TEST_F(ConfigTest, FailedSaveInUnwritableFolderLeavesOldFileByteIdentical) {
    const std::string old = R"({"device_name": "OLD", "jobs": [], "zeta": "\u00e9"})";
    write_config(old);
    ::chmod(dir().c_str(), 0555);
    const fs::path err = temp.path() / "stderr.txt";
    const int code = run_unprivileged(
        [&] {
            ClientConfig config;
            if (config.document()["device_name"] != "OLD") return 4;
            config.put("device_name", "NEW");
            try {
                config.save();
                return 1;
            } catch (const OsError& error) {
                const std::string text = error.what();
                if (error.errno_value != EACCES || text.rfind("[Errno 13] Permission denied: '", 0) != 0) return 2;
                return 0;
            }
        },
        err);
    ::chmod(dir().c_str(), 0755);
    EXPECT_EQ(code, 0) << read_file(err);
    EXPECT_EQ(read_file(file()), old);
    EXPECT_TRUE(leftover_temp_files(dir()).empty());
}

TEST_F(ConfigTest, SaveWaitsForATransactionInProgress) {
    ClientConfig config;
    std::atomic<bool> saved{false};
    std::thread writer;
    config.edit([&](ordered_json& document) {
        document["account_id"] = "acc-2";
        writer = std::thread([&] {
            config.save();
            saved = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(saved) << "a save ran in the middle of another thread's transaction";
        document["device_id"] = "dev-2";  // a change still in progress when the save is waiting
    });
    writer.join();
    EXPECT_TRUE(saved);
    const auto written = parse_json(read_file(file()));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["account_id"], "acc-2");
    EXPECT_EQ((*written)["device_id"], "dev-2");
}

TEST_F(ConfigTest, AutostartEntryFollowsTheSettingAndIsSaved) {
    EnvGuard xdg("XDG_CONFIG_HOME", (temp.path() / "xdg").string());
    const fs::path entry = temp.path() / "xdg" / "autostart" / "HalvaneBackup.desktop";
    const std::string command = "\"" + fs::canonical("/proc/self/exe").string() + "\" --background";
    ClientConfig config;
    const auto saved_flag = [&] { return (*parse_json(read_file(file())))["run_at_startup"]; };

    config.configure_autostart(true);
    EXPECT_EQ(platform::autostart_command(AUTOSTART_NAME), command);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(config.document()["run_at_startup"], true);
    EXPECT_EQ(saved_flag(), true);

    config.configure_autostart(false);
    EXPECT_EQ(platform::autostart_command(AUTOSTART_NAME), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(saved_flag(), false);

    EXPECT_NO_THROW(config.configure_autostart(false)) << "disabling without an entry is no error";
    EXPECT_EQ(saved_flag(), false);
}

// ---- Server origin ---------------------------------------------------------------------------------------------

const std::string INVALID = "Enter a valid server URL.";
const std::string ORIGIN =
    "Use a server origin such as https://backup.halvane.com, without a path, query or credentials.";
const std::string HTTPS = "Use HTTPS for remote servers. HTTP is only allowed for local testing.";

TEST(ValidateServerUrl, AcceptsOriginsAndReturnsThemTrimmed) {
    const std::pair<std::string, std::string> cases[] = {
        {"  https://Backup.Example.com/  ", "https://Backup.Example.com"},
        {"https://backup.example.com///", "https://backup.example.com"},
        {"\thttps://backup.example.com:8443\n", "https://backup.example.com:8443"},
        {"HTTPS://backup.example.com", "HTTPS://backup.example.com"},
        {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443"},
        {"https://10.0.0.5:0", "https://10.0.0.5:0"},
        {"https://backup.example.com:65535", "https://backup.example.com:65535"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://LOCALHOST", "http://LOCALHOST"},
        {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[::1]", "http://[::1]"},
        {"https://b\u00fccher.example", "https://b\u00fccher.example"},
    };
    for (const auto& [input, expected] : cases) {
        try {
            EXPECT_EQ(validate_server_url(input), expected) << input;
        } catch (const ValueError& error) {
            ADD_FAILURE() << "refused '" << input << "': " << error.what();
        }
    }
}

TEST(ValidateServerUrl, RefusesWithTheMessageOfTheFirstFailingCheck) {
    const std::pair<std::string, std::string> cases[] = {
        // The text or its port cannot be read.
        {"https://backup.example.com:65536", INVALID},
        {"https://backup.example.com:99999999999999999999", INVALID},
        {"https://backup.example.com:abc", INVALID},
        {"https://backup.example.com:-1", INVALID},
        {"https://backup.example.com:+443", INVALID},
        {"https://backup.example.com:", INVALID},
        {"https://[::1", INVALID},
        {"https://::1]", INVALID},
        {"https://[127.0.0.1]", INVALID},
        {"https://[::1]x", INVALID},
        {"https://[1:2:3:4:5:6:7:8:9]", INVALID},
        {"https://backup example.com", INVALID},
        {"https://backup.example.com\\evil", INVALID},
        {"https://ba\nckup.example.com", INVALID},
        {"https://evil.example\uff03@good.example", INVALID},  // a full-width "#" would move the host
        {"http://user@localhost:70000/path", INVALID},         // the port is read before anything else
        // More than scheme, host and port.
        {"https://backup.example.com/api", ORIGIN},
        {"https://backup.example.com/api/", ORIGIN},
        {"https://user@backup.example.com", ORIGIN},
        {"https://user:secret@backup.example.com", ORIGIN},
        {"https://@backup.example.com", ORIGIN},
        {"https://backup.example.com\\@evil.example", ORIGIN},
        {"https://backup.example.com?x=1", ORIGIN},
        {"https://backup.example.com?", ORIGIN},
        {"https://backup.example.com#top", ORIGIN},
        {"backup.example.com", ORIGIN},
        {"localhost:8080", ORIGIN},
        {"https://", ORIGIN},
        {"https://:443", ORIGIN},
        {"", ORIGIN},
        {"ftp://backup.example.com/pub", ORIGIN},  // the path is found before the scheme
        {"http://user@localhost", ORIGIN},
        // Plain HTTP to another computer, or another scheme.
        {"http://backup.example.com", HTTPS},
        {"http://192.168.1.5:8080", HTTPS},
        {"http://localhost.example.com", HTTPS},
        {"http://127.0.0.2", HTTPS},
        {"http://[::2]", HTTPS},
        {"ftp://backup.example.com", HTTPS},
        {"wss://backup.example.com", HTTPS},
        {"ftp://localhost", HTTPS},  // the local exception is for plain HTTP only
        {"ws://127.0.0.1:8080", HTTPS},
    };
    for (const auto& [input, expected] : cases) {
        try {
            const std::string result = validate_server_url(input);
            ADD_FAILURE() << "accepted '" << input << "' as '" << result << "'";
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), expected) << input;
        }
    }
}

// ---- Credential store ------------------------------------------------------------------------------------------

bool secret_service_reachable() {
    try {
        platform::credential_get(KEYRING_SERVICE, "halvane-test-probe");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

#define REQUIRE_SECRET_SERVICE()                                                                                  \
    do {                                                                                                          \
        if (!secret_service_reachable()) {                                                                        \
            if (std::getenv("HALVANE_REQUIRE_SECRET_SERVICE")) FAIL() << "no Secret Service on this session bus"; \
            GTEST_SKIP() << "no Secret Service; run inside scripts/with-keyring";                                 \
        }                                                                                                         \
    } while (false)

TEST_F(ConfigTest, SecretsLiveInTheCredentialStoreOnly) {
    REQUIRE_SECRET_SERVICE();
    ClientConfig config;
    const std::string id = uuid4();
    const auto previous_token = config.token();

    const std::string token = "tok-" + uuid4();
    config.set_token(token);
    EXPECT_EQ(config.token(), token);
    EXPECT_EQ(platform::credential_get(KEYRING_SERVICE, "access_token"), token);

    EXPECT_EQ(config.encryption_password(id), std::nullopt);
    config.set_encryption_password(id, "correct horse \u00fc battery");
    config.set_firebird_password(id, "masterkey");
    EXPECT_EQ(config.encryption_password(id), "correct horse \u00fc battery");
    EXPECT_EQ(config.firebird_password(id), "masterkey");
    EXPECT_EQ(platform::credential_get(KEYRING_SERVICE, "encryption:" + id), "correct horse \u00fc battery");
    EXPECT_EQ(platform::credential_get(KEYRING_SERVICE, "firebird:" + id), "masterkey");
    EXPECT_EQ(config.encryption_password(uuid4()), std::nullopt) << "entries are per set";

    config.set_encryption_password(id, "a newer password 2");
    EXPECT_EQ(config.encryption_password(id), "a newer password 2");

    config.save();
    const std::string written = read_file(file());
    for (const std::string& secret : {token, std::string("masterkey"), std::string("newer password")})
        EXPECT_EQ(written.find(secret), std::string::npos) << "a secret reached config.json";

    config.clear_token();
    EXPECT_EQ(config.token(), std::nullopt);
    EXPECT_NO_THROW(config.clear_token()) << "clearing a missing token is no error";
    EXPECT_EQ(config.encryption_password(id), "a newer password 2") << "signing out keeps set passwords";

    platform::credential_delete(KEYRING_SERVICE, "encryption:" + id);
    platform::credential_delete(KEYRING_SERVICE, "firebird:" + id);
    if (previous_token) config.set_token(*previous_token);
}

TEST_F(ConfigTest, TheTokenIsReadFromTheStoreOnceAndKeptWithEveryChange) {
    REQUIRE_SECRET_SERVICE();
    ClientConfig config;
    config.keyring_service = std::string(KEYRING_SERVICE) + " token copy " + uuid4();
    const std::string service = config.keyring_service;
    platform::credential_set(service, "access_token", "first");
    EXPECT_EQ(config.token(), "first");
    // A change behind the configuration's back is not seen: the token is not read from the store again.
    platform::credential_set(service, "access_token", "changed elsewhere");
    EXPECT_EQ(config.token(), "first");

    config.set_token("second");
    EXPECT_EQ(config.token(), "second");
    EXPECT_EQ(platform::credential_get(service, "access_token"), "second");

    config.clear_token();
    EXPECT_EQ(config.token(), std::nullopt);
    EXPECT_EQ(platform::credential_get(service, "access_token"), std::nullopt);
    platform::credential_set(service, "access_token", "stale");
    EXPECT_EQ(config.token(), std::nullopt) << "a signed-out configuration never sends a token again";

    // Another service name is another store entry, read afresh.
    config.keyring_service = service + " other";
    platform::credential_set(config.keyring_service, "access_token", "other");
    EXPECT_EQ(config.token(), "other");
    platform::credential_delete(config.keyring_service, "access_token");
    platform::credential_delete(service, "access_token");
}

TEST_F(ConfigTest, WithoutASecretServiceReadsAreAbsentAndWritesRaise) {
    // libsecret keeps its bus connection for the life of a process, so this runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            ::unsetenv("DISPLAY");
            int failures = 0;
            const auto check = [&](bool ok, const char* what) {
                if (!ok) {
                    std::fprintf(stderr, "failed: %s\n", what);
                    ++failures;
                }
            };
            const auto raises = [](const std::function<void()>& write) {
                try {
                    write();
                } catch (const std::runtime_error& error) {
                    return std::string(error.what()).size() > 0;
                }
                return false;
            };
            {
                ClientConfig config;
                check(!config.token(), "token is absent");
                check(!config.encryption_password("set-1"), "encryption password is absent");
                check(!config.firebird_password("set-1"), "firebird password is absent");
                check(raises([&] { config.set_token("t"); }), "set_token raises");
                check(raises([&] { config.set_encryption_password("set-1", "p"); }), "set_encryption_password raises");
                check(raises([&] { config.set_firebird_password("set-1", "p"); }), "set_firebird_password raises");
                try {
                    config.clear_token();
                } catch (const std::exception&) {
                    check(false, "clear_token ignores the error");
                }
            }
            std::error_code ignored;
            fs::remove_all(temp.path(), ignored);  // this process ends here, without the fixture's clean-up
            std::fflush(stderr);
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvane
