// The cloud end-to-end fixture: the real reference server as a child process on a loopback port, a scripted
// cpp-httplib proxy that forwards to it and can alter answers, a signed-in client in a private APPDATA, and
// helpers to build sources, run backups and compare restored trees.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/backup_engine.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "platform/platform.h"
#include "support/reference_server.h"
#include "support/test_support.h"
#include "util/hashing.h"
#include "util/ids.h"
#include "util/json_io.h"
#include "util/text.h"

namespace halvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string SET_PASSWORD = "set password ünïcode";

inline bool cloud_secret_service_available() { return secret_service_available(); }

// What a run told its callbacks.
struct Recorder {
    std::vector<std::string> statuses;
    std::vector<double> progress;
    std::function<void(const std::string&)> on_status;
    std::function<void(double)> on_progress;

    std::size_t count_prefix(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& line : statuses)
            if (line.rfind(prefix, 0) == 0) ++count;
        return count;
    }
    bool saw(const std::string& line) const {
        return std::find(statuses.begin(), statuses.end(), line) != statuses.end();
    }
};

// Bytes that differ from file to file and chunk to chunk, so that no chunk repeats by accident.
inline std::string pattern(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    unsigned state = seed * 2654435761u + 12345u;
    for (auto& c : text) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return text;
}

// Writes a file with its folders and a modification time that the manifest keeps exactly (whole microseconds).
inline void put(const fs::path& path, const std::string& content, int second = 0) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
    const std::int64_t when = (1709642096LL + second) * 1000000000LL + 123456000LL;
    platform::set_file_times(path, when, when);
}

// A small file, one of several chunks (1024, 1024, 1024, 428 bytes), an empty one and a name outside ASCII.
inline void make_sources(const fs::path& root) {
    put(root / "notes.txt", "hello cloud\n", 1);
    put(root / "deep" / "data.bin", pattern(3500, 1), 2);
    put(root / "empty.txt", "", 3);
    put(root / "Fotos" / "Straße.jpg", pattern(2048, 2), 4);
}

inline std::int64_t modified_ns(const fs::path& path) { return platform::file_status(path).modified_ns; }

// Every regular file under `root`, by "/"-separated relative path.
inline std::map<std::string, fs::path> tree_files(const fs::path& root) {
    std::map<std::string, fs::path> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[utf8_text(fs::relative(entry.path(), root).generic_u8string())] = entry.path();
    return files;
}

class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ServerProcess::program().empty()) GTEST_SKIP() << "the reference server is not built";
        if (!cloud_secret_service_available()) {
            if (std::getenv("HALVANE_REQUIRE_SECRET_SERVICE")) FAIL() << "no Secret Service on this bus";
            GTEST_SKIP() << "no Secret Service on this session bus";
        }
    }

    // Starts the server (small chunks keep the tests small), one account, and a client signed in to it through
    // the proxy.
    void start(const std::vector<std::string>& extra = {"--max-chunk-bytes", "1088"}) {
        server = std::make_unique<ServerProcess>(dir / "server", extra);
        proxy = std::make_unique<FaultProxy>(server->port);
        server->add_user(EMAIL);
        connect(proxy->origin());
        api->login(EMAIL, ACCOUNT_PASSWORD);
        api->ensure_device();
    }

    // A configuration and a client for `origin`. Test programs run side by side on one keyring, so each test's
    // sign-in lives under a credential-store service name of its own.
    void connect(const std::string& origin) {
        config = std::make_unique<ClientConfig>();
        config->keyring_service = keyring_service;
        config->put("server_url", origin);
        api = std::make_shared<HalvaneAPI>(*config);
    }

    // A set on the service and its record as the client keeps it.
    ordered_json make_set(const std::string& name, bool encrypted, const std::vector<fs::path>& sources) {
        const ordered_json created = api->create_backup_set({{"device_id", config->setting("device_id")},
                                                             {"name", name},
                                                             {"kind", "files"},
                                                             {"source_summary", name},
                                                             {"schedule", "manual"},
                                                             {"encryption_mode", encrypted ? "client" : "none"},
                                                             {"retention_days", 30},
                                                             {"retention_max_versions", 0}});
        ordered_json sources_list = ordered_json::array();
        for (const auto& source : sources) sources_list.push_back(utf8_text(source));
        ordered_json job{{"id", created.at("id")},  {"name", name},
                         {"kind", "files"},         {"destination", "cloud"},
                         {"sources", sources_list}, {"encryption_mode", encrypted ? "client" : "none"},
                         {"snapshot_mode", "off"}};
        if (encrypted) job["salt"] = new_salt();
        return job;
    }

    // An engine wired to `recorder`; it binds its own copy of the client to its control.
    std::unique_ptr<BackupEngine> engine(Recorder& recorder, EngineOptions options = {}) {
        auto made = std::make_unique<BackupEngine>(
            api,
            [&recorder](const std::string& text) {
                recorder.statuses.push_back(text);
                if (recorder.on_status) recorder.on_status(text);
            },
            [&recorder](double fraction) {
                recorder.progress.push_back(fraction);
                if (recorder.on_progress) recorder.on_progress(fraction);
            },
            std::move(options));
        return made;
    }

    ordered_json backup(ordered_json job, const std::optional<std::string>& password, Recorder& recorder) {
        return engine(recorder)->backup_set(BackupSet(job), password);
    }
    ordered_json backup(ordered_json job, const std::optional<std::string>& password) {
        Recorder recorder;
        return backup(std::move(job), password, recorder);
    }

    // Every file of a run, as the restore browser resolves a selection of the whole run.
    ordered_json run_files(const ordered_json& result) {
        return api->selected_files(result.at("id").get<std::string>(),
                                   ordered_json::array({{{"relative_path", ""}, {"kind", "folder"}}}));
    }

    // The newest session of the account with this status, or null.
    ordered_json session_with_status(const std::string& status) {
        const ordered_json sessions = api->backup_history(100);
        const ordered_json& list = sessions.is_array() ? sessions : sessions.value("sessions", ordered_json::array());
        for (const auto& session : list)
            if (session.value("status", "") == status) return session;
        return nullptr;
    }

    // The restored tree equals the source tree: the same relative paths, bytes and modification times.
    static void expect_same_tree(const fs::path& source, const fs::path& restored) {
        const auto expected = tree_files(source);
        const auto actual = tree_files(restored);
        ASSERT_EQ(actual.size(), expected.size());
        for (const auto& [relative, path] : expected) {
            const auto found = actual.find(relative);
            ASSERT_NE(found, actual.end()) << relative;
            EXPECT_EQ(read_file(found->second), read_file(path)) << relative;
            // The manifest keeps microseconds.
            EXPECT_EQ(modified_ns(found->second), modified_ns(path) / 1000 * 1000) << relative;
        }
    }

    // No file at all under `root`: neither a final one nor a temporary ".part".
    static void expect_no_files(const fs::path& root) {
        const auto files = tree_files(root);
        EXPECT_TRUE(files.empty()) << (files.empty() ? "" : files.begin()->first);
    }

    const std::string EMAIL = "alice@example.com";
    const std::string keyring_service = std::string(KEYRING_SERVICE) + " test " + uuid4();
    TempDir dir;
    EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
    EnvGuard computer{"COMPUTERNAME", std::string("OFFICE-PC")};
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<FaultProxy> proxy;
    std::unique_ptr<ClientConfig> config;
    std::shared_ptr<HalvaneAPI> api;
};

}  // namespace halvane::testing
