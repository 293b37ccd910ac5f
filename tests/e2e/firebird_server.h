// A private Firebird 3 server for the export tests, from Debian's firebird3.0-server package: its own root
// folder (the package's binaries, plugins and messages linked in, a firebird.conf of its own with a free loopback
// port and its own security database), lock and temporary folders, and a SYSDBA password made up per run. The
// server process is started directly, without a service manager or guardian, and stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "util/ids.h"

namespace halvane::testing {

inline const std::filesystem::path FIREBIRD_SERVER = "/usr/sbin/firebird";
inline const std::filesystem::path FIREBIRD_ISQL = "/usr/bin/isql-fb";
inline const std::filesystem::path FIREBIRD_GBAK = "/usr/bin/gbak";
inline const std::filesystem::path FIREBIRD_LIBRARY = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

inline bool firebird_installed() {
    return std::filesystem::exists(FIREBIRD_SERVER) && std::filesystem::exists(FIREBIRD_ISQL) &&
           std::filesystem::exists(FIREBIRD_GBAK) && std::filesystem::is_directory(FIREBIRD_LIBRARY);
}

// A loopback port that nothing listens on now.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// Runs a program to its end with `input` on its standard input; its exit code and output.
struct Finished {
    int code = 0;
    std::string output;
};
inline Finished run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::string& input = {},
                           const std::optional<std::vector<std::string>>& environment = std::nullopt) {
    platform::ChildProcess child(program, arguments, environment);
    child.write_input(input);
    child.close_input();
    Finished finished;
    finished.output = child.read_rest();
    auto code = child.wait_for(std::chrono::seconds(120));
    if (!code) {
        child.kill();
        throw std::runtime_error(program.string() + " did not end");
    }
    finished.code = *code;
    return finished;
}

class FirebirdServer {
public:
    explicit FirebirdServer(const std::filesystem::path& folder)
        : folder(folder), password("pw-" + uuid4().substr(0, 13)), port(free_loopback_port()) {
        namespace fs = std::filesystem;
        const fs::path root = folder / "root";
        for (const char* part : {"lock", "tmp", "data"}) fs::create_directories(folder / part);
        fs::create_directories(root);
        for (const char* name : {"firebird.msg", "intl", "lib", "plugins", "UDF"})
            if (fs::exists(FIREBIRD_LIBRARY / name)) fs::create_directory_symlink(FIREBIRD_LIBRARY / name, root / name);
        const fs::path plugins = FIREBIRD_LIBRARY / "plugins.conf";
        write_file(root / "plugins.conf", fs::exists(plugins) ? read_file(plugins) : "");
        write_file(root / "databases.conf", "");
        write_file(root / "fbtrace.conf", "");
        write_file(root / "firebird.conf", "RemoteServicePort = " + std::to_string(port) +
                                               "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " +
                                               (folder / "data" / "security3.fdb").string() +
                                               "\nUserManager = Srp\nAuthServer = Srp\nAuthClient = Srp\n"
                                               "ServerMode = Super\n");
        environment = platform::environment_entries();
        environment.push_back("FIREBIRD=" + root.string());
        environment.push_back("FIREBIRD_LOCK=" + (folder / "lock").string());
        environment.push_back("FIREBIRD_TMP=" + (folder / "tmp").string());

        // The security database and its SYSDBA, made with embedded connections before the server runs.
        const std::string security = (folder / "data" / "security3.fdb").string();
        check(run_to_end(FIREBIRD_ISQL, {"-q"}, "create database '" + security + "';\n", environment), "security");
        check(run_to_end(FIREBIRD_ISQL, {"-q", "-user", "SYSDBA", security},
                         "create user SYSDBA password '" + password + "' using plugin Srp;\ncommit;\n", environment),
              "SYSDBA");

        _process = std::make_unique<platform::ChildProcess>(FIREBIRD_SERVER, std::vector<std::string>{}, environment);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!accepts_connections(port)) {
            if (_process->wait_for(std::chrono::milliseconds(20)))
                throw std::runtime_error("the Firebird server ended at start");
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the Firebird server did not listen");
        }
    }
    ~FirebirdServer() {
        if (!_process) return;
        _process->terminate();
        if (!_process->wait_for(std::chrono::seconds(10))) {
            _process->kill();
            _process->wait_for(std::chrono::seconds(10));
        }
    }
    FirebirdServer(const FirebirdServer&) = delete;
    FirebirdServer& operator=(const FirebirdServer&) = delete;

    // "localhost/<port>", the host text a set gives gbak.
    std::string host() const { return "localhost/" + std::to_string(port); }
    std::string database(const std::filesystem::path& file) const { return host() + ":" + file.string(); }

    // Runs SQL through a remote connection as SYSDBA; the output of isql.
    std::string sql(const std::filesystem::path& database_file, const std::string& statements) const {
        const auto finished = run_to_end(
            FIREBIRD_ISQL, {"-q", "-user", "SYSDBA", "-password", password, database(database_file)}, statements);
        check(finished, "sql");
        return finished.output;
    }
    // The same connection for a client that keeps writing: statements go to its input while it runs.
    std::unique_ptr<platform::ChildProcess> session(const std::filesystem::path& database_file) const {
        return std::make_unique<platform::ChildProcess>(
            FIREBIRD_ISQL,
            std::vector<std::string>{"-q", "-user", "SYSDBA", "-password", password, database(database_file)});
    }

    const std::filesystem::path folder;
    const std::string password;
    const int port;
    std::vector<std::string> environment;

private:
    static void check(const Finished& finished, const std::string& what) {
        if (finished.code != 0 || finished.output.find("Statement failed") != std::string::npos)
            throw std::runtime_error("isql (" + what + ") failed: " + finished.output);
    }

    std::unique_ptr<platform::ChildProcess> _process;
};

}  // namespace halvane::testing
