// The halvane-server program as a child process: the user add command with the password on standard input,
// the listening line of --port 0, HTTPS with a generated certificate, a clean stop on SIGTERM, the scrub and
// disable commands, and the temporaries of a server killed in the middle of an upload.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "server_fixture.h"

// Runs the real server executable and judges it from outside: by exit codes, standard output, HTTP
// replies and the files in its data folder. spawn starts a program and hands over a Child; run and
// output_of wrap it for commands that finish by themselves. A test that needs a server keeps the
// Child, reads the first output line to learn the port, and only then sends requests. It ends the
// server with a signal followed by wait_exit. Servers and operator commands are separate processes
// that share state through the folder given as --data.
extern char** environ;

namespace halvane::testing {
namespace {

// A child process that a failed assertion cannot leave running: one not yet waited for is killed and reaped when
// it goes, so no server outlives its test holding the test runner's output open.
struct Child {
    // -1 means there is nothing to reap. The destructor tests for it because kill with pid -1
    // would signal every process the test runner is allowed to signal.
    pid_t pid = -1;
    int out = -1;  // the child's standard output

    Child() = default;
    // The source is left with -1 in both fields, so its destructor neither kills the child nor
    // closes the descriptor that the new owner now holds.
    Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)), out(std::exchange(other.out, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// Starts the program with `input` on its standard input (then closed) and a pipe for its standard output.
Child spawn(const std::vector<std::string>& arguments, const std::string& input = {}) {
    // Index 0 is the reading end and index 1 the writing end. The child gets in_pipe[0] and
    // out_pipe[1]; the test keeps the other two.
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // A child that kept the writing end of its own input open would never see the end of that
    // input.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> argv;
    // posix_spawn wants char* but does not change the strings. The pointers stay valid because the
    // arguments outlive the call, and the list must end with a null pointer.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Child child;
    // posix_spawn does not search PATH, so the first argument must be a path to the program. It
    // reports failure through its return value.
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    // While the test held this writing end, reading the child's output could not reach its end,
    // and output_of would hang after the child had gone.
    close(out_pipe[1]);
    // The input is written in one go, before any output is read, which suits the short passwords
    // used here: the pipe holds them even if the child is not reading yet.
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("write failed");
    close(in_pipe[1]);
    child.out = out_pipe[0];
    return child;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. If the child
// ends before printing a line, the result is empty, and port_of then throws because std::stoi
// finds no digits.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Blocks until the child ends. Both fields are reset to -1, so the destructor cannot signal a pid
// the system may have given to another process. Death by a signal returns -1, so a 0 after SIGTERM
// shows that the program handled the signal and exited by itself.
int wait_exit(Child& child) {
    int status = 0;
    waitpid(std::exchange(child.pid, -1), &status, 0);
    close(std::exchange(child.out, -1));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The output stays unread, so this is for commands that print little; a child that filled the pipe
// would block while wait_exit waits for it. output_of reads first.
int run(const std::vector<std::string>& arguments, const std::string& input = {}) {
    Child child = spawn(arguments, input);
    return wait_exit(child);
}

int port_of(const std::string& line) { return std::stoi(line.substr(line.rfind(':') + 1)); }

TEST(ServerProgram, UserAddReadsThePasswordFromStandardInput) {
    TempDir dir;
    const std::string data = (dir / "data").string();
    EXPECT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "carol@example.com", "--data", data, "--quota-bytes", "777",
                   "--retention-days", "30"},
                  "s3cret words\n"),
              0);
    // The second add of the same address must be refused; the login below still works with the
    // first password and finds the quota of the first add.
    EXPECT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "carol@example.com", "--data", data}, "other\n"), 1);
    EXPECT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "dave@example.com", "--data", data}, ""), 1);  // empty password

    Child server = spawn({HALVANE_SERVER_EXE, "serve", "--data", data, "--port", "0"});
    const std::string line = read_line(server.out);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
    Api anonymous(port_of(line));
    const Reply login =
        anonymous.post("/api/v1/auth/login", {{"email", "carol@example.com"}, {"password", "s3cret words"}});
    ASSERT_EQ(login.status, 200) << login.body;
    const Reply account = Api(port_of(line), login.json["access_token"]).get("/api/v1/account");
    EXPECT_EQ(account.json["quota_bytes"], 777);
    EXPECT_EQ(account.json["retention_days"], 30);
    kill(server.pid, SIGTERM);
    EXPECT_EQ(wait_exit(server), 0);
}

// Standard output of a finished command.
std::string output_of(const std::vector<std::string>& arguments, const std::string& input = {}, int* code = nullptr) {
    Child child = spawn(arguments, input);
    std::string text;
    char buffer[4096];
    // Reads until the output is closed and only then waits, so a child that prints more than the
    // pipe holds can still finish.
    for (ssize_t n; (n = read(child.out, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    const int status = wait_exit(child);
    if (code) *code = status;
    return text;
}

// Each command runs while the server is up, and most effects are checked through that server's
// replies, so it has to notice changes made by another process without a restart.
TEST(ServerProgram, OperatorCommandsBesideARunningServer) {
    TempDir dir;
    const std::string data = (dir / "data").string();
    ASSERT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "frank@example.com", "--data", data}, "first\n"), 0);
    ASSERT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "gina@example.com", "--data", data}, "other\n"), 0);
    Child server = spawn({HALVANE_SERVER_EXE, "serve", "--data", data, "--port", "0"});
    const int port = port_of(read_line(server.out));
    Api anonymous(port);
    const auto sign_in = [&](const std::string& password) {
        return anonymous.post("/api/v1/auth/login", {{"email", "frank@example.com"}, {"password", password}});
    };
    const Reply first = sign_in("first");
    ASSERT_EQ(first.status, 200);
    Api frank(port, first.json["access_token"]);

    const std::string listed = output_of({HALVANE_SERVER_EXE, "user", "list", "--data", data});
    EXPECT_NE(listed.find("frank@example.com"), std::string::npos) << listed;
    EXPECT_NE(listed.find("gina@example.com"), std::string::npos) << listed;
    // The one token comes from the sign-in above.
    EXPECT_NE(listed.find("1 tokens"), std::string::npos) << listed;

    EXPECT_EQ(run({HALVANE_SERVER_EXE, "user", "revoke-tokens", "frank@example.com", "--data", data}), 0);
    // The token was accepted as proof of sign-in until now; revoking must end it at the running
    // server.
    EXPECT_EQ(frank.get("/api/v1/account").status, 401);
    EXPECT_EQ(run({HALVANE_SERVER_EXE, "user", "passwd", "frank@example.com", "--data", data}, "second\n"), 0);
    EXPECT_EQ(sign_in("first").status, 401);
    EXPECT_EQ(sign_in("second").status, 200);
    EXPECT_EQ(run({HALVANE_SERVER_EXE, "gc", "--now", "--data", data}), 0);
    EXPECT_EQ(run({HALVANE_SERVER_EXE, "user", "remove", "frank@example.com", "--data", data}), 0);
    EXPECT_EQ(sign_in("second").status, 401);
    int code = 0;
    output_of({HALVANE_SERVER_EXE, "user", "remove", "frank@example.com", "--data", data}, {}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output_of({HALVANE_SERVER_EXE, "user", "list", "--data", data}).find("frank"), std::string::npos);
    kill(server.pid, SIGTERM);
    EXPECT_EQ(wait_exit(server), 0);
}

TEST(ServerProgram, ScrubDisableAndEnableCommands) {
    TempDir dir;
    const std::string data = (dir / "data").string();
    ASSERT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "hana@example.com", "--data", data}, "pw\n"), 0);
    Child server = spawn({HALVANE_SERVER_EXE, "serve", "--data", data, "--port", "0"});
    const int port = port_of(read_line(server.out));
    Api anonymous(port);
    const auto sign_in = [&] {
        return anonymous.post("/api/v1/auth/login", {{"email", "hana@example.com"}, {"password", "pw"}});
    };
    // This token is kept through disabling and enabling: refused with 401 in between, then
    // accepted again without a new sign-in.
    Api hana(port, sign_in().json["access_token"]);
    std::string set_id;
    open_session(hana, &set_id);
    const Chunk chunk = plain_chunk("a body the disk will damage");
    ASSERT_EQ(backup(hana, set_id, {{"a.txt", {chunk}}}).status, 200);

    int code = -1;
    std::string said = output_of({HALVANE_SERVER_EXE, "scrub", "--data", data}, {}, &code);
    EXPECT_EQ(code, 0) << said;
    EXPECT_NE(said.find("Checked 1 chunk bodies"), std::string::npos) << said;
    EXPECT_NE(said.find("0 damaged"), std::string::npos) << said;
    const std::filesystem::path body =
        std::filesystem::path(data) / "chunks" / chunk.id.substr(0, 2) / (chunk.id + "-" + chunk.id);
    {
        // Opening for reading and writing keeps the content, and the write replaces bytes 3 to 12.
        // The length is passed because the text starts with a zero byte. The enclosing block
        // closes the stream, so the change is in the file before the next scrub reads it.
        std::fstream file(body, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(3);
        file.write("\0\0\0\0\0\0\0\0\0\0", 10);
    }
    said = output_of({HALVANE_SERVER_EXE, "scrub", "--data", data}, {}, &code);
    // Exit code 2 tells found damage apart from a scrub without findings, which gives 0.
    EXPECT_EQ(code, 2) << said;
    EXPECT_NE(said.find("1 damaged"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(body));
    const std::string retry =
        hana.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    // The scrub ran in another process, yet the running server must now ask for the body again.
    EXPECT_EQ(hana.post("/api/v1/backups/sessions/" + retry + "/plan", {{"content_ids", {chunk.id}}}).json["missing"],
              ordered_json::array({chunk.id}));

    said = output_of({HALVANE_SERVER_EXE, "user", "disable", "hana@example.com", "--data", data}, {}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(said,
              "Disabled the account hana@example.com. It cannot sign in, and its devices are refused until \"user "
              "enable\".\n");
    EXPECT_EQ(hana.get("/api/v1/account").status, 401);
    // The right password for a disabled account gives 403, while its existing token gives 401.
    EXPECT_EQ(sign_in().status, 403);
    EXPECT_NE(output_of({HALVANE_SERVER_EXE, "user", "list", "--data", data}).find("disabled"), std::string::npos);
    said = output_of({HALVANE_SERVER_EXE, "user", "enable", "hana@example.com", "--data", data}, {}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(said, "Enabled the account hana@example.com. Its devices can sign in and work again.\n");
    EXPECT_EQ(hana.get("/api/v1/account").status, 200);
    EXPECT_EQ(sign_in().status, 200);
    kill(server.pid, SIGTERM);
    EXPECT_EQ(wait_exit(server), 0);
}

namespace fs = std::filesystem;

// The temporary folders of server processes under the data folder's "tmp".
std::set<fs::path> temporary_folders(const fs::path& data) {
    std::set<fs::path> folders;
    // Plain files are skipped, since a ".lock" file can stand beside a server's folder. This
    // throws if "tmp" does not exist, so a server must have started first.
    for (const auto& entry : fs::directory_iterator(data / "tmp"))
        if (entry.is_directory()) folders.insert(entry.path());
    return folders;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
    return files;
}

// One server is killed while it writes an upload's temporary; another one that lives on beside it keeps its
// own; a server started afterwards removes what the killed one left and nothing of the living one.
TEST(ServerProgram, TemporariesOfAKilledServerAreRemovedByTheNextOne) {
    TempDir dir;
    const fs::path data = dir / "data";
    ASSERT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "ivan@example.com", "--data", data.string()}, "pw\n"), 0);
    Child living = spawn({HALVANE_SERVER_EXE, "serve", "--data", data.string(), "--port", "0"});
    // Waiting for the listening line makes sure the server has created its folder before it is
    // listed.
    read_line(living.out);
    const std::set<fs::path> living_folders = temporary_folders(data);
    ASSERT_EQ(living_folders.size(), 1u);
    const fs::path living_folder = *living_folders.begin();
    write_file(living_folder / "upload-in-flight.tmp", "a temporary of a living server");

    // A server is killed the moment its next temporary appears, in the middle of writing a 4 MiB body. The kill can
    // land after the server has finished that body; then another server is started and killed the same way.
    fs::path doomed_folder;
    std::vector<fs::path> left;
    for (int attempt = 0; attempt < 10 && left.empty(); ++attempt) {
        Child doomed = spawn({HALVANE_SERVER_EXE, "serve", "--data", data.string(), "--port", "0"});
        const int port = port_of(read_line(doomed.out));
        std::set<fs::path> doomed_folders = temporary_folders(data);
        doomed_folders.erase(living_folder);
        ASSERT_EQ(doomed_folders.size(), 1u);  // an earlier attempt's folder went when this server started
        doomed_folder = *doomed_folders.begin();

        Api anonymous(port);
        Api ivan(port, anonymous.post("/api/v1/auth/login", {{"email", "ivan@example.com"}, {"password", "pw"}})
                           .json["access_token"]);
        const std::string session = open_session(ivan);
        // The watch is set before the uploader starts, so the first temporary cannot appear
        // unnoticed.
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(watch, doomed_folder.c_str(), IN_CREATE), 0);
        // A jthread, so that a failed assertion below stops and joins it before the servers go.
        std::jthread uploader([&](const std::stop_token& stop) {
            Api client(port, ivan.token());
            // Each round has a different body and therefore a different id: round 0 is 4 MiB of
            // 'a' followed by "0", round 26 the same letters followed by "26". A repeated body
            // might not be written again.
            for (unsigned i = 0; !stop.stop_requested(); ++i) {
                const Chunk chunk =
                    plain_chunk(std::string(4 << 20, static_cast<char>('a' + i % 26)) + std::to_string(i));
                client.put_chunk(session, chunk.id, chunk.body);
            }
        });
        pollfd event{watch, POLLIN, 0};
        // Returns 1 as soon as a file is created in the folder, or 0 after 60 seconds, which fails
        // the test.
        ASSERT_EQ(poll(&event, 1, 60000), 1);
        kill(doomed.pid, SIGKILL);
        // The result is ignored, as a killed child gives -1. Waiting ensures the process is gone
        // before its folder is listed.
        wait_exit(doomed);
        uploader.request_stop();
        uploader.join();
        close(watch);
        // Must be listed before another server starts, because that start removes the folder. An
        // empty list leads to another attempt.
        left = files_in(doomed_folder);
    }
    ASSERT_FALSE(left.empty()) << "every killed server had finished its temporary before the kill";
    std::printf("temporaries left by the killed server: %zu\n", left.size());

    Child next = spawn({HALVANE_SERVER_EXE, "serve", "--data", data.string(), "--port", "0"});
    read_line(next.out);
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(doomed_folder));
    EXPECT_FALSE(fs::exists(doomed_folder.string() + ".lock"));
    EXPECT_TRUE(fs::exists(living_folder / "upload-in-flight.tmp"));
    EXPECT_EQ(temporary_folders(data).size(), 2u);  // the living one's and the new one's

    // A server that stops normally takes its folder with it.
    for (Child* child : {&next, &living}) {
        kill(child->pid, SIGTERM);
        EXPECT_EQ(wait_exit(*child), 0);
    }
    EXPECT_TRUE(temporary_folders(data).empty());
    // files_in also lists plain files, so this covers leftover lock files too.
    EXPECT_TRUE(files_in(data / "tmp").empty());
}

TEST(ServerProgram, ServesHttpsWithACertificate) {
    TempDir dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // The certificate signs itself, so the client can use it as its own authority. The
    // subjectAltName entry must match the address, because the client verifies the host, and
    // -nodes leaves the key without a passphrase.
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string data = (dir / "data").string();
    ASSERT_EQ(run({HALVANE_SERVER_EXE, "user", "add", "erin@example.com", "--data", data}, "pw\n"), 0);

    Child server = spawn({HALVANE_SERVER_EXE, "serve", "--data", data, "--port", "0", "--cert", cert, "--key", key,
                          "--lease-seconds", "120", "--max-chunk-bytes", "100000", "--grace-days", "1"});
    const std::string line = read_line(server.out);
    ASSERT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line;
    httplib::SSLClient client("127.0.0.1", port_of(line));
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    const auto login =
        client.Post("/api/v1/auth/login", R"({"email":"erin@example.com","password":"pw"})", "application/json");
    // Without a reply the result is empty, so this check has to come before login->status is read.
    ASSERT_TRUE(login) << httplib::to_string(login.error());
    ASSERT_EQ(login->status, 200);
    const std::string token = parse_json(login->body).value()["access_token"];
    const auto account = client.Get("/api/v1/account", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(account);
    EXPECT_EQ(parse_json(account->body).value()["max_chunk_bytes"], 100000);

    // Plain HTTP to the HTTPS port gets no answer.
    EXPECT_EQ(Api(port_of(line)).get("/register").status, 0);
    // SIGINT must stop the server as cleanly as SIGTERM does in the other tests.
    kill(server.pid, SIGINT);
    EXPECT_EQ(wait_exit(server), 0);
}

TEST(ServerProgram, RefusesAnUnreadableCertificate) {
    TempDir dir;
    write_file(dir / "cert.pem", "not a certificate");
    write_file(dir / "key.pem", "not a key");
    // run waits for the program to end, so the refusal has to happen at startup; a server that
    // went on to listen would block here.
    EXPECT_EQ(run({HALVANE_SERVER_EXE, "serve", "--data", (dir / "data").string(), "--port", "0", "--cert",
                   (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()}),
              1);
    EXPECT_NE(
        run({HALVANE_SERVER_EXE, "serve", "--data", (dir / "data").string(), "--cert", (dir / "cert.pem").string()}),
        0);
}

}  // namespace
}  // namespace halvane::testing
