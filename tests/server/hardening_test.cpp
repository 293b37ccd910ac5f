// The server against hostile clients, load and full disks: deeply nested JSON, idle and slow sockets,
// password guessing, token lifetime, the operator commands, file permissions, the write-ahead log, a full
// data disk, chunks held for open sessions and long searches beside other accounts' requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "server/accounts.h"
#include "server/catalog.h"
#include "server_fixture.h"
#include "util/errors.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The trailing slash lets a test append a session id and then an action such as "/commit".
const std::string SESSIONS = "/api/v1/backups/sessions/";

// Returns a bare TCP connection on which nothing has been sent yet, so a test can leave a request
// unsent or unfinished. The caller owns the descriptor and must close it.
int connect_raw(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// Whether the server closed the socket within `timeout` (end of file or a reset on read).
bool closed_within(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    // A time-out (0) and a failed poll (-1) both count as "not closed". A close by the peer also
    // wakes a POLLIN wait, so the result depends on the read below.
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    // End of file reads as 0 and a reset as -1; a byte of data gives 1, which counts as still
    // open.
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Keeps the nine permission bits and drops the file type, so a folder and a file both compare
// directly with values such as 0700 or 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(ServerHardening, DeeplyNestedCatalogueAndBodiesAre422) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    for (const size_t depth : {513, 100000}) {
        // The finished text is well-formed JSON: an array nested `depth` levels deep as the value
        // of "warnings", with as many closing brackets as opening ones. A refusal therefore comes
        // from the depth and not from a syntax error.
        std::string text = R"({"files":[],"total_bytes":0,"warnings":)";
        text += std::string(depth, '[') + std::string(depth, ']') + "}";
        const ordered_json commit = send_catalogue(alice, session, text, 1 << 20);
        const Reply refused = alice.post(SESSIONS + session + "/commit", commit);
        EXPECT_EQ(refused.status, 422) << depth << " " << refused.body.substr(0, 200);
        // A string full of brackets is no nesting at all.
        const std::string body = R"({"name":")" + std::string(depth, '[') + R"("})";
        EXPECT_EQ(alice.post("/api/v1/devices", parse_json(body).value()).status, depth > 200 ? 422 : 201);
    }
    // A body that is not even parsed as an object first: nested 100,000 levels below its first member.
    const std::string deep_body = R"({"name":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The body goes out as text through a plain HTTP client, because the other posts here take a
    // parsed value and this one must reach the server without being parsed by the test. The
    // authorization header has to be set by hand for the same reason.
    httplib::Client raw("127.0.0.1", server.port);
    const auto deep =
        raw.Post("/api/v1/devices", {{"Authorization", "Bearer " + alice.token()}}, deep_body, "application/json");
    // The result is empty when no answer arrived, as it would be if the parser had overflowed the
    // stack and ended the server. The assertion must come before the dereference below.
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 422);
    // The server is still there, and the session can still commit a good catalogue.
    const ordered_json good = send_catalogue(alice, session, catalogue({}));
    EXPECT_EQ(alice.post(SESSIONS + session + "/commit", good).status, 200);
}

TEST(ServerHardening, IdleAndSlowSocketsDoNotStarveOtherClients) {
    ServerSettings settings;
    // Both time-outs are short so that the sockets opened below are dropped within the test's
    // patience, yet longer than the 1.5 seconds allowed to each good request.
    settings.read_timeout_seconds = 2;
    settings.idle_timeout_seconds = 2;
    // All of these come from one address; the bound per address has a test of its own.
    settings.max_connections_per_address = 128;
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    // Far more silent or one-byte sockets than the machine has cores (the old pool's size).
    std::vector<int> idle;
    // Even-numbered sockets stay silent and odd-numbered ones send the first byte of a request,
    // which gives 32 of each kind. They stay open while the good client works.
    for (int i = 0; i < 64; ++i) {
        idle.push_back(connect_raw(server.port));
        if (i % 2) {
            // MSG_NOSIGNAL turns a write to a socket that the server has already closed into a
            // failed assertion instead of a SIGPIPE that would end the whole test program.
            ASSERT_EQ(::send(idle.back(), "G", 1, MSG_NOSIGNAL), 1);
        }
    }
    Api quick(server.port, alice.token());
    for (int i = 0; i < 20; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const Reply reply = quick.get("/api/v1/account");
        ASSERT_EQ(reply.status, 200) << "request " << i;
        // The limit is below the two-second read time-out, so a request that had to wait for a
        // stalled socket to be dropped would miss it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "request " << i;
    }
    // The server closes the sockets that do not finish a request within its read time-out.
    for (const int fd : idle) {
        // The ten seconds apply to each socket in turn, but all of them age together, so after the
        // first has closed the others should need little further waiting.
        EXPECT_TRUE(closed_within(fd, 10s));
        ::close(fd);
    }
}

TEST(ServerHardening, SignInGuessingIsThrottledWithRetryAfter) {
    RunningServer server;
    server.account("alice@example.com");
    Api anonymous(server.port);
    // Sends one sign-in and returns the whole reply, since the checks need both the status and the
    // Retry-After header.
    const auto attempt = [&](const std::string& email, const std::string& password) {
        return anonymous.post("/api/v1/auth/login", {{"email", email}, {"password", password}});
    };
    // Five wrong passwords are answered as plain failures; the sixth attempt, below, is the first
    // to be throttled.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("alice@example.com", "guess " + std::to_string(i)).status, 401);
    const Reply throttled = attempt("alice@example.com", "guess 6");
    ASSERT_EQ(throttled.status, 429) << throttled.body;
    const int retry_after = std::stoi(throttled.header("Retry-After"));
    EXPECT_GE(retry_after, 1);
    // While throttled even the right password waits at this address.
    EXPECT_EQ(attempt("alice@example.com", "correct horse").status, 429);
    // Moves the server's own clock past the wait, so the test does not sleep. The right password
    // is then accepted at once.
    server.service->clock_offset_seconds += retry_after;
    EXPECT_EQ(attempt("alice@example.com", "correct horse").status, 200);

    // The delay doubles with every further failure.
    for (int i = 0; i < 5; ++i) attempt("alice@example.com", "again");
    std::vector<int> waits;
    // Each round adds one counted failure and measures the wait that follows. A 429 means the
    // password was not tried, so the loop moves the clock by the stated wait and repeats until a
    // 401 shows that the guess was judged.
    for (int i = 0; i < 3; ++i) {
        Reply reply = attempt("alice@example.com", "wrong");
        while (reply.status == 429) {
            server.service->clock_offset_seconds += std::stoi(reply.header("Retry-After"));
            reply = attempt("alice@example.com", "wrong");
        }
        EXPECT_EQ(reply.status, 401);
        // This extra attempt comes straight after the failure, so it must be throttled: its
        // Retry-After is the new wait, and std::stoi would throw if the header were absent.
        waits.push_back(std::stoi(attempt("alice@example.com", "wrong").header("Retry-After")));
    }
    // Only strict growth is checked, not the exact factor. An upper limit on the wait that took
    // effect within these three rounds would make the test fail.
    EXPECT_LT(waits[0], waits[1]);
    EXPECT_LT(waits[1], waits[2]);
}

TEST(ServerHardening, TokensLapseUnusedAndAreRenewedByUse) {
    ServerSettings settings;
    settings.token_days = 90;
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    Api bob = server.account("bob@example.com");
    // Alice's token is used on days 60, 120 and 180. Each gap is under the 90 days allowed, while
    // day 120 is already past 90 days from its issue, so it passes only if use renews the token.
    // Bob's token lies unused for all 180 days and must have lapsed.
    for (int i = 0; i < 3; ++i) {
        server.service->clock_offset_seconds += 60 * 86400;
        EXPECT_EQ(alice.get("/api/v1/account").status, 200) << "use " << i;
    }
    EXPECT_EQ(bob.get("/api/v1/account").status, 401);
}

TEST(ServerHardening, OperatorCommandsChangeRevokeListAndRemoveAccounts) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    Api bob = server.account("bob@example.com");
    Service& service = *server.service;

    // Both accounts store the same plain body; alice also one of her own.
    const Chunk shared = plain_chunk("shared body"), own = plain_chunk("alice only");
    std::string alice_set, bob_set;
    // These calls are needed for the backup set ids, but they also leave one open session per
    // account, which matters for the count of removed runs below.
    open_session(alice, &alice_set);
    open_session(bob, &bob_set);
    ASSERT_EQ(backup(alice, alice_set, {{"a.txt", {shared, own}}}).status, 200);
    ASSERT_EQ(backup(bob, bob_set, {{"b.txt", {shared}}}).status, 200);

    const ordered_json users = server::list_users(service);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]["email"], "alice@example.com");
    // A body shared with another account counts in full towards each holder, so alice is charged
    // for both of her bodies even though bob stores one of them too.
    EXPECT_EQ(users[0]["used_bytes"], shared.body.size() + own.body.size());
    EXPECT_EQ(users[0]["tokens"], 1);

    // The address is written in another case on purpose: the lookup must still find alice. The
    // result is the number of tokens revoked, matching the one listed above.
    EXPECT_EQ(server::revoke_tokens(service, "Alice@Example.com"), 1);
    EXPECT_EQ(alice.get("/api/v1/account").status, 401);

    // Changing the password must also end the sessions already signed in, so bob's old token is
    // refused by the next request.
    EXPECT_EQ(server::set_password(service, "bob@example.com", "new secret"), 1);
    EXPECT_EQ(bob.get("/api/v1/account").status, 401);
    Api anonymous(server.port);
    EXPECT_EQ(
        anonymous.post("/api/v1/auth/login", {{"email", "bob@example.com"}, {"password", "correct horse"}}).status,
        401);
    EXPECT_EQ(anonymous.post("/api/v1/auth/login", {{"email", "bob@example.com"}, {"password", "new secret"}}).status,
              200);
    EXPECT_THROW(server::set_password(service, "nobody@example.com", "x"), ValueError);

    // A chunk's place on disk follows from its id and the hash of its body, not from the account,
    // which is why both accounts' copies of the shared body are one file.
    const fs::path shared_file = service.files.chunk_path(shared.id, sha256_hex(shared.body));
    const fs::path own_file = service.files.chunk_path(own.id, sha256_hex(own.body));
    // Without this check, a wrongly computed path would make the later test for the file's absence
    // pass for nothing.
    ASSERT_TRUE(fs::exists(own_file));
    const ordered_json removed = server::remove_user(service, "alice@example.com");
    // Two runs: the session left open when the set was created and the one that was committed by
    // the backup.
    EXPECT_EQ(removed["removed_runs"], 2);
    EXPECT_FALSE(fs::exists(own_file));
    EXPECT_TRUE(fs::exists(shared_file));  // bob still holds it
    EXPECT_EQ(server::list_users(service).size(), 1u);
    EXPECT_THROW(server::remove_user(service, "alice@example.com"), ValueError);
}

TEST(ServerHardening, CollectionNowIgnoresTheGracePeriodOfFailedRuns) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    const Chunk chunk = plain_chunk("uploaded by a run that then failed");
    ASSERT_EQ(alice.put_chunk(session, chunk.id, chunk.body).status, 200);
    ASSERT_EQ(alice.post(SESSIONS + session + "/fail", {{"error_message", "disk gone"}}).status, 200);
    // The id serves as the body hash as well, because a plain chunk is named by the SHA-256 of its
    // body.
    const fs::path file = server.service->files.chunk_path(chunk.id, chunk.id);
    server::collect_garbage(*server.service);
    EXPECT_TRUE(fs::exists(file));  // kept for the retry
    // The last argument makes the collection skip the grace period that kept the file a moment
    // ago. The same call without it must leave the file alone.
    server::collect_garbage(*server.service, std::nullopt, true);
    EXPECT_FALSE(fs::exists(file));
    // Collection has to give the space back in the account's usage too, not just delete the file.
    EXPECT_EQ(alice.get("/api/v1/account").json["used_bytes"], 0);
}

TEST(ServerHardening, DataFolderAndItsFilesBecomeOwnerOnly) {
    TempDir dir;
    const fs::path data = dir / "data";
    {
        // The first service creates the folder and the database and is destroyed at the end of
        // this scope, so the second one starts on existing files.
        ServerSettings settings;
        settings.data_dir = data;
        Service first(settings);
    }
    // Someone loosened everything; the next start makes it private again.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(data / "halvane.db",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(data / "chunks" / "ab");
    // No database record names this file, so its mode can only be corrected by walking the folder
    // itself.
    std::ofstream(data / "chunks" / "ab" / "stray") << "x";
    fs::permissions(data / "chunks" / "ab" / "stray", fs::perms::all);
    fs::permissions(data / "chunks" / "ab", fs::perms::all);
    ServerSettings settings;
    settings.data_dir = data;
    RunningServer server(settings);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "halvane.db"), 0600u);
    EXPECT_EQ(mode_of(data / "chunks" / "ab"), 0700u);
    EXPECT_EQ(mode_of(data / "chunks" / "ab" / "stray"), 0600u);
    // What the running server writes is private as well.
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    const Chunk chunk = plain_chunk("private body");
    ASSERT_EQ(alice.put_chunk(session, chunk.id, chunk.body).status, 200);
    const fs::path stored = server.service->files.chunk_path(chunk.id, chunk.id);
    EXPECT_EQ(mode_of(stored), 0600u);
    EXPECT_EQ(mode_of(stored.parent_path()), 0700u);
    // SQLite creates these companion files as it needs them, so a missing one is not an error; one
    // that exists must be as private as the database.
    for (const char* name : {"halvane.db-wal", "halvane.db-shm"})
        if (fs::exists(data / name)) {
            EXPECT_EQ(mode_of(data / name), 0600u) << name;
        }
}

TEST(ServerHardening, WriteAheadLogStaysBoundedUnderContinuousUploads) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    const fs::path wal = server.service->settings.data_dir / "halvane.db-wal";
    // Without checkpoints that finish, each upload adds about 24 KB of log: 29 MB for these 1,200.
    std::atomic<std::uintmax_t> largest{0};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 4; ++t)
        uploaders.emplace_back([&, t] {
            // Each thread has a client of its own and shares only alice's token and the session,
            // so the uploads really run side by side.
            Api uploader(server.port, alice.token());
            for (int i = 0; i < 300; ++i) {
                const Chunk chunk = plain_chunk("chunk " + std::to_string(t) + " " + std::to_string(i));
                EXPECT_EQ(uploader.put_chunk(session, chunk.id, chunk.body).status, 200);
                if (i % 20 == 0) {
                    // The overload with an error code does not throw; an exception leaving a
                    // thread's function would end the test program.
                    std::error_code ignored;
                    const auto size = fs::file_size(wal, ignored);
                    // Keeps the maximum over all threads without a lock. A failed exchange reloads
                    // `seen`, and the loop ends either when this size is stored or when another
                    // thread has recorded one at least as large.
                    for (auto seen = largest.load(); size > seen && !largest.compare_exchange_weak(seen, size);) {
                    }
                }
            }
        });
    for (auto& thread : uploaders) thread.join();
    std::printf("write-ahead log after 1,200 chunk uploads: %ju bytes (largest seen %ju)\n",
                static_cast<std::uintmax_t>(fs::file_size(wal)), largest.load());
    // 10 MiB is well under the 29 MB that the uploads would pile up without finished checkpoints,
    // and leaves room for bursts between them.
    EXPECT_LT(largest.load(), 10u << 20);
    server::run_maintenance(*server.service);
    // A checkpoint by itself does not shrink the log file, so if the uploads left more than 1 MiB,
    // maintenance has to truncate it.
    EXPECT_LT(fs::file_size(wal), 1u << 20);
}

TEST(ServerHardening, HeldChunkStaysPinnedForEverySessionThatPlannedIt) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    open_session(alice, &set_id);
    const Chunk x = plain_chunk("chunk X");
    const Reply first = backup(alice, set_id, {{"x.txt", {x}}});
    ASSERT_EQ(first.status, 200);
    const auto open = [&] {
        return alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    };
    const std::string s2 = open(), s3 = open();
    for (const auto& session : {s2, s3}) {
        const Reply plan = alice.post(SESSIONS + session + "/plan", {{"content_ids", {x.id}}});
        // An empty list tells the client not to upload the chunk, so from here on the server has
        // promised both sessions that it will stay.
        ASSERT_EQ(plan.json["missing"], ordered_json::array()) << session;
    }
    // Ending one session may release only its own hold on the chunk. If holds were not kept per
    // session, this would also drop the one that s2 relies on.
    ASSERT_EQ(alice.post(SESSIONS + s3 + "/fail", ordered_json::object()).status, 200);
    // Removes the only committed run that names the chunk, leaving the plan of s2 as the sole
    // reason to keep it when the collection below runs without a grace period.
    ASSERT_EQ(alice.del(SESSIONS + first.json["id"].get<std::string>()).status, 200);
    server::collect_garbage(*server.service, std::nullopt, true);
    const ordered_json commit = send_catalogue(alice, s2, catalogue({manifest("x.txt", {x})}));
    const Reply committed = alice.post(SESSIONS + s2 + "/commit", commit);
    EXPECT_EQ(committed.status, 200) << committed.body;
}

// Files rows for one account, written straight into the database: a large catalogue without uploads.
void add_file_rows(Service& service, const std::string& email, int count) {
    // Held for the whole function, because the server's own threads may be using the same
    // database.
    std::lock_guard guard(service.db.mutex());
    auto user = service.db.prepare("SELECT id FROM users WHERE email = ?");
    user.with(email);
    user.step();
    const std::string user_id = user.text(0);
    service.db
        .prepare(
            "INSERT INTO sessions (id, user_id, backup_set_id, status, encrypted, started_at, started_us, "
            "lease_seconds, lease_expires) VALUES ('00000000-0000-4000-8000-000000000001', ?, "
            "'00000000-0000-4000-8000-000000000002', 'complete', 0, '2026-01-01T00:00:00+00:00', 0, 600, 0)")
        .with(user_id)
        .run();
    // The recursive query counts from 1 up to `count`, so one statement writes every row. Row 150,
    // for example, gets the id "f150", the path "Folder 50/Some longer file name number 150.txt"
    // and a size of 150. The start value is always produced, so a count of 0 still writes one row.
    service.db
        .prepare(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO files (id, session_id, user_id, relative_path, size_bytes, encrypted, modified_at, "
            "file_hash, manifest) SELECT 'f' || i, '00000000-0000-4000-8000-000000000001', ?, "
            "'Folder ' || (i % 100) || '/Some longer file name number ' || i || '.txt', i, 0, '', '', '{}' FROM n")
        .with(count, user_id)
        .run();
}

TEST(ServerHardening, LongSearchesDoNotHoldOtherAccounts) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    Api bob = server.account("bob@example.com");
    // No path written here contains "nowhere", so the searches below cannot end early on a full
    // page of hits.
    add_file_rows(*server.service, "alice@example.com", 400000);

    const auto timed = [](auto&& call) {
        const auto started = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    std::vector<double> searches;
    for (int i = 0; i < 3; ++i)
        searches.push_back(timed([&] { EXPECT_EQ(alice.get("/api/v1/files", {{"q", "nowhere"}}).status, 200); }));
    // Sorted so that the middle one of the three, searches[1], is the median time of a search with
    // nothing running beside it.
    std::sort(searches.begin(), searches.end());

    std::atomic<bool> done{false};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t)
        searchers.emplace_back([&] {
            Api searcher(server.port, alice.token());
            while (!done) searcher.get("/api/v1/files", {{"q", "nowhere"}});
        });
    std::vector<double> others;
    // A failed expectation does not leave the function, so the threads below are still stopped and
    // joined.
    for (int i = 0; i < 15; ++i) others.push_back(timed([&] { EXPECT_EQ(bob.get("/api/v1/account").status, 200); }));
    // Must be set before the joins, since the searchers loop until they see it.
    done = true;
    for (auto& thread : searchers) thread.join();
    std::sort(others.begin(), others.end());
    std::printf("one search: %.1f ms; another account's GET /account beside 4 searching threads: median %.1f ms\n",
                searches[1], others[others.size() / 2]);
    // The bound is relative, so it holds on slow and fast machines alike: if a lone search takes
    // 200 ms, the median must be under 50 ms. A request that regularly waited for a whole search
    // would miss it, while a few slow ones among the 15 do not matter.
    EXPECT_LT(others[others.size() / 2], searches[1] / 4);
}

TEST(ServerHardening, SearchRunningPastItsTimeBoundIsCutOff) {
    ServerSettings settings;
    // One millisecond is far too short to look through 400,000 rows, so the bound is certain to
    // strike.
    settings.search_milliseconds = 1;
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    add_file_rows(*server.service, "alice@example.com", 400000);
    const Reply cut = alice.get("/api/v1/files", {{"q", "nowhere"}});
    EXPECT_EQ(cut.status, 422) << cut.body;
    // Cutting off a search must leave the database usable for the same account's next request.
    EXPECT_EQ(alice.get("/api/v1/account").status, 200);
}

// A small tmpfs as the data disk; unmounted on every way out.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& where) : path(where) {
        fs::create_directories(path);
        // Mounting needs privileges, so a failure is recorded instead of thrown and lets the tests
        // skip themselves. The small size keeps filling the disk quick.
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m") == 0;
    }
    ~SmallDisk() {
        // A lazy unmount succeeds even while files on the disk are still open. The tests declare
        // the disk after its TempDir, so it is detached before that folder is removed.
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    // Fills the disk up with one file, leaving `spare` bytes or fewer.
    void fill(const std::string& name, std::uintmax_t spare = 0) {
        std::ofstream out(path / name, std::ios::binary);
        // Large blocks do most of the work and 4 KiB pieces the rest. With `spare` at 65,536 the
        // first loop stops at 131,072 bytes available or fewer, and the second goes on down to
        // 65,536.
        const std::string block(65536, 'f');
        while (fs::space(path).available > spare + block.size()) out.write(block.data(), block.size());
        // Bytes still in the stream's buffer do not show in the free space, so they are flushed
        // before it is measured again.
        out.flush();
        const std::string tail(4096, 't');
        // The stream's state is checked as well, so the loop ends when a write fails although some
        // space is still reported.
        while (fs::space(path).available > spare && out) {
            out.write(tail.data(), tail.size());
            out.flush();
        }
    }
    fs::path path;
    bool mounted = false;
};

TEST(ServerHardening, FullDataDiskAnswers507AndCommitsNothing) {
    TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.mounted) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (needs root)";
    ServerSettings settings;
    settings.data_dir = disk.path / "data";
    RunningServer server(settings);
    Api alice = server.account("alice@example.com");
    const std::string session = open_session(alice);
    const Chunk a = plain_chunk("stored before the disk filled");
    ASSERT_EQ(alice.put_chunk(session, a.id, a.body).status, 200);
    const std::string text = catalogue({manifest("a.txt", {a})});
    // The chunk and the catalogue are uploaded while there is room, so the refusal of the commit
    // further down concerns the commit's own writes.
    const ordered_json commit = send_catalogue(alice, session, text);

    disk.fill("filler");
    const Chunk b = plain_chunk(std::string(300000, 'b'));
    const Reply full = alice.put_chunk(session, b.id, b.body);
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_NE(full.json["detail"].get<std::string>().find("storage"), std::string::npos) << full.body;
    const Reply refused = alice.post(SESSIONS + session + "/commit", commit);
    EXPECT_EQ(refused.status, 507) << refused.body;
    // The refused commit must leave the session open and unchanged, because the very same request
    // is sent again once there is space.
    EXPECT_EQ(alice.get(SESSIONS + session).json["status"], "uploading");

    fs::remove(disk.path / "filler");
    const Reply committed = alice.post(SESSIONS + session + "/commit", commit);
    EXPECT_EQ(committed.status, 200) << committed.body;
}

TEST(ServerHardening, FullDataDiskRefusesToStartWithASentence) {
    TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.mounted) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (needs root)";
    const fs::path data = disk.path / "data";
    {
        // A first start on the empty disk creates the folder and the database, so the later
        // refusal is about free space and not about failing to create them.
        ServerSettings settings;
        settings.data_dir = data;
        Service first(settings);
    }
    disk.fill("filler", 64 << 10);
    ServerSettings settings;
    settings.data_dir = data;
    try {
        Service refused(settings);
        // FAIL returns from the test and does not throw, so the handler below sees only what the
        // constructor threw.
        FAIL() << "the server started on a full disk";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        // The message has to tell the operator which folder is meant and how much room is left,
        // not just that something failed.
        EXPECT_NE(text.find(data.string()), std::string::npos) << text;
        EXPECT_NE(text.find("bytes free"), std::string::npos) << text;
    }
    // The operator's collection still runs there to free space.
    settings.check_free_space = false;
    Service operator_view(settings);
    // The folder has never received a chunk, so there is nothing to collect; what counts is that
    // opening and collecting work with this little space.
    EXPECT_FALSE(server::collect_garbage(operator_view, std::nullopt, true));
}

}  // namespace
}  // namespace halvane::testing
