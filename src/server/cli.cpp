// Command line parsing, the password prompt and the signal handling of the serve command.
#include "server/cli.h"

#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "server/accounts.h"
#include "server/admin_server.h"
#include "server/bodies.h"
#include "server/catalog.h"
#include "server/http_server.h"
#include "server/memory.h"
#include "server/uploads.h"
#include "util/errors.h"

namespace halvane::server {
namespace {

// Reads up to a newline or end of input. The newline is consumed but not stored, so a second call
// goes on with the next line. One trailing carriage return is dropped, so "secret\r\n" and
// "secret\n" both give "secret". Input that ends at once gives an empty string, which a caller
// cannot tell from an empty line.
std::string read_line(std::FILE* in) {
    std::string line;
    // The character is held as an int so that EOF stays distinct from a byte of value 0xFF; a char
    // could confuse the two.
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One line from the terminal with echo switched off.
std::string prompt_hidden(const std::string& prompt) {
    // Echo goes off before the prompt appears, and without flushing input, so nothing typed right after the
    // prompt is shown or lost.
    termios old_mode{};
    // The call fails when stdin is not a terminal. There is then no mode to change, and the zeroed
    // old_mode must not be written back, hence the second test of this flag after the read.
    const bool terminal = tcgetattr(STDIN_FILENO, &old_mode) == 0;
    if (terminal) {
        termios quiet = old_mode;
        // Only ECHO is cleared. The terminal keeps its line mode, so backspace still edits the
        // hidden input and the read ends at Enter.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // The prompt goes to stderr, which keeps stdout for the command's result when that is
    // redirected.
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string line = read_line(stdin);
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &old_mode);
    // The Enter that ended the input was not echoed, so the cursor still stands behind the prompt;
    // this moves later output to a line of its own.
    std::fputs("\n", stderr);
    return line;
}

// The password never comes from the command line, where other users could read it in the process list.
std::string read_password(const std::string& email) {
    // Piped input is taken as a single line, without a prompt or a repeat: the comparison below
    // only guards against typing errors nobody could see.
    if (!isatty(STDIN_FILENO)) return read_line(stdin);
    const std::string first = prompt_hidden("Password for " + email + ": ");
    const std::string second = prompt_hidden("Repeat the password: ");
    // Both callers ask for the password before they touch the account, so throwing here leaves it
    // as it was.
    if (first != second) throw ValueError("The two passwords differ; nothing was changed.");
    return first;
}

// Operator commands open the database beside a possibly running server (WAL and a busy wait make that
// safe) and may be what frees a full disk, so they skip the free-space check.
ServerSettings operator_settings(const std::string& data, std::int64_t grace_days = DEFAULT_GRACE_DAYS) {
    // Fields not assigned here keep the defaults of ServerSettings, so the options of the serve
    // command have no effect on operator commands.
    ServerSettings settings;
    settings.data_dir = data;
    settings.grace_days = grace_days;
    settings.check_free_space = false;
    return settings;
}

// Opens the service before asking for the password, so a data folder that cannot be opened is
// reported before anyone types one.
int run_user_add(const std::string& data, const std::string& email, std::int64_t quota, std::int64_t retention) {
    Service service(operator_settings(data));
    const std::string password = read_password(email);
    const ordered_json user = add_user(service, email, password, quota, retention);
    // The address and id are printed from the record that add_user returned, so they show what it
    // reported and not merely what was typed; quota and retention are the arguments themselves.
    std::cout << "Created the account " << user["email"].get<std::string>() << " (id " << user["id"].get<std::string>()
              << ", quota " << quota << " bytes, retention up to " << retention << " days)." << std::endl;
    return 0;
}

int run_user_passwd(const std::string& data, const std::string& email) {
    Service service(operator_settings(data));
    const std::string password = read_password(email);
    const std::int64_t revoked = set_password(service, email, password);
    std::cout << "Changed the password of " << email << "; " << revoked
              << " sign-in tokens were revoked, so its devices sign in again." << std::endl;
    return 0;
}

// Acts at once, without asking for confirmation; the run count in the message comes from the
// record that remove_user returns.
int run_user_remove(const std::string& data, const std::string& email) {
    Service service(operator_settings(data));
    const ordered_json removed = remove_user(service, email);
    std::cout << "Removed the account " << removed["email"].get<std::string>() << " with its "
              << removed["removed_runs"].get<std::int64_t>() << " backup runs and their data." << std::endl;
    return 0;
}

int run_user_revoke(const std::string& data, const std::string& email) {
    Service service(operator_settings(data));
    const std::int64_t revoked = revoke_tokens(service, email);
    std::cout << "Revoked " << revoked << " sign-in tokens of " << email << "." << std::endl;
    return 0;
}

// Serves both "user disable" and "user enable"; the flag is the state wanted, not a toggle.
int run_user_disable(const std::string& data, const std::string& email, bool disabled) {
    Service service(operator_settings(data));
    // False means the account was already in the wanted state. Only the message differs then: the
    // exit code stays 0, so a script can repeat the command.
    const bool changed = set_disabled(service, email, disabled);
    if (disabled) {
        std::cout << (changed ? "Disabled the account " : "The account was disabled already: ") << email
                  << ". It cannot sign in, and its devices are refused until \"user enable\"." << std::endl;
    } else {
        std::cout << (changed ? "Enabled the account " : "The account was enabled already: ") << email
                  << ". Its devices can sign in and work again." << std::endl;
    }
    return 0;
}

// Reports the scrub on stdout and through the exit code: 0 when nothing is damaged or missing, 2
// when something is.
int run_scrub(const std::string& data) {
    Service service(operator_settings(data));
    const ScrubResult result = scrub_all(service);
    // The checked count includes the damaged bodies, so the sound ones are the difference: 10
    // checked with 2 damaged prints 8 sound. Missing bodies are a separate figure, reported
    // further down.
    std::cout << "Checked " << result.checked << " chunk bodies (" << result.bytes
              << " bytes): " << result.checked - result.damaged << " sound, " << result.damaged << " damaged";
    if (result.damaged)
        std::cout << " (moved to " << (service.files.data_dir() / "damaged").string()
                  << "; the next backup that uses each one uploads it again)";
    std::cout << "." << std::endl;
    if (result.missing)
        std::cout << result.missing
                  << " recorded chunk bodies are missing or cut short on the disk; the next backup that uses each "
                     "one uploads it again."
                  << std::endl;
    // 2 keeps a finished scrub with findings apart from 1, which run_command_line returns when a
    // command throws.
    return result.damaged || result.missing ? 2 : 0;
}

// Prints one line per account; with no accounts it prints nothing and still returns 0.
int run_user_list(const std::string& data) {
    Service service(operator_settings(data));
    for (const auto& user : list_users(service))
        std::cout << user["email"].get<std::string>() << "  id " << user["id"].get<std::string>() << "  used "
                  << user["used_bytes"].get<std::int64_t>() << " of " << user["quota_bytes"].get<std::int64_t>()
                  << " bytes  retention up to " << user["retention_days"].get<std::int64_t>() << " days  "
                  << user["tokens"].get<std::int64_t>() << " tokens  created " << user["created_at"].get<std::string>()
                  << (user["disabled"].get<bool>() ? "  disabled" : "") << std::endl;
    return 0;
}

int run_gc(const std::string& data, bool now, std::int64_t grace_days) {
    Service service(operator_settings(data, grace_days));
    // The order matters: the collection works on the state that the expiry of leases leaves
    // behind.
    expire_leases(service);
    const bool pending = collect_garbage(service, std::nullopt, now);
    // The checkpoint comes last so that it covers the database changes of both steps above.
    service.db.checkpoint();
    // Files left over are not treated as a failure; the exit code is 0 either way.
    std::cout << (pending ? "Collected unreferenced chunks; some files could not be removed yet and are retried "
                            "at the next collection."
                          : "Collected unreferenced chunks.")
              << std::endl;
    return 0;
}

// Sets everything up on the calling thread, then blocks in server.serve() until a signal or
// another end of serving. The order of setup is deliberate: arguments are checked first, signals
// are blocked before threads exist, and both listeners are bound before their addresses are
// announced as ready.
int run_serve(const ServerSettings& settings, const std::string& host, int port, const std::string& cert,
              const std::string& key, const std::string& admin_listen) {
    // Comparing the two emptiness tests catches exactly one file being given. With neither, the
    // server speaks plain HTTP.
    if (cert.empty() != key.empty()) throw ValueError("HTTPS needs both --cert and --key.");
    std::optional<std::pair<std::string, int>> admin_address;
    if (!admin_listen.empty()) admin_address = parse_listen_address(admin_listen);
    // SIGINT and SIGTERM are taken by one waiting thread rather than a handler, so stopping the server happens
    // in ordinary code. The mask is set before any other thread starts, so every thread inherits it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A TLS write to a client that has gone would raise SIGPIPE and end the server; the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);

    limit_heap_growth();
    // Declared before the server and the admin server, which both refer to it, so it is destroyed
    // after them.
    Service service(settings);
    std::optional<TlsFiles> tls;
    // Testing the certificate alone is enough, since the check at the top ensures that the key is
    // present too.
    if (!cert.empty()) tls = TlsFiles{cert, key};
    HttpServer server(service, tls);
    // The port actually bound can differ from the one asked for: port 0 lets the system pick, so
    // the printed URL uses this result.
    const int bound = server.bind(host, port);
    std::printf("listening on %s\n", server.url(host, bound).c_str());
    // Health and metrics only on the operator's own address, in plain HTTP: it is meant for a loopback or
    // private network that the load balancer and the metrics collector reach.
    std::unique_ptr<AdminServer> admin;
    std::thread admin_thread;
    if (admin_address) {
        admin = std::make_unique<AdminServer>(service, server);
        const int admin_port = admin->bind(admin_address->first, admin_address->second);
        const std::string shown = admin_address->first.find(':') != std::string::npos ? "[" + admin_address->first + "]"
                                                                                      : admin_address->first;
        std::printf("admin listening on http://%s:%d\n", shown.c_str(), admin_port);
        // The lambda holds a reference to the unique_ptr, so admin must stay set until this thread
        // is joined at the end.
        admin_thread = std::thread([&admin] { admin->serve(); });
    }
    // Stdout is usually fully buffered when it is not a terminal. Without the flush, a program
    // waiting for these lines, for instance to learn a freely picked port, might not see them
    // while the server runs.
    std::fflush(stdout);

    // Takes a single signal and then ends. It uses the server by reference, so it has to be joined
    // before the server goes out of scope.
    std::thread waiter([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        // Makes the serve() call on the main thread return, which starts the shutdown below.
        server.stop();
    });
    server.serve();
    // Must come before the join, while the thread handle is still valid. SIGTERM is blocked in
    // that thread, so it is either taken by sigwait or stays pending; it does not end the process.
    pthread_kill(waiter.native_handle(), SIGTERM);  // ends the waiter when serving ended another way
    waiter.join();
    if (admin) {
        // The admin listener stops only after the main server has finished, so health and metrics
        // can still be asked for while that one winds down.
        admin->stop();
        admin_thread.join();
    }
    return 0;
}

}  // namespace

// Binds each option to a local variable, lets the parser fill them, then runs the one subcommand
// that was chosen. The parser keeps references to these variables, so they must outlive the parse.
int run_command_line(int argc, char** argv) {
    CLI::App app{"halvane-server: the reference Halvane cloud backup service"};
    app.require_subcommand(1);

    ServerSettings settings;
    std::string data, host = "127.0.0.1", cert, key, admin_listen;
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
    serve->add_option("--admin-listen", admin_listen,
                      "host:port of a separate plain-HTTP listener for /healthz and /metrics (off when not given; "
                      "keep it on loopback or a private network)");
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

    serve
        ->add_option("--token-days", settings.token_days,
                     "Days a sign-in token stays valid without use; each use renews it")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{36500}))
        ->capture_default_str();
    serve
        ->add_option("--verify-days", settings.verify_days,
                     "Days after which a plan reads a stored chunk back before relying on it; the background scrub "
                     "re-reads chunks checked more than half of it ago")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{3650}))
        ->capture_default_str();
    // The option counts in MiB while the setting counts in bytes: the shift by 20 divides the
    // default by 1048576, and the reverse shift after parsing turns the value back.
    std::int64_t scrub_mib = DEFAULT_SCRUB_BYTES_PER_ROUND >> 20;
    serve
        ->add_option("--scrub-mib", scrub_mib,
                     "MiB of stored chunks the background scrub re-reads every 10 minutes (0: no background scrub)")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{1} << 20))
        ->capture_default_str();
    serve
        ->add_option("--read-timeout", settings.read_timeout_seconds,
                     "Seconds a connection may wait for the client's next bytes before it is closed")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    serve->add_option("--idle-timeout", settings.idle_timeout_seconds, "Seconds a kept-open connection may stay idle")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    // Both names set the same value, so either spelling is accepted.
    serve
        ->add_option("--max-connections,--max-workers", settings.max_connections,
                     "Most connections open at once; when full, waiting ones make room or new ones are turned away")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    serve
        ->add_option("--max-connections-per-address", settings.max_connections_per_address,
                     "Most connections open at once from one client address (IPv6: one /64)")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    serve
        ->add_option("--request-deadline", settings.request_deadline_seconds,
                     "Seconds a request may take to arrive, and its answer to leave, plus one per 8 KiB moved")
        ->check(CLI::Range(1, 86400))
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

    // One pair of variables serves several commands. They cannot clash, because exactly one
    // subcommand is accepted per run.
    std::string other_email, other_data;
    auto* passwd = user->add_subcommand("passwd", "Set a new password (read like add's) and sign out every device");
    auto* remove = user->add_subcommand("remove", "Remove an account with all its backups and data");
    auto* revoke = user->add_subcommand("revoke-tokens", "Sign out every device of an account");
    auto* disable =
        user->add_subcommand("disable", "Stop an account from signing in and refuse its devices, keeping its backups");
    auto* enable = user->add_subcommand("enable", "Let a disabled account sign in and its devices work again");
    // These five commands take the same two arguments; "list" is set up apart because it takes no
    // address.
    for (auto* command : {passwd, remove, revoke, disable, enable}) {
        command->add_option("email", other_email, "E-mail address of the account")->required();
        command->add_option("--data", other_data, "The server's data folder")->required();
    }
    auto* list = user->add_subcommand("list", "List the accounts");
    list->add_option("--data", other_data, "The server's data folder")->required();

    bool gc_now = false;
    // Separate from the serve command's setting: gc does not learn what a running server was
    // started with, so a server with another grace period needs the same value passed here.
    std::int64_t gc_grace = DEFAULT_GRACE_DAYS;
    auto* gc = app.add_subcommand("gc", "Remove stored chunks that no backup uses");
    gc->add_option("--data", other_data, "The server's data folder")->required();
    gc->add_flag("--now", gc_now, "Also remove the uploads of failed and cancelled runs within the grace period");
    gc->add_option("--grace-days", gc_grace, "The grace period, as the server's --grace-days")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{3650}))
        ->capture_default_str();

    auto* scrub = app.add_subcommand(
        "scrub", "Re-read every stored chunk and move damaged ones aside so that the next backups upload them again");
    scrub->add_option("--data", other_data, "The server's data folder")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A request for help also arrives as a ParseError. The library's exit() prints the help or
        // the error and gives the matching exit code, 0 for help.
        return app.exit(error);
    }
    try {
        // Every file the server or its commands create is its owner's only.
        ::umask(077);
        // A subcommand converts to true when it was given on the command line. The tests cover
        // everything except "serve", which is what remains after the last of them.
        if (*add) return run_user_add(user_data, email, quota, retention);
        if (*passwd) return run_user_passwd(other_data, other_email);
        if (*remove) return run_user_remove(other_data, other_email);
        if (*revoke) return run_user_revoke(other_data, other_email);
        if (*list) return run_user_list(other_data);
        if (*disable) return run_user_disable(other_data, other_email, true);
        if (*enable) return run_user_disable(other_data, other_email, false);
        if (*gc) return run_gc(other_data, gc_now, gc_grace);
        if (*scrub) return run_scrub(other_data);
        settings.data_dir = data;
        // The range check allows at most 2^20 MiB, so the result is at most 2^40 bytes and cannot
        // overflow; 64 MiB, for example, becomes 67108864. Zero stays zero, which turns the
        // background scrub off.
        settings.scrub_bytes_per_round = scrub_mib << 20;
        return run_serve(settings, host, port, cert, key, admin_listen);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "halvane-server: %s\n", error.what());
        return 1;
    }
}

}  // namespace halvane::server
