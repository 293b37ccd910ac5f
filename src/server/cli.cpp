// Command line parsing, the password prompt and the signal handling of the serve command.
#include "server/cli.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "server/accounts.h"
#include "server/http_server.h"
#include "util/errors.h"

namespace halvane::server {
namespace {

std::string read_line(std::FILE* in) {
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One line from the terminal with echo switched off.
std::string prompt_hidden(const std::string& prompt) {
    // Echo goes off before the prompt appears, and without flushing input, so nothing typed right after the
    // prompt is shown or lost.
    termios old_mode{};
    const bool terminal = tcgetattr(STDIN_FILENO, &old_mode) == 0;
    if (terminal) {
        termios quiet = old_mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string line = read_line(stdin);
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
    std::fputs("\n", stderr);
    return line;
}

// The password never comes from the command line, where other users could read it in the process list.
std::string read_password(const std::string& email) {
    if (!isatty(STDIN_FILENO)) return read_line(stdin);
    const std::string first = prompt_hidden("Password for " + email + ": ");
    const std::string second = prompt_hidden("Repeat the password: ");
    if (first != second) throw ValueError("The two passwords differ; nothing was changed.");
    return first;
}

int run_user_add(const std::string& data, const std::string& email, std::int64_t quota, std::int64_t retention) {
    ServerSettings settings;
    settings.data_dir = data;
    Service service(settings);
    const std::string password = read_password(email);
    const ordered_json user = add_user(service, email, password, quota, retention);
    std::cout << "Created the account " << user["email"].get<std::string>() << " (id " << user["id"].get<std::string>()
              << ", quota " << quota << " bytes, retention up to " << retention << " days)." << std::endl;
    return 0;
}

int run_serve(const ServerSettings& settings, const std::string& host, int port, const std::string& cert,
              const std::string& key) {
    if (cert.empty() != key.empty()) throw ValueError("HTTPS needs both --cert and --key.");
    // SIGINT and SIGTERM are taken by one waiting thread rather than a handler, so stopping the server happens
    // in ordinary code. The mask is set before any other thread starts, so every thread inherits it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Service service(settings);
    std::optional<TlsFiles> tls;
    if (!cert.empty()) tls = TlsFiles{cert, key};
    HttpServer server(service, tls);
    const int bound = server.bind(host, port);
    std::printf("listening on %s\n", server.url(host, bound).c_str());
    std::fflush(stdout);

    std::thread waiter([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    });
    server.serve();
    pthread_kill(waiter.native_handle(), SIGTERM);  // ends the waiter when serving ended another way
    waiter.join();
    return 0;
}

}  // namespace

int run_command_line(int argc, char** argv) {
    CLI::App app{"halvane-server: the reference Halvane cloud backup service"};
    app.require_subcommand(1);

    ServerSettings settings;
    std::string data, host = "127.0.0.1", cert, key;
    int port = 8080;
    auto* serve = app.add_subcommand("serve", "Run the service");
    serve->add_option("--data", data, "Folder for the database and the stored chunks")->required();
    serve->add_option("--host", host, "Address to listen on")->capture_default_str();
    serve->add_option("--port", port, "Port to listen on; 0 picks a free port")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    serve->add_option("--cert", cert, "TLS certificate chain (PEM); serves HTTPS together with --key")
        ->check(CLI::ExistingFile);
    serve->add_option("--key", key, "TLS private key (PEM)")->check(CLI::ExistingFile);
    serve->add_option("--max-chunk-bytes", settings.max_chunk_bytes, "Largest chunk body accepted")
        ->check(CLI::Range(std::int64_t{1024}, std::int64_t{268435456}))
        ->capture_default_str();
    serve->add_option("--lease-seconds", settings.lease_seconds, "Upload session lease length")
        ->check(CLI::Range(std::int64_t{10}, std::int64_t{86400}))
        ->capture_default_str();
    serve
        ->add_option("--grace-days", settings.grace_days,
                     "Days that chunks of failed or cancelled sessions stay available for a retry")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{3650}))
        ->capture_default_str();

    auto* user = app.add_subcommand("user", "Manage accounts");
    user->require_subcommand(1);
    std::string email, user_data;
    std::int64_t quota = DEFAULT_QUOTA_BYTES, retention = DEFAULT_RETENTION_DAYS;
    auto* add = user->add_subcommand("add", "Create an account; the password is read from the terminal or stdin");
    add->add_option("email", email, "E-mail address of the account")->required();
    add->add_option("--data", user_data, "The server's data folder")->required();
    add->add_option("--quota-bytes", quota, "Cloud storage the account may use")
        ->check(CLI::Range(std::int64_t{0}, INT64_MAX))
        ->capture_default_str();
    add->add_option("--retention-days", retention, "Longest retention a backup set of the account may ask for")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{36500}))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    try {
        if (*add) return run_user_add(user_data, email, quota, retention);
        settings.data_dir = data;
        return run_serve(settings, host, port, cert, key);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "halvane-server: %s\n", error.what());
        return 1;
    }
}

}  // namespace halvane::server
