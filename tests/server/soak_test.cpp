// Forty clients of forty accounts backing up and restoring at once against the real server process, two
// rounds, with the server killed (SIGKILL) in the middle of the second and started again on the same port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "server_fixture.h"
#include "support/connection_flood.h"
#include "support/reference_server.h"

namespace halvane::testing {
namespace {

using namespace std::chrono_literals;

// Puts a server process under load from forty clients and checks that committed runs survive a
// kill. Accounts are created first through a Service in this process, then a ServerProcess takes
// over the same data directory and the clients sign in. Each round gives every client a thread
// that calls Client::backup and, after a failure, waits for the restart counter to rise before
// trying again. The main thread kills and restarts the server during round two, joins the threads,
// and only then restores both runs of each client and compares them with freshly generated
// sources.
const std::string SESSIONS = "/api/v1/backups/sessions/";
constexpr int CLIENTS = 40;
// Upper limit for the slowest timed request; it lies below the 30 second read timeout set in Api.
constexpr int READ_TIMEOUT_SECONDS = 20;

// The content of one file, made of one to three chunks.
struct SourceFile {
    std::string path;
    std::vector<Chunk> chunks;
    std::string content() const {
        std::string text;
        for (const auto& chunk : chunks) text += chunk.body;
        return text;
    }
};

// The same client and round always give the same bytes, because the generator is seeded from them
// alone. The final check relies on this: it calls make_files again instead of keeping the sources.
// With rounds 1 and 2 no two pairs share a seed; client 1 uses 32 and 33, client 2 uses 63 and 64.
std::vector<SourceFile> make_files(int client, int round) {
    std::mt19937 random(static_cast<unsigned>(client * 31 + round));
    std::vector<SourceFile> files;
    for (int f = 0; f < 4; ++f) {
        SourceFile file{"Round " + std::to_string(round) + "/file " + std::to_string(f) + ".bin", {}};
        const int chunks = 1 + static_cast<int>(random() % 3);
        for (int c = 0; c < chunks; ++c) {
            // Sizes run from 1000 to 60999 bytes.
            std::string body(1000 + random() % 60000, '\0');
            for (auto& byte : body) byte = static_cast<char>(random());
            file.chunks.push_back(plain_chunk(body));
        }
        files.push_back(std::move(file));
    }
    // The same content in every round and in two accounts: deduplicated bodies shared across accounts.
    files.push_back({"shared.txt", {plain_chunk("the same body in every account")}});
    return files;
}

// What the run was doing when a request got no good answer (expected while the server is away).
void report(const char* what, const Reply& reply) {
    // Status 0 means there was no answer and reply.error says why; otherwise the start of the body
    // explains the refusal.
    std::fprintf(stderr, "%s: status %d %s%s\n", what, reply.status, reply.error.c_str(),
                 reply.body.substr(0, 200).c_str());
}

// One client: its own connection, the slowest request it saw, and the runs it committed.
class Client {
public:
    Client(int port, std::string token) : api(port, std::move(token)) {}

    // One backup of `files` in the set; false when any request failed (the server went away).
    bool backup(const std::string& set_id, const std::vector<SourceFile>& files, std::string& committed) {
        const Reply session = timed([&] { return api.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}); });
        if (session.status != 201) {
            report("open", session);
            return false;
        }
        const std::string id = session.json["id"].get<std::string>();
        ordered_json ids = ordered_json::array();
        for (const auto& file : files)
            for (const auto& chunk : file.chunks) ids.push_back(chunk.id);
        // The server answers with the ids it does not hold yet, so a repeated attempt need not
        // send chunks that were already stored.
        const Reply plan = timed([&] { return api.post(SESSIONS + id + "/plan", {{"content_ids", ids}}); });
        if (plan.status != 200) {
            report("plan", plan);
            return false;
        }
        std::set<std::string> missing;
        for (const auto& content_id : plan.json["missing"]) missing.insert(content_id.get<std::string>());
        std::vector<ordered_json> manifests;
        for (const auto& file : files) {
            for (const auto& chunk : file.chunks) {
                // erase returns 1 only the first time, so a missing chunk is sent once even if
                // several files contain it, and a chunk the server has is skipped.
                if (!missing.erase(chunk.id)) continue;
                const Reply put = timed([&] { return api.put_chunk(id, chunk.id, chunk.body); });
                if (put.status != 200) {
                    report("chunk upload", put);
                    return false;
                }
            }
            // The manifest names all chunks of the file, including those that were not uploaded
            // now.
            manifests.push_back(manifest(file.path, file.chunks));
        }
        const std::string text = catalogue(manifests);
        const ordered_json commit = timed_catalogue(id, text);
        if (commit.is_null()) return false;
        const Reply done = timed([&] { return api.post(SESSIONS + id + "/commit", commit); });
        if (done.status != 200) {
            report("commit", done);
            return false;
        }
        // Set only after the commit was confirmed, so the caller never records a run that failed.
        committed = id;
        return true;
    }

    // Every file of the run, downloaded chunk by chunk, equals its source.
    void expect_restores(const std::string& session, const std::vector<SourceFile>& files) {
        // The limit is far above the five files of a run, so one page holds them all.
        const Reply listed = api.get("/api/v1/files", {{"session_id", session}, {"limit", "1000"}});
        ASSERT_EQ(listed.status, 200) << listed.body;
        ASSERT_EQ(listed.json.size(), files.size());
        for (const auto& file : files) {
            std::string file_id;
            for (const auto& entry : listed.json)
                if (entry["relative_path"] == file.path) file_id = entry["id"].get<std::string>();
            ASSERT_FALSE(file_id.empty()) << file.path;
            const Reply manifest = api.get("/api/v1/files/" + file_id + "/manifest");
            std::string restored;
            // The content is rebuilt in the order in which the manifest lists the chunks.
            for (const auto& chunk : manifest.json["chunks"]) {
                const Reply body =
                    api.get("/api/v1/files/" + file_id + "/chunks/" + chunk["content_id"].get<std::string>());
                // A failed ASSERT leaves only this method; the test goes on with the other runs.
                ASSERT_EQ(body.status, 200);
                restored += body.body;
            }
            // Comparing inside EXPECT_TRUE keeps the binary content out of the failure message.
            EXPECT_TRUE(restored == file.content()) << session << " " << file.path;
        }
    }

    Api api;
    // Written by the one thread working for this client and read by the main thread after the
    // join, so it needs no lock.
    double slowest_seconds = 0;

private:
    // Failed requests count too, so a request that hangs while the server is away also raises the
    // maximum. Requests made directly on `api` are not measured.
    template <typename Call>
    Reply timed(Call&& call) {
        const auto started = std::chrono::steady_clock::now();
        Reply reply = call();
        slowest_seconds = std::max(slowest_seconds,
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        return reply;
    }
    // Sends the whole text as part 0, so the hash of the part is also the hash of the catalogue.
    // Unlike send_catalogue it checks the answer, and returns null when the part was not accepted.
    ordered_json timed_catalogue(const std::string& id, const std::string& text) {
        const Reply part = timed([&] {
            return api.put(SESSIONS + id + "/manifest/0", text, {{"X-Manifest-SHA256", sha256_hex(text)}});
        });
        if (part.status != 200) return nullptr;
        return {{"part_count", 1}, {"size_bytes", text.size()}, {"sha256", sha256_hex(text)}};
    }
};

TEST(ServerSoak, FortyClientsTwoRoundsWithTheServerKilledInTheMiddle) {
    TempDir dir;
    const auto data = dir / "data";
    std::vector<std::string> emails;
    {
        // The block ends the life of this Service before the server process opens the same
        // directory.
        ServerSettings settings;
        settings.data_dir = data;
        Service service(settings);
        std::vector<std::thread> adders;
        for (int i = 0; i < CLIENTS; ++i) emails.push_back("client" + std::to_string(i) + "@example.com");
        for (int t = 0; t < 4; ++t)
            adders.emplace_back([&, t] {
                // Thread t takes every fourth account, for example 1, 5, 9 up to 37, so no address
                // is added twice.
                for (int i = t; i < CLIENTS; i += 4)
                    server::add_user(service, emails[i], ACCOUNT_PASSWORD, 1 << 30, 3650);
            });
        for (auto& thread : adders) thread.join();
    }
    auto server = std::make_unique<ServerProcess>(data);
    // Kept for the restart: the clients hold this port and never learn a new one.
    const int port = server->port;

    // Sign-ins in parallel: each computes a password hash on the server.
    std::vector<std::unique_ptr<Client>> clients(CLIENTS);
    std::vector<std::string> sets(CLIENTS);
    {
        std::vector<std::thread> signing;
        for (int t = 0; t < 8; ++t)
            signing.emplace_back([&, t] {
                for (int i = t; i < CLIENTS; i += 8) {
                    Api anonymous(port);
                    const Reply login =
                        anonymous.post("/api/v1/auth/login", {{"email", emails[i]}, {"password", ACCOUNT_PASSWORD}});
                    ASSERT_EQ(login.status, 200) << login.body;
                    // Each thread writes only its own indexes of vectors sized beforehand, so no
                    // lock is needed.
                    clients[i] = std::make_unique<Client>(port, login.json["access_token"].get<std::string>());
                    open_session(clients[i]->api, &sets[i]);
                }
            });
        for (auto& thread : signing) thread.join();
    }
    // An ASSERT inside a thread ends only that thread's function and leaves its clients null; this
    // stops the test before one is used.
    for (const auto& client : clients) ASSERT_TRUE(client);

    // Guards restarts, committed_in_round_two and runs while the round threads are working.
    std::mutex mutex;
    std::condition_variable changed;
    int restarts = 0;
    int committed_in_round_two = 0;
    std::vector<std::vector<std::pair<std::string, int>>> runs(CLIENTS);  // session, round

    // Returns the threads still running, so the caller can join them at once or act in the middle
    // of the round.
    const auto round = [&](int number) {
        std::vector<std::thread> threads;
        for (int i = 0; i < CLIENTS; ++i)
            threads.emplace_back([&, i, number] {
                const auto files = make_files(i, number);
                for (int attempt = 0; attempt < 3; ++attempt) {
                    int restarts_before;
                    {
                        std::lock_guard guard(mutex);
                        // Read before the backup starts, so a restart during the attempt is not
                        // missed: with 0 here and 1 after the failure, the wait below returns at
                        // once.
                        restarts_before = restarts;
                    }
                    std::string session;
                    if (clients[i]->backup(sets[i], files, session)) {
                        std::lock_guard guard(mutex);
                        runs[i].emplace_back(session, number);
                        if (number == 2) ++committed_in_round_two;
                        changed.notify_all();
                        return;
                    }
                    std::fprintf(stderr, "client %d: round %d interrupted; it runs again once the server is back\n", i,
                                 number);
                    // Failed while the server was away: wait until it is back, then run the backup again.
                    std::unique_lock lock(mutex);
                    // After 60 seconds without a restart the next attempt runs anyway, and three
                    // failed attempts fail the test.
                    changed.wait_for(lock, 60s, [&] { return restarts > restarts_before; });
                }
                ADD_FAILURE() << "client " << i << " could not complete round " << number;
            });
        return threads;
    };
    for (auto& thread : round(1)) thread.join();
    auto second = round(2);
    {
        // Kill the server once a quarter of the clients have committed their second run; the others are
        // in the middle of theirs.
        std::unique_lock lock(mutex);
        // Waits for 10 of the 40 commits. The predicate is checked first, so commits made before
        // this point count as well.
        changed.wait_for(lock, 60s, [&] { return committed_in_round_two >= CLIENTS / 4; });
    }
    // The old process must be gone before the new one takes its port and data directory; a plain
    // assignment would start the new one first.
    server.reset();
    server = std::make_unique<ServerProcess>(data, std::vector<std::string>{}, port);
    {
        std::lock_guard guard(mutex);
        // Raised only once the new ServerProcess is constructed, so woken clients do not retry too
        // early.
        ++restarts;
    }
    changed.notify_all();
    for (auto& thread : second) thread.join();

    double slowest = 0;
    for (int i = 0; i < CLIENTS; ++i) {
        // A client records one run per round, however many attempts it needed.
        ASSERT_EQ(runs[i].size(), 2u) << "client " << i;
        // Round one was committed before the kill, so this also proves that the kill lost no
        // finished run.
        for (const auto& [session, number] : runs[i]) clients[i]->expect_restores(session, make_files(i, number));
        slowest = std::max(slowest, clients[i]->slowest_seconds);
    }
    std::printf("slowest request of any client: %.2f s\n", slowest);
    EXPECT_LT(slowest, READ_TIMEOUT_SECONDS);
}

// Memory of the server process, in KiB, from /proc/<pid>/status: the resident set now (VmRSS) and its peak
// (VmHWM).
long resident_kib(const ServerProcess& server) { return process_status_field(server.pid(), "VmRSS"); }
long peak_kib(const ServerProcess& server) { return process_status_field(server.pid(), "VmHWM"); }

// Many clients at once, each uploading large chunks and committing a large catalogue, three rounds: the server
// process stays within 256 MiB at its peak and gives the memory of the burst back afterwards.
TEST(ServerSoak, ConcurrentUploadsAndLargeCommitsStayWithinTheMemoryBound) {
    constexpr int MEMORY_CLIENTS = 32;
    constexpr int FILES = 2000;
    constexpr long BOUND_KIB = 256 * 1024;
    TempDir dir;
    const auto data = dir / "data";
    std::vector<std::string> emails;
    {
        ServerSettings settings;
        settings.data_dir = data;
        Service service(settings);
        for (int i = 0; i < MEMORY_CLIENTS; ++i) emails.push_back("memory" + std::to_string(i) + "@example.com");
        std::vector<std::thread> adders;
        for (int t = 0; t < 4; ++t)
            adders.emplace_back([&, t] {
                for (int i = t; i < MEMORY_CLIENTS; i += 4)
                    server::add_user(service, emails[i], ACCOUNT_PASSWORD, 1 << 30, 3650);
            });
        for (auto& thread : adders) thread.join();
    }
    const ServerProcess server(data);
    // Signed in one after another: each sign-in's password hash takes 32 MiB for a moment, and what is
    // measured here is the burst of uploads and commits.
    std::vector<std::string> tokens;
    for (const auto& email : emails) {
        Api anonymous(server.port);
        const Reply login = anonymous.post("/api/v1/auth/login", {{"email", email}, {"password", ACCOUNT_PASSWORD}});
        ASSERT_EQ(login.status, 200) << login.body;
        tokens.push_back(login.json["access_token"].get<std::string>());
    }
    std::vector<std::thread> clients;
    std::atomic<int> committed{0};
    for (int i = 0; i < MEMORY_CLIENTS; ++i)
        clients.emplace_back([&, i] {
            Api api(server.port, tokens[i]);
            std::string set_id;
            open_session(api, &set_id);
            std::mt19937 random(static_cast<unsigned>(i));
            for (int round = 0; round < 3; ++round) {
                // Two large bodies of their own, and many small files in the catalogue.
                std::vector<std::pair<std::string, std::vector<Chunk>>> files;
                for (int big = 0; big < 2; ++big) {
                    std::string body(2 << 20, '\0');
                    for (auto& byte : body) byte = static_cast<char>(random());
                    files.push_back({"big " + std::to_string(big) + ".bin", {plain_chunk(body)}});
                }
                const Chunk small = plain_chunk("small file of client " + std::to_string(i));
                const Reply session =
                    api.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}, {"heartbeat_capable", true}});
                ASSERT_EQ(session.status, 201) << session.body;
                const std::string id = session.json["id"].get<std::string>();
                std::vector<ordered_json> manifests;
                for (const auto& [path, chunks] : files) {
                    ASSERT_EQ(api.put_chunk(id, chunks[0].id, chunks[0].body).status, 200);
                    manifests.push_back(manifest(path, chunks));
                }
                ASSERT_EQ(api.put_chunk(id, small.id, small.body).status, 200);
                ordered_json one = manifest("folder/file", {small});
                for (int f = 0; f < FILES; ++f) {
                    one["relative_path"] = "folder " + std::to_string(f % 50) + "/file " + std::to_string(f) + ".txt";
                    manifests.push_back(one);
                }
                const ordered_json commit = send_catalogue(api, id, catalogue(manifests));
                const Reply done = api.post(SESSIONS + id + "/commit", commit);
                ASSERT_EQ(done.status, 200) << done.body;
                ++committed;
            }
        });
    for (auto& thread : clients) thread.join();
    ASSERT_EQ(committed, MEMORY_CLIENTS * 3);
    const long peak = peak_kib(server);
    // The memory of the burst goes back once the requests are over.
    long resident = resident_kib(server);
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         resident >= BOUND_KIB / 4 && std::chrono::steady_clock::now() < until; resident = resident_kib(server))
        std::this_thread::sleep_for(50ms);
    std::printf("server memory: peak %ld KiB, after the burst %ld KiB\n", peak, resident);
    EXPECT_LT(peak, BOUND_KIB);
    EXPECT_LT(resident, BOUND_KIB / 4);
}

}  // namespace
}  // namespace halvane::testing
