// The operators' listener of a real halvane-server process: health and metrics on the admin address only,
// counters that follow the requests made, and a health check that fails while the chunk folder cannot be
// written and recovers with it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "server/admin_server.h"
#include "server_fixture.h"
#include "util/errors.h"

extern char** environ;

namespace halvane::testing {
namespace {

// Runs the program with `input` on its standard input; returns the pid and the read end of its standard output.
std::pair<pid_t, int> spawn(const std::vector<std::string>& arguments, const std::string& input = {}) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("write failed");
    close(in_pipe[1]);
    return {pid, out_pipe[0]};
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int port_of(const std::string& line) { return std::stoi(line.substr(line.rfind(':') + 1)); }

// A server process with an admin listener on a free loopback port, and one account ("correct horse").
class ServerProcess {
public:
    // `before_start` runs on the empty temporary folder before anything is created in it.
    explicit ServerProcess(const std::function<void(const std::filesystem::path&)>& before_start = {}) {
        if (before_start) before_start(dir.path());
        auto [adder, adder_out] =
            spawn({HALVANE_SERVER_EXE, "user", "add", "ops@example.com", "--data", data.string()}, "correct horse\n");
        int status = 0;
        waitpid(adder, &status, 0);
        close(adder_out);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("user add failed");
        std::tie(_pid, _out) = spawn(
            {HALVANE_SERVER_EXE, "serve", "--data", data.string(), "--port", "0", "--admin-listen", "127.0.0.1:0"});
        const std::string first = read_line(_out), second = read_line(_out);
        if (first.rfind("listening on http://127.0.0.1:", 0) != 0 ||
            second.rfind("admin listening on http://127.0.0.1:", 0) != 0)
            throw std::runtime_error("unexpected start lines: " + first + " / " + second);
        port = port_of(first);
        admin_port = port_of(second);
    }
    ~ServerProcess() {
        kill(_pid, SIGTERM);
        int status = 0;
        waitpid(_pid, &status, 0);
        close(_out);
    }

    Api sign_in() {
        Api anonymous(port);
        const Reply reply = anonymous.post(
            "/api/v1/auth/login", {{"email", "ops@example.com"}, {"password", "correct horse"}, {"device_name", "PC"}});
        return Api(port, reply.json.at("access_token").get<std::string>());
    }

    TempDir dir;
    std::filesystem::path data = dir / "data";
    int port = 0;
    int admin_port = 0;

private:
    pid_t _pid = -1;
    int _out = -1;
};

// The samples of an exposition, by series ("name{labels}"); fails the test on a line that breaks the format.
std::map<std::string, double> parse_exposition(const std::string& text) {
    static const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+)");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? ([-+0-9.eE]+|\+Inf|NaN))");
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, comment)) continue;
        EXPECT_TRUE(std::regex_match(line, match, sample)) << "not a sample line: " << line;
        if (match.empty()) continue;
        EXPECT_FALSE(samples.count(match[1].str() + match[2].str())) << "repeated series: " << line;
        samples[match[1].str() + match[2].str()] = std::stod(match[5].str());
    }
    return samples;
}

struct Scrape {
    std::map<std::string, double> samples;
    double operator[](const std::string& series) const {
        const auto found = samples.find(series);
        return found == samples.end() ? 0 : found->second;
    }
};

Scrape scrape(int admin_port) {
    Api admin(admin_port);
    const Reply reply = admin.get("/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Scrape{parse_exposition(reply.body)};
}

// A scrape once no request is being handled on the public listener: a request is counted after its answer has
// been written, so a client can hold its answer a moment before the count moves.
Scrape settled_scrape(int admin_port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Scrape scraped = scrape(admin_port);
    while (scraped["halvane_requests_in_progress"] != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        scraped = scrape(admin_port);
    }
    return scraped;
}

const std::string ACCOUNT_LABELS = R"(method="GET",route="/api/v1/account")";

TEST(AdminListener, ServesHealthAndMetricsWhereThePublicListenerServesNeither) {
    ServerProcess server;
    Api admin(server.admin_port), public_side(server.port);
    const Reply health = admin.get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_NE(admin.get("/metrics").body.find("# TYPE halvane_http_requests_total counter"), std::string::npos);
    for (const char* path : {"/healthz", "/metrics", "/metrics?name=x", "/api/v1/metrics", "/api/v1/healthz"}) {
        const Reply reply = public_side.get(path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body.find("halvane_"), std::string::npos) << path;
    }
    // And the admin address is no second way into the API.
    EXPECT_EQ(admin.get("/api/v1/account").status, 404);
    EXPECT_EQ(admin.post("/api/v1/auth/login", {{"email", "ops@example.com"}, {"password", "correct horse"}}).status,
              404);
}

TEST(AdminListener, CountersFollowTheRequestsMade) {
    ServerProcess server;
    // The maintenance pass at start collects once; wait for it so that it does not land inside the deltas.
    while (scrape(server.admin_port)["halvane_collections_total"] < 1) std::this_thread::yield();
    const Scrape before = settled_scrape(server.admin_port);
    EXPECT_EQ(before["halvane_accounts"], 1);
    EXPECT_EQ(before["halvane_upload_sessions_open"], 0);
    EXPECT_EQ(before["halvane_stored_bytes"], 0);

    Api ops = server.sign_in();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ops.get("/api/v1/account").status, 200);
    EXPECT_EQ(Api(server.port).get("/api/v1/account").status, 401);
    EXPECT_EQ(Api(server.port).get("/no/such/page").status, 404);
    std::string set_id;
    const std::string session = open_session(ops, &set_id);
    const Chunk chunk = plain_chunk(std::string(50000, 'q'));
    const Reply stored = ops.put_chunk(session, chunk.id, chunk.body);
    ASSERT_EQ(stored.status / 100, 2) << stored.body;

    const Scrape during = settled_scrape(server.admin_port);
    EXPECT_EQ(during["halvane_http_requests_total{" + ACCOUNT_LABELS + ",status=\"200\"}"] -
                  before["halvane_http_requests_total{" + ACCOUNT_LABELS + ",status=\"200\"}"],
              3);
    EXPECT_EQ(during["halvane_http_requests_total{" + ACCOUNT_LABELS + ",status=\"401\"}"] -
                  before["halvane_http_requests_total{" + ACCOUNT_LABELS + ",status=\"401\"}"],
              1);
    EXPECT_EQ(during[R"(halvane_http_requests_total{method="POST",route="/api/v1/auth/login",status="200"})"], 1);
    EXPECT_EQ(during[R"(halvane_http_requests_total{method="GET",route="other",status="404"})"], 1);
    // Ids never become labels: the chunk upload counts under its route's pattern.
    EXPECT_EQ(during["halvane_http_requests_total{method=\"PUT\",route=\"/api/v1/backups/sessions/{id}/chunks/{id}\","
                     "status=\"" +
                     std::to_string(stored.status) + "\"}"],
              1);
    for (const auto& [series, value] : during.samples) EXPECT_EQ(series.find(session), std::string::npos) << series;

    // The histogram of the account route: four more requests, cumulative buckets, the count equal to +Inf.
    const std::string buckets = "halvane_http_request_duration_seconds_bucket{" + ACCOUNT_LABELS;
    EXPECT_EQ(during["halvane_http_request_duration_seconds_count{" + ACCOUNT_LABELS + "}"] -
                  before["halvane_http_request_duration_seconds_count{" + ACCOUNT_LABELS + "}"],
              4);
    double previous = 0;
    for (const double bound : server::LATENCY_BUCKETS_SECONDS) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", bound);
        const double count = during[buckets + ",le=\"" + text + "\"}"];
        EXPECT_GE(count, previous) << text;
        previous = count;
    }
    EXPECT_GE(during[buckets + ",le=\"+Inf\"}"], previous);
    EXPECT_EQ(during[buckets + ",le=\"+Inf\"}"],
              during["halvane_http_request_duration_seconds_count{" + ACCOUNT_LABELS + "}"]);
    EXPECT_GT(during["halvane_http_request_duration_seconds_sum{" + ACCOUNT_LABELS + "}"], 0);

    EXPECT_EQ(during["halvane_upload_sessions_open"], 1);
    EXPECT_EQ(during["halvane_stored_bytes"], 50000);

    // Removing the set's cloud data ends its session and runs a collection.
    EXPECT_EQ(ops.del("/api/v1/backup-sets/" + set_id + "/cloud-data").status, 200);
    const Scrape after = settled_scrape(server.admin_port);
    EXPECT_EQ(after["halvane_upload_sessions_open"], 0);
    EXPECT_EQ(after["halvane_collections_total"] - during["halvane_collections_total"], 1);

    // A committed run's chunk is collected with its set's data, and the stored bytes fall by its size.
    std::string second_set;
    open_session(ops, &second_set);
    const Chunk kept = plain_chunk(std::string(30000, 'k'));
    ASSERT_EQ(backup(ops, second_set, {{"kept.txt", {kept}}}).status, 200);
    const Scrape committed = settled_scrape(server.admin_port);
    EXPECT_EQ(committed["halvane_stored_bytes"] - after["halvane_stored_bytes"], 30000);
    EXPECT_EQ(ops.del("/api/v1/backup-sets/" + second_set + "/cloud-data").status, 200);
    const Scrape collected = settled_scrape(server.admin_port);
    EXPECT_EQ(collected["halvane_collected_chunks_total"] - committed["halvane_collected_chunks_total"], 1);
    EXPECT_EQ(committed["halvane_stored_bytes"] - collected["halvane_stored_bytes"], 30000);
    // Every commit is followed by a retention pass; these sets keep every run, so none was pruned.
    EXPECT_GE(collected["halvane_prunes_total"], 1);
    EXPECT_EQ(collected["halvane_pruned_runs_total"], 0);
}

TEST(AdminListener, HealthFailsWhileTheChunkFolderCannotBeWrittenAndRecovers) {
    ServerProcess server;
    Api admin(server.admin_port);
    ASSERT_EQ(admin.get("/healthz").status, 200);
    // Root writes through any permission bits, so the folder is taken away and a file put in its place: the
    // server can create nothing there, as on a disk that was unmounted beneath it.
    const auto chunks = server.data / "chunks";
    std::filesystem::rename(chunks, server.data / "chunks.away");
    std::ofstream(chunks) << "not a folder";
    const Reply failing = admin.get("/healthz");
    EXPECT_EQ(failing.status, 503);
    EXPECT_NE(failing.body.find("chunk folder " + chunks.string()), std::string::npos) << failing.body;

    std::filesystem::remove(chunks);
    std::filesystem::rename(server.data / "chunks.away", chunks);
    const Reply recovered = admin.get("/healthz");
    EXPECT_EQ(recovered.status, 200);
    EXPECT_EQ(recovered.body, "ok\n");
    // The probe leaves nothing behind.
    for (const auto& entry : std::filesystem::directory_iterator(chunks))
        EXPECT_EQ(entry.path().filename().string().rfind(".health-", 0), std::string::npos) << entry.path();
}

// A small file system of its own under the temporary folder, taken away at the end.
struct SmallDisk {
    std::filesystem::path at;
    bool mounted = false;
    void mount(const std::filesystem::path& folder) {
        at = folder;
        std::filesystem::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

TEST(AdminListener, HealthFailsWhileTheDataDiskIsFullAndRecovers) {
    // The disk goes first (a lazy unmount), then the server and its temporary folder.
    std::unique_ptr<ServerProcess> server;
    SmallDisk disk;
    try {
        server =
            std::make_unique<ServerProcess>([&disk](const std::filesystem::path& dir) { disk.mount(dir / "data"); });
    } catch (const std::exception&) {
        if (!disk.mounted) GTEST_SKIP() << "this machine lets the test mount no file system";
        throw;
    }
    if (!disk.mounted) GTEST_SKIP() << "this machine lets the test mount no file system";
    Api admin(server->admin_port);
    ASSERT_EQ(admin.get("/healthz").status, 200);
    const auto filler = server->data / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (out.write(block.data(), block.size())) {
        }
    }
    const Reply full = admin.get("/healthz");
    EXPECT_EQ(full.status, 503);
    EXPECT_TRUE(full.body.find("chunk folder") != std::string::npos ||
                full.body.find("bytes free") != std::string::npos)
        << full.body;
    std::filesystem::remove(filler);
    EXPECT_EQ(admin.get("/healthz").status, 200);
}

TEST(AdminListener, AddressesAreHostAndPort) {
    EXPECT_EQ(server::parse_listen_address("127.0.0.1:9470"), std::make_pair(std::string("127.0.0.1"), 9470));
    EXPECT_EQ(server::parse_listen_address("[::1]:0"), std::make_pair(std::string("::1"), 0));
    EXPECT_EQ(server::parse_listen_address("localhost:80"), std::make_pair(std::string("localhost"), 80));
    for (const char* wrong : {"9470", ":9470", "127.0.0.1:", "127.0.0.1:65536", "::1:9470", "[::1:9470", "[]:1",
                              "127.0.0.1:-1", "127.0.0.1:94x"})
        EXPECT_THROW(server::parse_listen_address(wrong), ValueError) << wrong;
}

}  // namespace
}  // namespace halvane::testing
