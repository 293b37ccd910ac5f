// Cloud runs with captures ahead, plans across files and several connections, against the real reference server:
// the catalogue, statuses and progress of a parallel run equal those of a one-worker, one-connection run; every
// chunk goes up once and only after a plan reported it missing; refused and broken transfers are retried;
// a cancel leaves no thread and no later request; a pause holds the transfers; eight accounts back up at once
// without seeing each other; a sign-out reaches a run that already holds the token.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "cloud_support.h"
#include "support/process_threads.h"

namespace halvane {
namespace {

using namespace testing;

std::set<std::string> uploaded_ids(FaultProxy& proxy) {
    std::set<std::string> ids;
    for (const auto& path : proxy.accepted("PUT", "/chunks/")) ids.insert(path.substr(path.rfind('/') + 1));
    return ids;
}

// Content ids that the server's chunk store holds ("chunks/<id[:2]>/<id>-<body hash>").
std::set<std::string> stored_ids(const fs::path& data) {
    std::set<std::string> ids;
    if (!fs::exists(data / "chunks")) return ids;
    for (const auto& entry : fs::recursive_directory_iterator(data / "chunks"))
        if (entry.is_regular_file()) ids.insert(entry.path().filename().string().substr(0, 64));
    return ids;
}

// What the service saw of one run's transfer: the catalogue as uploaded, and plans and chunk uploads in the
// order the service answered them.
struct Traffic {
    std::mutex mutex;
    std::string catalogue;
    std::vector<std::string> events;  // "plan <id>" for every id a plan reported missing, "put <id>"
    std::map<std::string, int> puts;

    FaultProxy::Alter recorder() {
        return [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard guard(mutex);
            if (request.method == "PUT" && request.path.find("/manifest/") != std::string::npos) {
                catalogue += request.body;
            } else if (request.method == "POST" && request.path.ends_with("/plan") && response.status == 200) {
                const ordered_json answer = ordered_json::parse(response.body);
                for (const auto& id : answer.at("missing")) events.push_back("plan " + id.get<std::string>());
            } else if (request.method == "PUT" && request.path.find("/chunks/") != std::string::npos &&
                       response.status < 300) {
                const std::string id = request.path.substr(request.path.rfind('/') + 1);
                events.push_back("put " + id);
                ++puts[id];
            }
        };
    }
};

// A tree with nested folders, names outside ASCII, empty files, duplicate content (within a file and between
// files), files of several chunks (1 KiB chunks on the test server), one larger than a small capture budget, and
// enough small files for the run to look ahead.
void make_tree(const fs::path& root) {
    put(root / "top.txt", "top\n", 1);
    put(root / "a" / "b" / "c" / "deep.bin", pattern(5000, 3), 2);
    put(root / "Fotos" / "Straße.jpg", pattern(2048, 4), 3);
    put(root / "日本" / "データ.bin", pattern(3100, 5), 4);
    put(root / "empty-1.txt", "", 5);
    put(root / "a" / "empty-2.txt", "", 6);
    put(root / "copy-1.bin", pattern(2500, 6), 7);
    put(root / "b" / "copy-2.bin", pattern(2500, 6), 8);
    put(root / "repeated.bin", pattern(1024, 7) + pattern(1024, 7) + pattern(1024, 7), 9);
    put(root / "large.bin", pattern(40 * 1024, 8), 10);
    for (int i = 0; i < 120; ++i)
        put(root / "many" / ("file-" + std::to_string(i) + ".txt"), pattern(100 + i * 13, 100 + i), 11 + i);
}

class CloudParallelTest : public CloudTest {
protected:
    // A second, fresh server and account with a client through a proxy of its own, for a run to compare with.
    struct Site {
        std::unique_ptr<ServerProcess> server;
        std::unique_ptr<FaultProxy> proxy;
        std::unique_ptr<ClientConfig> config;
        std::shared_ptr<HalvaneAPI> api;
    };
    Site open_site(const std::string& name) {
        Site site;
        site.server = std::make_unique<ServerProcess>(dir / ("server-" + name),
                                                      std::vector<std::string>{"--max-chunk-bytes", "1088"});
        site.proxy = std::make_unique<FaultProxy>(site.server->port);
        site.server->add_user(EMAIL);
        site.config = std::make_unique<ClientConfig>();
        site.config->keyring_service = keyring_service + " " + name;
        site.config->put("server_url", site.proxy->origin());
        site.api = std::make_shared<HalvaneAPI>(*site.config);
        site.api->login(EMAIL, ACCOUNT_PASSWORD);
        site.api->ensure_device();
        return site;
    }

    std::unique_ptr<BackupEngine> engine_on(HalvaneAPI& client, Recorder& recorder) {
        auto made = std::make_unique<BackupEngine>(
            std::shared_ptr<HalvaneAPI>(std::shared_ptr<HalvaneAPI>(), &client),
            [&recorder](const std::string& text) {
                recorder.statuses.push_back(text);
                if (recorder.on_status) recorder.on_status(text);
            },
            [&recorder](double fraction) { recorder.progress.push_back(fraction); });
        return made;
    }
};

// Four captures start at once on a cache volume with room for one and its reserve (a 40 MiB tmpfs, mounted by
// the test, which needs root; without the right to mount it is skipped). Each capture's free-space check counts
// what the others still write, so the run ends with the capture cache's sentence instead of the system's
// "No space left on device", and no cache is left behind.
TEST_F(CloudParallelTest, CapturesInFlightCountInTheCacheSpaceCheck) {
    const fs::path volume = dir / "cache-volume";
    fs::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=40m") != 0)
        GTEST_SKIP() << "a tmpfs could not be mounted here (" << std::strerror(errno) << ")";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{volume};
    start({});
    for (unsigned i = 0; i < 4; ++i)
        put(dir / "big" / ("part-" + std::to_string(i) + ".bin"), pattern(20 << 20, 40 + i), static_cast<int>(i));
    Recorder recorder;
    auto running = engine(recorder);
    EnvGuard temporary("TMPDIR", volume.string());  // a file run's caches go to the system's temporary folder
    ASSERT_GE(running->cloud_capture_workers, 2u);
    ordered_json job = make_set("Big", false, {dir / "big"});
    std::string message;
    try {
        const ordered_json result = running->backup_set(BackupSet(job), std::nullopt);
        ADD_FAILURE() << result.dump();
    } catch (const std::exception& error) {
        message = error.what();
    }
    EXPECT_EQ(message,
              "Not enough free space for the verified capture cache. Free temporary space or choose a larger "
              "disk-image staging drive. Existing backups are unchanged.");
    EXPECT_TRUE(fs::is_empty(volume));
}

TEST_F(CloudParallelTest, ParallelRunCommitsTheCatalogueOfAOneByOneRun) {
    start();
    const fs::path source = dir / "source";
    make_tree(source);
    const ordered_json job = make_set("Tree", true, {source});

    Traffic parallel_traffic;
    proxy->set_alter(parallel_traffic.recorder());
    Recorder parallel;
    auto fast = engine(parallel);
    fast->cloud_capture_workers = 4;
    fast->cloud_connections = 6;
    // Smaller than large.bin, so the budget both waits for room and admits one larger file beside smaller ones.
    fast->capture_cache_budget = 16 * 1024;
    ordered_json record = job;
    const ordered_json result = fast->backup_set(BackupSet(record), SET_PASSWORD);
    EXPECT_EQ(result["status"], "complete");

    // The same tree and set key on a fresh service, one file and one request at a time.
    Site other = open_site("one-by-one");
    const ordered_json created = other.api->create_backup_set({{"device_id", other.config->setting("device_id")},
                                                               {"name", "Tree"},
                                                               {"kind", "files"},
                                                               {"source_summary", "Tree"},
                                                               {"schedule", "manual"},
                                                               {"encryption_mode", "client"},
                                                               {"retention_days", 30},
                                                               {"retention_max_versions", 0}});
    ordered_json other_job = job;
    other_job["id"] = created.at("id");
    Traffic single_traffic;
    other.proxy->set_alter(single_traffic.recorder());
    Recorder single;
    auto slow = engine_on(*other.api, single);
    slow->cloud_capture_workers = 1;
    slow->cloud_connections = 1;
    const ordered_json single_result = slow->backup_set(BackupSet(other_job), SET_PASSWORD);
    EXPECT_EQ(single_result["status"], "complete");

    ASSERT_FALSE(parallel_traffic.catalogue.empty());
    EXPECT_EQ(parallel_traffic.catalogue, single_traffic.catalogue);
    EXPECT_EQ(parallel.statuses, single.statuses);
    EXPECT_EQ(parallel.progress, single.progress);
    EXPECT_EQ(result["uploaded_bytes"], single_result["uploaded_bytes"]);

    for (Traffic* traffic : {&parallel_traffic, &single_traffic}) {
        std::set<std::string> planned;
        for (const auto& event : traffic->events) {
            if (event.starts_with("plan "))
                planned.insert(event.substr(5));
            else
                EXPECT_TRUE(planned.count(event.substr(4))) << "uploaded before a plan reported it missing: " << event;
        }
        for (const auto& [id, count] : traffic->puts) EXPECT_EQ(count, 1) << id;
        EXPECT_EQ(traffic->puts.size(), planned.size());
    }

    const fs::path target = dir / "restored";
    Recorder restoring;
    engine(restoring)->restore_files(run_files(result), target, SET_PASSWORD);
    expect_same_tree(source, target);
}

TEST_F(CloudParallelTest, RefusedAndBrokenTransfersAreRetriedAndTheRestoreIsExact) {
    start();
    api->sleep_override = [](double) {};
    const fs::path source = dir / "source";
    make_tree(source);
    const ordered_json job = make_set("Faults", true, {source});
    // Every third distinct chunk upload is first refused as busy, every fifth answer is cut mid-body; downloads
    // get the same treatment. The server has stored what a cut answer acknowledged.
    auto seen = std::make_shared<std::map<std::string, int>>();
    auto mutex = std::make_shared<std::mutex>();
    proxy->set_alter([seen, mutex](const httplib::Request& request, httplib::Response& response) {
        if (request.path.find("/chunks/") == std::string::npos) return;
        std::lock_guard guard(*mutex);
        const int attempt = ++(*seen)[request.method + request.path];
        const std::size_t number = seen->size();
        if (attempt > 1) return;
        if (number % 3 == 0) {
            response.status = 503;
            response.body = "{\"detail\":\"busy\"}";
        } else if (number % 5 == 0) {
            const std::string body = response.body;
            response.set_content_provider(body.size() + 100, "application/octet-stream",
                                          [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset == 0) sink.write(body.data(), body.size() / 2);
                                              return offset == 0;
                                          });
        }
    });
    Recorder recorder;
    const ordered_json result = backup(job, SET_PASSWORD, recorder);
    EXPECT_EQ(result["status"], "complete");

    const fs::path target = dir / "restored";
    Recorder restoring;
    engine(restoring)->restore_files(run_files(result), target, SET_PASSWORD);
    expect_same_tree(source, target);
}

TEST_F(CloudParallelTest, AfterTheServerDiedTheNextRunSendsOnlyWhatWasNotDelivered) {
    start();
    api->sleep_override = [](double) {};
    const fs::path source = dir / "source";
    make_tree(source);
    const ordered_json job = make_set("Killed server", true, {source});
    const int port = server->port;
    // The server dies right after it answered the tenth chunk upload, with more uploads queued behind it; the
    // run does not touch `server` until it ends.
    // What the server acknowledged is what it was told to keep; a body it wrote but had not yet recorded when it
    // died may be on its disk without counting as delivered.
    auto mutex = std::make_shared<std::mutex>();
    auto acknowledged = std::make_shared<std::set<std::string>>();
    proxy->set_alter([this, mutex, acknowledged](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "PUT" || request.path.find("/chunks/") == std::string::npos || response.status >= 300)
            return;
        std::lock_guard guard(*mutex);
        acknowledged->insert(request.path.substr(request.path.rfind('/') + 1));
        if (acknowledged->size() == 10) server.reset();
    });
    Recorder recorder;
    auto first = engine(recorder);
    ordered_json record = job;
    EXPECT_THROW(first->backup_set(BackupSet(record), SET_PASSWORD), std::exception);
    first.reset();
    const std::set<std::string> on_disk = stored_ids(dir / "server");
    const std::set<std::string> delivered = [&] {
        std::lock_guard guard(*mutex);
        return *acknowledged;
    }();
    ASSERT_FALSE(delivered.empty());
    for (const auto& id : delivered) EXPECT_TRUE(on_disk.count(id)) << id;

    server =
        std::make_unique<ServerProcess>(dir / "server", std::vector<std::string>{"--max-chunk-bytes", "1088"}, port);
    proxy->set_alter(nullptr);
    proxy->clear();
    const ordered_json result = backup(job, SET_PASSWORD);
    EXPECT_EQ(result["status"], "complete");
    const std::set<std::string> resent = uploaded_ids(*proxy);
    EXPECT_FALSE(resent.empty());
    for (const auto& id : resent) EXPECT_FALSE(delivered.count(id)) << id;
    std::set<std::string> expected = on_disk;
    expected.insert(resent.begin(), resent.end());
    EXPECT_EQ(stored_ids(server->data), expected);

    const fs::path target = dir / "restored";
    Recorder restoring;
    engine(restoring)->restore_files(run_files(result), target, SET_PASSWORD);
    expect_same_tree(source, target);
}

TEST_F(CloudParallelTest, CancelWithUploadsInFlightLeavesNoThreadAndNoLaterRequest) {
    start();
    const fs::path source = dir / "source";
    make_tree(source);
    const ordered_json job = make_set("Cancel", true, {source});
    // Uploads answer slowly, so that several are in flight when the cancel comes.
    proxy->set_alter([](const httplib::Request& request, httplib::Response&) {
        if (request.method == "PUT" && request.path.find("/chunks/") != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const std::size_t threads_before = threads_of_process();
    Recorder recorder;
    auto cancelled = engine(recorder);
    BackupEngine* raw = cancelled.get();
    recorder.on_status = [&](const std::string& line) {
        if (line.starts_with("Uploading") && recorder.count_prefix("Uploading") == 20) raw->cancel();
    };
    ordered_json record = job;
    EXPECT_THROW(cancelled->backup_set(BackupSet(record), SET_PASSWORD), BackupCancelled);
    cancelled.reset();
    EXPECT_EQ(threads_settled_at(threads_before), threads_before);

    const auto seen = proxy->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_TRUE(seen.back().path.ends_with("/cancel")) << seen.back().path;
    EXPECT_TRUE(session_with_status("cancelled").is_object());
    EXPECT_TRUE(session_with_status("uploading").is_null());
}

// The first file keeps changing until every other file's chunk is on the service. It can only be captured whole
// (within its three attempts) when the others are planned and uploaded while its capture is being retried;
// held behind it, they would wait until it was skipped.
TEST_F(CloudParallelTest, ACaptureBeingRetriedDoesNotHoldTheOtherFilesUploads) {
    start();
    const fs::path source = dir / "source";
    // Two sources, so that the changing file comes first in the run's order.
    const fs::path changing = source / "first" / "changing.log";
    put(changing, pattern(4 * 1024 * 1024, 1), 1);
    std::set<std::string> others;  // content ids of the other files, one chunk each (an unencrypted set)
    for (int i = 0; i < 20; ++i) {
        const std::string text = pattern(300 + static_cast<std::size_t>(i), 50 + static_cast<unsigned>(i));
        put(source / "rest" / ("file-" + std::to_string(10 + i) + ".txt"), text, 2 + i);
        others.insert(sha256_hex(text));
    }
    const ordered_json job = make_set("Retried", false, {source / "first", source / "rest"});
    auto mutex = std::make_shared<std::mutex>();
    auto uploaded = std::make_shared<std::set<std::string>>();
    proxy->set_alter([mutex, uploaded](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "PUT" || request.path.find("/chunks/") == std::string::npos || response.status >= 300)
            return;
        std::lock_guard guard(*mutex);
        uploaded->insert(request.path.substr(request.path.rfind('/') + 1));
    });
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        std::FILE* file = std::fopen(changing.c_str(), "ab");
        while (!stop) {
            {
                std::lock_guard guard(*mutex);
                if (std::includes(uploaded->begin(), uploaded->end(), others.begin(), others.end())) break;
            }
            // Without a pause, so that every capture attempt sees the file change even on a busy machine.
            std::fputs("more\n", file);
            std::fflush(file);
            std::this_thread::yield();
        }
        std::fclose(file);
    });
    Recorder recorder;
    const ordered_json result = backup(job, std::nullopt, recorder);
    stop = true;
    writer.join();

    EXPECT_EQ(result["status"], "complete") << result["warnings"];
    EXPECT_EQ(result["files"], 21);
    ASSERT_FALSE(recorder.statuses.empty());
    const auto first = std::find_if(recorder.statuses.begin(), recorder.statuses.end(),
                                    [](const std::string& line) { return line.starts_with("Capturing stable file"); });
    ASSERT_NE(first, recorder.statuses.end());
    EXPECT_TRUE(first->starts_with("Capturing stable file 1 of approximately ")) << *first;
    EXPECT_TRUE(first->ends_with(": 01-first/changing.log")) << *first;
    EXPECT_EQ(*std::next(first), "Retrying busy or changing file 01-first/changing.log (2/3)");

    const fs::path target = dir / "restored";
    Recorder restoring;
    engine(restoring)->restore_files(run_files(result), target, std::nullopt);
    expect_same_tree(source / "first", target / "01-first");
    expect_same_tree(source / "rest", target / "02-rest");
}

TEST_F(CloudParallelTest, PauseHoldsUploadsAndDownloads) {
    start();
    const fs::path source = dir / "source";
    make_tree(source);
    const ordered_json job = make_set("Pause", false, {source});
    std::atomic<bool> paused_once{false};
    Recorder recorder;
    auto paused = engine(recorder);
    BackupEngine* raw = paused.get();
    recorder.on_status = [&](const std::string& line) {
        if (line.starts_with("Uploading") && !paused_once.exchange(true)) raw->pause();
    };
    // While the run is paused, this thread checks that the transfer falls silent, then resumes it.
    const auto hold_and_resume = [&](BackupEngine& running) {
        while (!running.control.is_paused()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // What was in flight when the pause came has a second to end; then nothing moves.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::size_t settled = proxy->seen().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(proxy->seen().size(), settled);
        running.resume();
    };
    std::thread watcher([&] { hold_and_resume(*raw); });
    ordered_json record = job;
    const ordered_json result = paused->backup_set(BackupSet(record));
    watcher.join();
    EXPECT_EQ(result["status"], "complete");

    Recorder restoring;
    auto restorer = engine(restoring);
    BackupEngine* restore_raw = restorer.get();
    std::atomic<bool> restore_paused{false};
    restoring.on_status = [&](const std::string& line) {
        if (line.starts_with("Restoring 3/") && !restore_paused.exchange(true)) restore_raw->pause();
    };
    std::thread restore_watcher([&] { hold_and_resume(*restore_raw); });
    const fs::path target = dir / "restored";
    restorer->restore_files(run_files(result), target, std::nullopt);
    restore_watcher.join();
    expect_same_tree(source, target);
}

TEST_F(CloudParallelTest, EightAccountsBackUpAtOnceAndSeeOnlyTheirOwnData) {
    start();
    constexpr int CLIENTS = 8;
    struct Client {
        std::string email;
        fs::path source;
        std::unique_ptr<ClientConfig> config;
        std::shared_ptr<HalvaneAPI> api;
        ordered_json job;
        ordered_json result;
        std::string error;
    };
    std::vector<Client> clients(CLIENTS);
    for (int i = 0; i < CLIENTS; ++i) {
        Client& client = clients[i];
        client.email = "user" + std::to_string(i) + "@example.com";
        server->add_user(client.email);
        client.source = dir / ("source-" + std::to_string(i));
        for (int f = 0; f < 12; ++f)
            put(client.source / ("own-" + std::to_string(i)) / ("f" + std::to_string(f) + ".bin"),
                pattern(700 + 300 * f, 1000 * i + f), f);
        client.config = std::make_unique<ClientConfig>();
        client.config->keyring_service = keyring_service + " client " + std::to_string(i);
        client.config->put("server_url", server->origin);
        client.api = std::make_shared<HalvaneAPI>(*client.config);
        client.api->login(client.email, ACCOUNT_PASSWORD);
        client.api->ensure_device();
        const ordered_json created = client.api->create_backup_set({{"device_id", client.config->setting("device_id")},
                                                                    {"name", "Mine"},
                                                                    {"kind", "files"},
                                                                    {"source_summary", "Mine"},
                                                                    {"schedule", "manual"},
                                                                    {"encryption_mode", i % 2 ? "client" : "none"},
                                                                    {"retention_days", 30},
                                                                    {"retention_max_versions", 0}});
        client.job = {{"id", created.at("id")},
                      {"name", "Mine"},
                      {"kind", "files"},
                      {"destination", "cloud"},
                      {"sources", ordered_json::array({utf8_text(client.source)})},
                      {"encryption_mode", i % 2 ? "client" : "none"},
                      {"snapshot_mode", "off"}};
        if (i % 2) client.job["salt"] = new_salt();
    }
    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&client] {
            try {
                // One connection each keeps the eight within the reference server's worker threads.
                BackupEngine run(client.api);
                run.cloud_connections = 1;
                const std::optional<std::string> password =
                    client.job.contains("salt") ? std::optional<std::string>(SET_PASSWORD) : std::nullopt;
                client.result = run.backup_set(BackupSet(client.job), password);
                const ordered_json files =
                    client.api->selected_files(client.result.at("id").get<std::string>(),
                                               ordered_json::array({{{"relative_path", ""}, {"kind", "folder"}}}));
                BackupEngine restore(client.api);
                restore.cloud_connections = 1;
                restore.restore_files(
                    files, client.source.parent_path() / (client.source.filename().string() + "-back"), password);
            } catch (const std::exception& error) {
                client.error = error.what();
            }
        });
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < CLIENTS; ++i) {
        Client& client = clients[i];
        SCOPED_TRACE(client.email);
        ASSERT_EQ(client.error, "");
        EXPECT_EQ(client.result["status"], "complete");
        expect_same_tree(client.source, client.source.parent_path() / (client.source.filename().string() + "-back"));
        // The account's catalogue holds its own folder and no other account's.
        const ordered_json listing = client.api->files(0, "", 100);
        const ordered_json& entries = listing.is_array() ? listing : listing.value("files", ordered_json::array());
        EXPECT_EQ(entries.size(), 12u);
        for (const auto& entry : entries)
            EXPECT_TRUE(entry.value("relative_path", "").starts_with("own-" + std::to_string(i) + "/")) << entry.dump();
    }
}

TEST_F(CloudParallelTest, SignOutDuringARunIsSeenByItsNextRequest) {
    start();
    const fs::path source = dir / "source";
    make_tree(source);
    const ordered_json job = make_set("SignOut", false, {source});
    std::atomic<bool> signed_out{false};
    auto mutex = std::make_shared<std::mutex>();
    auto tokens_after = std::make_shared<std::vector<std::string>>();
    proxy->set_alter([&signed_out, mutex, tokens_after](const httplib::Request& request, httplib::Response&) {
        if (!signed_out) return;
        std::lock_guard guard(*mutex);
        tokens_after->push_back(request.get_header_value("Authorization"));
    });
    Recorder recorder;
    auto running = engine(recorder);
    recorder.on_status = [&](const std::string& line) {
        // Uploads of files captured ahead may be in flight at the first file's turn; they were sent with the
        // token and may still be answered after the sign-out.
        if (line.starts_with("Capturing stable file 1 of") && !signed_out) {
            config->clear_token();
            signed_out = true;
        }
    };
    ordered_json record = job;
    try {
        running->backup_set(BackupSet(record));
        ADD_FAILURE() << "the run went on after the sign-out";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.status_code, 401);
        EXPECT_TRUE(std::string(error.what()).starts_with(SIGN_IN_EXPIRED_MESSAGE)) << error.what();
    }
    std::lock_guard guard(*mutex);
    ASSERT_FALSE(tokens_after->empty());
    // Only what was already on its way (one request per upload connection, and the plan) may carry the old
    // token; every request made after the sign-out goes without it, and the first of them ends the run.
    const auto with_token = std::count_if(tokens_after->begin(), tokens_after->end(),
                                          [](const std::string& header) { return !header.empty(); });
    EXPECT_LE(static_cast<std::size_t>(with_token), running->cloud_connections + 1);
    EXPECT_GT(tokens_after->size(), static_cast<std::size_t>(with_token)) << "no request went without the token";
}

}  // namespace
}  // namespace halvane
