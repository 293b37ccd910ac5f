// "login", "logout", "account" and the "cloud" commands: signing this computer in to a Halvane server, making
// cloud backup sets as the desktop client's set editor makes them (on the service first), and the restore
// points on the service: listing, browsing, restoring into a new folder and deleting them. Backing a cloud set
// up is the ordinary "run" command.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cloud_account.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/set_input.h"
#include "core/capture/crypto.h"
#include "core/engine/backup_engine.h"
#include "core/paths/paths.h"
#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "core/shell/history.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"

namespace halvane::cli {
namespace {

namespace fs = std::filesystem;

// find_run moves its offset by this much and takes a shorter page as the last one. It is also the
// default --limit of "cloud runs".
constexpr long long RUN_PAGE = 100;
constexpr const char* NO_FILES_MESSAGE =
    "This selection no longer contains retained files. Refresh Restore to choose another backup.";

// A configuration whose secrets come from the cloud commands' credential-store service.
struct SignedIn {
    // The service is set first, so that the sign-in check looks for the token where the cloud
    // commands keep it. The constructor throws when there is no token, so a command that holds a
    // SignedIn has passed that check and has a client ready.
    SignedIn() {
        use_keyring(config);
        require_sign_in(config);
        api = std::make_shared<HalvaneAPI>(config);
    }
    ClientConfig config;
    // Shared, because restore_run hands this same client to its BackupEngine.
    std::shared_ptr<HalvaneAPI> api;
};

// Reads a flag leniently: a record that is no object, a missing key or a value that is not a
// boolean (1 or "true", say) all give `fallback`. The caller picks the fallback that suits it:
// false for "has_more" ends paging, true for the run's "encrypted" flag in restore_run leads to a
// password prompt.
bool flag_of(const ordered_json& record, const char* key, bool fallback) {
    if (!record.is_object()) return fallback;
    const auto found = record.find(key);
    return found != record.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Missing and non-numeric values give 0, so a caller that must tell "absent" from 0 has to test
// for the key itself, as show_account does for the retention. A fraction is cut off: 12.7 gives
// 12.
long long number_of(const ordered_json& record, const char* key) {
    if (!record.is_object()) return 0;
    const auto found = record.find(key);
    return found != record.end() && found->is_number() ? found->get<long long>() : 0;
}

// A time that parse_iso cannot read is shown just as the server sent it.
std::string started_text(const ordered_json& run) {
    const auto started = parse_iso(text_member(run, "started_at"));
    return started ? local_text(started) : text_member(run, "started_at");
}

// "2026-03-02 02:00:00  ·  Documents  ·  complete  ·  <id>": how a run is named in questions and messages.
std::string run_label(const ordered_json& run) {
    const std::string name =
        text_member(run, "backup_set_name").empty() ? "Backup" : text_member(run, "backup_set_name");
    return started_text(run) + "  \u00b7  " + name + "  \u00b7  " + text_member(run, "status") + "  \u00b7  " +
           text_member(run, "id");
}

// ---- login, logout, account ------------------------------------------------------------------------------------

struct LoginInput {
    std::string email;
    // Empty keeps the server that the configuration already names.
    std::string server;
};

// Everything that can be refused as a typing mistake is checked, and the password read, before the
// configuration is touched, so a usage error leaves the present sign-in as it was. A change of
// server is saved before the login is tried, so a login that then fails leaves this computer
// signed out and pointing at the new server.
int sign_in(const Options& options, const LoginInput& input) {
    // Claimed before the configuration is opened and held until the function returns, so that
    // another copy of the client cannot change it between the reading here and the save.
    auto session = claim_session(CONFIG_BUSY_MESSAGE);
    ClientConfig config;
    use_keyring(config);
    std::string origin;
    if (!input.server.empty()) {
        try {
            origin = validate_server_url(input.server);
        } catch (const ValueError& error) {
            // A bad address is the user's input, so it is reported as a usage error and not as a
            // failed sign-in.
            throw UsageError(error.what());
        }
    }
    const std::string email = trim(input.email);
    if (email.empty()) throw UsageError("Enter your email and password.");
    // The prompt names the server that will get the password: the new origin when one was given,
    // else the stored one.
    const std::string password =
        read_secret("Password for " + email + " on " + (origin.empty() ? config.server_url() : origin) + ": ");
    if (password.empty()) throw UsageError("Enter your email and password.");
    // The validated origin is compared, not the typed text. Naming the present server again keeps
    // the token and both ids.
    if (!origin.empty() && origin != config.server_url()) {
        // Changing servers signs out first, so the saved token is never sent to the new server.
        config.clear_token();
        // The device and account ids were given out by the old server, so they go together with
        // its token.
        config.edit([&](ordered_json& document) {
            document["server_url"] = origin;
            document["device_id"] = nullptr;
            document["account_id"] = nullptr;
        });
        config.save();
    }

    // The client is made only after a possible switch, so that the login goes to the server now
    // configured.
    HalvaneAPI api(config);
    Connection connection;
    try {
        // The login has to come first, since connect_account asks for the account and device of
        // whoever is signed in. A failure in either step gets the same "Could not sign in" prefix.
        api.login(email, password);
        connection = connect_account(api);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Could not sign in: ") + error.what());
    }

    if (options.json) {
        print_json(ordered_json{
            {"server_url", config.server_url()}, {"account", connection.account}, {"device", connection.device}});
        return EXIT_OK;
    }
    print_line("Signed in to " + config.server_url() + " as " + text_member(connection.account, "email") + ".");
    print_line("This computer is the device \"" + text_member(connection.device, "name") + "\".");
    return EXIT_OK;
}

// Works on the local configuration only and does not ask for a sign-in first, so signing out twice
// is no error. The server address and device id are not reset here, unlike on a change of server
// in sign_in.
int sign_out(const Options& options) {
    auto session = claim_session(CONFIG_BUSY_MESSAGE);
    ClientConfig config;
    use_keyring(config);
    config.clear_token();
    config.put("account_id", nullptr);
    config.save();
    if (options.json)
        print_json(ordered_json{{"signed_out", true}});
    else
        print_line("Signed out. Backup sets, history and saved set passwords stay on this computer.");
    return EXIT_OK;
}

// Asks the server for the account as it is now, but takes the device name and id from the local
// configuration. It does not call connect_account, so showing the account does not register the
// device, and with nothing to write it claims no session.
int show_account(const Options& options) {
    SignedIn signed_in;
    const ordered_json account = signed_in.api->account();
    ClientConfig& config = signed_in.config;
    const ordered_json device_name = config.setting("device_name");
    const ordered_json device_id = config.setting("device_id");
    if (options.json) {
        print_json(ordered_json{{"server_url", config.server_url()},
                                {"device_name", device_name},
                                {"device_id", device_id},
                                {"account", account}});
        return EXIT_OK;
    }
    // The default applies only when the server leaves the member out; a value that is there but
    // not a number comes out as 0.
    const long long retention = account.contains("retention_days") ? number_of(account, "retention_days") : 3650;
    print_line("Signed in as " + text_member(account, "email"));
    print_line("  Server:        " + config.server_url());
    print_line("  Account id:    " + text_member(account, "id"));
    // Both settings may be null, the id for instance after sign_in has switched servers, so each
    // is tested for being a string before it is read as one.
    print_line("  This computer: " + (device_name.is_string() ? device_name.get<std::string>() : std::string()) +
               (device_id.is_string() ? " (device " + device_id.get<std::string>() + ")" : " (not registered yet)"));
    print_line("  Cloud storage: " + human_bytes(static_cast<double>(number_of(account, "used_bytes"))) + " of " +
               human_bytes(static_cast<double>(number_of(account, "quota_bytes"))) + " used");
    print_line("  Retention:     up to " + group_thousands(retention) + " days");
    return EXIT_OK;
}

// ---- cloud set create ------------------------------------------------------------------------------------------

void check_form(SetForm& form, const SetContext& context) {
    // The error reads "title: message", the shape that the duplicate-name error in
    // create_cloud_set follows by hand.
    if (auto failure = validate_set_form(form, context)) throw UsageError(failure->title + ": " + failure->message);
}

// The order goes from cheap and reversible to lasting: connect, check the form without secrets,
// look for a clash of names, ask for the passwords, check again, and only then create the set on
// the service and store it here. An error before the create request leaves neither a set on the
// service nor a record on this computer.
int create_cloud_set(const Options& options, const SetInput& input) {
    auto session = claim_session(CONFIG_BUSY_MESSAGE);
    SignedIn signed_in;
    ClientConfig& config = signed_in.config;
    HalvaneAPI& api = *signed_in.api;
    // Needed before the form can be judged: the account sets the retention ceiling and its id goes
    // into the record, while the device id goes into the request that creates the set.
    const Connection connection = connect_account(api);
    const std::string account_id = text_member(connection.account, "id");
    if (account_id.empty())
        throw ApiError("The server did not return an account id. Please retry or contact your administrator.");

    // The other sets as they are now; the session lock keeps other copies of the client from changing them.
    const std::vector<BackupSet> sets = config.sets().all();
    SetForm form = set_form(input, "cloud");
    SetContext context;
    // The context only points at the vector, so `sets` must stay alive and unchanged for as long
    // as the context is used.
    context.sets = &sets;
    context.retention_ceiling = retention_ceiling("cloud", connection.account);
    // Every other rule first, so that nobody types a password for a set that is refused anyway.
    {
        // The check runs on a copy. Turning encryption off there keeps the missing password from
        // being reported, and the placeholder does the same for the Firebird password, while
        // `form` keeps the user's real choices for the second check.
        SetForm plain = form;
        plain.encrypt = false;
        if (plain.firebird_export) plain.firebird_password = "-";  // asked for below
        check_form(plain, context);
    }
    // Names are compared without surrounding spaces but with their case: " Documents " clashes
    // with "Documents", "documents" does not.
    for (const auto& other : active_sets(config))
        if (trim(other.name()) == trim(form.name))
            throw UsageError("Backup set: A backup set named \"" + trim(form.name) + "\" already exists (id " +
                             other.id() + "). Choose another name.");
    // At a terminal the password is asked for twice. From a pipe read_secret takes one line and
    // copies it into the confirmation, so a script supplies the encryption password once, not
    // twice.
    if (form.encrypt)
        form.password = read_secret("Encryption password for \"" + trim(form.name) + "\" (at least 12 characters): ",
                                    "Repeat the encryption password: ", &form.confirmation);
    // Asked after the encryption password. A script that pipes both in therefore gives the
    // encryption password on the first line and this one on the second.
    if (form.kind == "files" && form.firebird_export)
        form.firebird_password =
            read_secret("Firebird database password for user \"" + trim(form.firebird_user) + "\": ");
    // The full check, now with the real passwords and the confirmation, which the check on the
    // copy left out.
    check_form(form, context);

    // As the set editor does: the service makes the set and gives it its id and name; then the password is
    // saved under that id, and only then is the record stored.
    const ordered_json created =
        api.create_backup_set(backup_set_body(form, context, text_member(connection.device, "id")));
    const std::string id = text_member(created, "id");
    // The id is the key for the saved passwords and for the record, so nothing can be stored
    // without one.
    if (id.empty())
        throw ApiError("The server did not return a backup set id. Please retry or contact your administrator.");
    // The name the service answers with wins over the typed one, so that the local record and the
    // server's run list agree.
    const std::string name = text_member(created, "name").empty() ? trim(form.name) : text_member(created, "name");
    // The salt is handed over as a function, so build_set_record decides whether one is made at
    // all.
    BackupSet record = build_set_record(form, context, SetIdentity{id, account_id, name}, [] { return new_salt(); });
    if (record.encryption().mode == "client" && !form.password.empty()) {
        try {
            // A failure here throws before the record is added, so no encrypted set is stored
            // without its password. prepare_cloud_run would refuse to run such a set.
            config.set_encryption_password(id, form.password);
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string("The encryption password could not be saved, so the backup set was "
                                                 "not stored on this computer: ") +
                                     error.what());
        }
    }
    if (record.firebird_export() && !form.firebird_password.empty()) {
        try {
            config.set_firebird_password(id, form.firebird_password);
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string("The Firebird database password could not be saved, so the backup "
                                                 "set was not stored on this computer: ") +
                                     error.what());
        }
    }
    // Reached only when the needed passwords are saved. The record is added to the open
    // configuration first and written out by the save.
    config.sets().add(record);
    config.save();

    if (options.json) {
        print_json(record.to_json());
        return EXIT_OK;
    }
    const bool encrypted = record.encryption().mode == "client";
    print_line("Created the cloud backup set \"" + name + "\" (id " + id + ").");
    // The remark about paused runs is left out for a manual set, which has no automatic runs to
    // pause.
    print_line("  Schedule:   " + describe_schedule(schedule_text(record.to_json())) +
               (input.paused && !input.manual ? " (automatic runs paused)" : ""));
    print_line(std::string("  Encryption: ") +
               (encrypted ? "on this computer before upload; the password is saved in the credential store"
                          : "none (files are stored unencrypted on the server)"));
    if (encrypted) print_line("Keep the encryption password somewhere safe: Halvane cannot recover it.");
    // A missing source is only worth a note, and the exit code stays that of success. The
    // error_code form of exists() does not throw on a path that cannot be examined; such a path
    // counts as missing.
    for (const auto& source : form.sources) {
        std::error_code error;
        if (!fs::exists(path_from_utf8(source), error))
            print_error("Note: " + source + " does not exist now; runs report it as skipped until it does.");
    }
    return EXIT_OK;
}

// ---- runs ------------------------------------------------------------------------------------------------------

// The cloud set named by --set, or null without one.
std::optional<BackupSet> set_filter(ClientConfig& config, const std::string& key) {
    // No key means no filter, and run_of_set then accepts every run. A local set is refused,
    // because its restore points lie in a backup folder and not on the service.
    if (key.empty()) return std::nullopt;
    BackupSet set = find_set(config, key);
    if (set.is_local())
        throw UsageError("The backup set \"" + set.name() +
                         "\" is a local backup; use \"halvane-cli points\" for its restore points.");
    return set;
}

// Runs carry their set's id where the server gives it, else only the set's name.
bool run_of_set(const ordered_json& run, const std::optional<BackupSet>& set) {
    if (!set) return true;
    // When the run carries an id, that alone decides: a run of another set with the same name does
    // not match, and a set renamed since the run still does.
    if (run.contains("backup_set_id") && run["backup_set_id"].is_string()) return run["backup_set_id"] == set->id();
    return text_member(run, "backup_set_name") == set->name();
}

// An answer that is not an array becomes an empty page, so callers can loop over it and take it as
// the end of the list.
ordered_json run_page(HalvaneAPI& api, long long limit, long long offset, bool restorable) {
    ordered_json page = api.backup_history(limit, offset, restorable);
    return page.is_array() ? page : ordered_json::array();
}

// The run named on the command line: its id, or "latest" for the newest restore point (of the --set).
ordered_json find_run(HalvaneAPI& api, ClientConfig& config, const std::string& key, const std::string& set_key,
                      bool restorable) {
    // The filter also applies to an explicit id: with --set, a run that belongs to another set is
    // reported as not found. A wrong or local set name fails here, before the history is asked
    // for.
    const std::optional<BackupSet> set = set_filter(config, set_key);
    const bool latest = key == "latest";
    std::set<std::string> seen;
    for (long long offset = 0;; offset += RUN_PAGE) {
        // "latest" asks for restore points even when the caller does not, so "cloud delete latest"
        // picks the newest restore point and not a newer run that failed.
        const ordered_json page = run_page(api, RUN_PAGE, offset, restorable || latest);
        bool fresh = false;
        for (const auto& run : page) {
            if (!run.is_object()) continue;
            // The insert has to stand left of the ||, or it would be skipped once `fresh` is true
            // and later ids would go unrecorded. It also comes before the set filter, so a page
            // full of other sets' runs still counts as progress.
            fresh = seen.insert(text_member(run, "id")).second || fresh;
            if (!run_of_set(run, set)) continue;
            // The server lists the newest run first, so for "latest" the first run that passes the
            // filter is the answer.
            if (latest || text_member(run, "id") == key) return run;
        }
        // A server that ignores the offset would otherwise be asked forever.
        if (static_cast<long long>(page.size()) < RUN_PAGE || !fresh) break;
    }
    // Having no restore point yet is a state of the account, hence a runtime error; an unknown id
    // is a mistake on the command line, hence a usage error.
    if (latest)
        throw std::runtime_error(set ? "The backup set \"" + set->name() + "\" has no cloud restore point yet."
                                     : std::string("There is no cloud restore point yet."));
    throw UsageError("No cloud " + std::string(restorable ? "restore point" : "backup run") + " has the id \"" + key +
                     "\". \"halvane-cli cloud runs\" lists them.");
}

struct RunsInput {
    bool restorable = false;
    std::string set;
    long long offset = 0;
    long long limit = RUN_PAGE;
};

int list_runs(const Options& options, const RunsInput& input) {
    SignedIn signed_in;
    const std::optional<BackupSet> set = set_filter(signed_in.config, input.set);
    // One page is fetched and the set filter applied afterwards. The offset and limit therefore
    // count runs of all sets, and with --set fewer lines than the limit may appear, even none,
    // though more pages follow.
    const ordered_json page = run_page(*signed_in.api, input.limit, input.offset, input.restorable);
    ordered_json runs = ordered_json::array();
    for (const auto& run : page)
        if (run.is_object() && run_of_set(run, set)) runs.push_back(run);
    // Judged by the unfiltered page: a full one means that more may follow. With a limit of 100
    // and exactly 100 runs this is true, and the next page is empty.
    const bool more = static_cast<long long>(page.size()) == input.limit;
    if (options.json) {
        print_json(ordered_json{{"runs", runs}, {"offset", input.offset}, {"has_more", more}});
        return EXIT_OK;
    }
    // Only an empty first page means that there is nothing yet. Past the end of the list no line
    // is printed.
    if (runs.empty() && input.offset == 0) {
        print_line(input.restorable ? "No cloud restore points yet." : "No cloud backup runs yet.");
        return EXIT_OK;
    }
    for (const auto& run : runs) {
        std::string status = text_member(run, "status");
        // Pads to nine characters to line the columns up: "complete" has eight and gets one space.
        // The size test keeps the unsigned subtraction from wrapping round on a longer status.
        status += std::string(status.size() < 9 ? 9 - status.size() : 0, ' ');
        const std::string name =
            text_member(run, "backup_set_name").empty() ? "Backup" : text_member(run, "backup_set_name");
        print_line(text_member(run, "id") + "  " + started_text(run) + "  " + status + "  " + name + " \u00b7 " +
                   group_thousands(number_of(run, "total_files")) + " files \u00b7 " +
                   human_bytes(static_cast<double>(number_of(run, "total_bytes"))));
    }
    // The next offset is counted from the limit: offset 100 with limit 100 suggests 200.
    if (more)
        print_error("More runs follow; show them with --offset " + std::to_string(input.offset + input.limit) + ".");
    return EXIT_OK;
}

// ---- browse ----------------------------------------------------------------------------------------------------

// A folder inside a run as the service names it: "" for the top, else the path with one trailing "/". The typed
// path is checked here, so that a name the service would refuse gets the client's own message.
std::string folder_prefix(const std::string& typed) {
    // "/Documents/2024/" loses its outer slashes and comes back as "Documents/2024/"; "/" or an
    // empty text comes back empty, which stands for the top folder.
    std::string text = platform::backup_path_from_user(typed);
    while (!text.empty() && text.front() == '/') text.erase(text.begin());
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) return text;
    try {
        // Called only for its check; the parts it returns are not used.
        relative_parts(text);
    } catch (const ValueError& error) {
        throw UsageError(error.what());
    }
    return text + "/";
}

struct BrowseInput {
    std::string run;
    std::string prefix;
    std::string set;
    long long offset = -1;  // below 0: every entry, page by page
};

int browse_run(const Options& options, const BrowseInput& input) {
    SignedIn signed_in;
    const ordered_json run = find_run(*signed_in.api, signed_in.config, input.run, input.set, true);
    const std::string session_id = text_member(run, "id");
    const std::string prefix = folder_prefix(input.prefix);

    ordered_json listing;
    // The command line refuses negative offsets, so a value below 0 can only be the default and
    // safely stands for "all pages".
    if (input.offset >= 0) {
        listing = signed_in.api->browse_directory(session_id, prefix, input.offset);
    } else {
        ordered_json entries = ordered_json::array();
        long long offset = 0;
        for (;;) {
            const ordered_json page = signed_in.api->browse_directory(session_id, prefix, offset);
            // The first page serves as the frame of the result, so its other members reach the
            // JSON output. The entries, offset and has_more are replaced after the loop.
            if (listing.is_null()) listing = page;
            for (const auto& entry : page["entries"]) entries.push_back(entry);
            // An empty page ends the loop even if it claims that more follow, since the offset
            // would no longer move and the same page would be asked for again.
            if (!flag_of(page, "has_more", false) || page["entries"].empty()) break;
            // Moves on by the number of entries received, so the loop does not depend on the
            // server's page size.
            offset += static_cast<long long>(page["entries"].size());
        }
        // The collected pages are presented as one complete page that starts at 0, in the same
        // form as a single page asked for with --offset.
        listing["offset"] = 0;
        listing["entries"] = entries;
        listing["has_more"] = false;
    }

    if (options.json) {
        print_json(listing);
        return EXIT_OK;
    }
    for (const auto& entry : listing["entries"]) {
        const bool folder = text_member(entry, "kind") == "folder";
        std::string size = human_bytes(static_cast<double>(number_of(entry, "size_bytes")));
        size = std::string(size.size() < 10 ? 10 - size.size() : 0, ' ') + size;
        print_line(size + "  " + text_member(entry, "name") + (folder ? "/" : ""));
    }
    // True only for a single page asked for with --offset, since the loop above stores false.
    // Offset 100 with 100 entries shown gives 200 as the next one.
    if (flag_of(listing, "has_more", false)) {
        const long long next = input.offset + static_cast<long long>(listing["entries"].size());
        print_error("More entries follow; show them with --offset " + std::to_string(next) + ".");
    }
    return EXIT_OK;
}

// ---- restore ---------------------------------------------------------------------------------------------------

// The directory entry of a file or folder inside the run, found in its folder's listing.
ordered_json find_entry(HalvaneAPI& api, const std::string& session_id, const std::string& typed) {
    // folder_prefix cleans and checks the path, but the typed name may be a file, so its trailing
    // slash is taken off again.
    std::string path = folder_prefix(typed);
    if (!path.empty()) path.pop_back();
    const auto slash = path.rfind('/');
    // The parent keeps its slash, as the service expects: "Documents/2024/a.txt" is looked up in
    // "Documents/2024/", and "a.txt" in the top folder, "".
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    for (long long offset = 0;;) {
        const ordered_json page = api.browse_directory(session_id, parent, offset);
        for (const auto& entry : page["entries"]) {
            const std::string relative = text_member(entry, "relative_path");
            // Accepts a folder's path with or without a trailing slash, so the user need not say
            // which kind is meant.
            if (relative == path || relative == path + "/") return entry;
        }
        if (!flag_of(page, "has_more", false) || page["entries"].empty()) break;
        offset += static_cast<long long>(page["entries"].size());
    }
    throw UsageError("\"" + typed + "\" is not in this backup run. \"halvane-cli cloud browse\" shows what it holds.");
}

// An encrypted folder, or an encrypted file with content, needs the password; empty files have no chunks.
bool needs_password(const ordered_json& selection) {
    // One such entry is enough. A folder counts whatever its size, because its files are not
    // listed until later; an entry without the "encrypted" flag counts as unencrypted.
    return std::any_of(selection.begin(), selection.end(), [](const ordered_json& entry) {
        const bool encrypted = flag_of(entry, "encrypted", false);
        return encrypted && (text_member(entry, "kind") == "folder" || number_of(entry, "size_bytes") > 0);
    });
}

struct RestoreInput {
    std::string run;
    std::string destination;
    std::vector<std::string> paths;
    std::string set;
};

// Progress of the whole restore from the engine's per-file figures: "Restoring i/n: …" starts a file and
// "Restored …" ends it, while the progress callback reports the share of the current file's chunks.
struct RestoreProgress {
    std::size_t total = 0;
    std::size_t done = 0;
    double current = 0;
    // With 4 files, 1 done and the current one half through, this gives (1 + 0.5) / 4 = 0.375. It
    // stays 0 until the file list is loaded and sets the total, which also avoids a division by
    // zero.
    double fraction() const {
        return total == 0 ? 0 : (static_cast<double>(done) + std::min(current, 1.0)) / static_cast<double>(total);
    }
};

// Settles everything that needs the user or may be refused first: run, destination, paths and
// password. Then it loads the file list, creates the folder and lets the engine fill it. Errors
// from that second part are caught and turned into one report, so that the display is closed and
// the JSON record written for failures and cancellations too.
int restore_run(const Options& options, const RestoreInput& input) {
    SignedIn signed_in;
    const ordered_json run = find_run(*signed_in.api, signed_in.config, input.run, input.set, true);
    const std::string session_id = text_member(run, "id");
    // Made absolute and normalised, so that messages and the JSON record name the real place
    // whatever the current folder is.
    const fs::path destination = platform::normal_path(platform::absolute_path(path_from_utf8(input.destination)));
    std::error_code unknown;
    // symlink_status does not follow links, so a link whose target is gone counts as existing too.
    // This early test spares the user a password prompt and a download list; creating the folder
    // below makes the binding check.
    if (fs::exists(fs::symlink_status(destination, unknown)))
        throw UsageError(utf8_text(destination) +
                         " already exists. Name a new folder: a restore never writes into an existing one.");

    ordered_json selection = ordered_json::array();
    // Paths that come down to the top folder, such as "/", add no entry. If nothing else is named,
    // the selection stays empty and the whole run is restored.
    for (const auto& path : input.paths)
        if (!folder_prefix(path).empty()) selection.push_back(find_entry(*signed_in.api, session_id, path));
    if (selection.empty()) {
        // The whole run: its top folder, which carries the run's own encryption flag.
        const ordered_json top = signed_in.api->browse_directory(session_id, "", 0);
        // An empty relative path stands for the top. If the service does not send the flag, the
        // run is taken as encrypted, so the password is asked for before any work begins.
        selection.push_back(
            {{"relative_path", ""}, {"kind", "folder"}, {"encrypted", flag_of(top, "encrypted", true)}});
    }
    std::optional<std::string> password;
    if (needs_password(selection)) {
        password = read_secret("Encryption password of this backup run: ");
        if (password->empty()) throw std::runtime_error("Enter the encryption password used for this backup set.");
    }

    // Only now: the prompt above must keep the default Ctrl-C.
    InterruptWatcher interrupts;
    ProgressDisplay display(ProgressDisplay::choose(options.quiet), std::cerr);
    display.begin("Restoring files and folders from " + run_label(run));
    // Declared before the engine, whose callbacks refer to it and to the display, so that both
    // outlive the engine.
    RestoreProgress figures;
    BackupEngine engine(
        signed_in.api,
        [&display, &figures](const std::string& text) {
            // The count of files rests on the wording of the engine's status texts: if either
            // prefix changes there, the progress no longer follows the files. Other texts, such as
            // "Preparing restore", only pass through to the display.
            if (text.rfind("Restoring ", 0) == 0) figures.current = 0;
            if (text.rfind("Restored ", 0) == 0) {
                ++figures.done;
                figures.current = 0;
            }
            display.status(text);
            display.progress(figures.fraction());
        },
        [&display, &figures](double fraction) {
            figures.current = fraction;
            display.progress(figures.fraction());
        });
    // The handler only asks the engine to cancel; the work ends at the engine's next stopping
    // point and comes back through the catch below.
    interrupts.on_interrupt([&] {
        engine.cancel();
        display.note("Cancel requested \u2014 waiting for a safe stopping point");
    });

    // Tells the error report whether this run made the folder, and so whether restored files may
    // be lying in it.
    bool created = false;
    std::size_t count = 0;
    std::exception_ptr failure;
    try {
        engine.status("Loading files from the selected folders\u2026");
        // Turns the chosen folders into a flat list of files. It goes through the engine's client,
        // so that Ctrl-C also stops a long listing.
        const ordered_json files = engine.api->selected_files(session_id, selection, [&engine](std::size_t loaded) {
            engine.status("Preparing restore \u00b7 " + group_thousands(static_cast<long long>(loaded)) +
                          " files loaded\u2026");
        });
        // Checked before the folder is created, so an empty selection leaves nothing on the disk.
        if (!files.is_array() || files.empty()) throw std::runtime_error(NO_FILES_MESSAGE);
        count = files.size();
        figures.total = count;
        // Lets a cancel requested while the list was loading take effect before the folder is
        // made.
        engine.control.checkpoint();
        // The parent must exist and the folder must not: a restore makes a folder of its own.
        std::error_code error;
        // create_directory gives false without an error when the folder is already there, which
        // catches one that appeared after the first test. It makes one level only, so a missing
        // parent arrives as an error.
        if (!fs::create_directory(destination, error)) {
            if (error) throw os_error(error, destination);
            throw std::runtime_error("Restore destination already exists: " + utf8_text(destination) + ".");
        }
        created = true;
        engine.restore_files(files, destination, password);
    } catch (...) {
        failure = std::current_exception();
    }
    // Removed before the display is closed and the engine goes away, since the handler uses both.
    interrupts.on_interrupt(nullptr);
    display.finish();
    const auto error = run_error(failure);

    if (options.json) {
        ordered_json record = ordered_json::object();
        record["status"] = error ? (error->cancelled ? "cancelled" : "failed") : "complete";
        record["operation"] = "restore";
        record["run"] = session_id;
        record["destination"] = utf8_text(destination);
        // Null on failure, because `count` is the number of files selected and not the number
        // restored.
        record["files"] = error ? ordered_json() : ordered_json(count);
        record["error"] = error ? ordered_json(error->message) : ordered_json();
        print_json(record);
    }
    if (error) {
        std::string detail = error->message;
        // Files restored before the failure are kept, so the user is told where they are.
        if (created) detail += "\nAny files already restored remain at:\n" + utf8_text(destination);
        print_error((error->cancelled ? "Restore cancelled: " : "Restore needs attention: ") + detail);
        return error->cancelled ? EXIT_CANCELLED : EXIT_FAILED;
    }
    if (!options.json)
        print_line("Restored " + group_thousands(static_cast<long long>(count)) + " files with folders to " +
                   utf8_text(destination) + ".");
    return EXIT_OK;
}

// ---- delete ----------------------------------------------------------------------------------------------------

struct DeleteInput {
    std::string run;
    std::string set;
    bool yes = false;
};

// Looks among all runs, so a run that is no restore point can also be deleted by its id.
int delete_run(const Options& options, const DeleteInput& input) {
    SignedIn signed_in;
    const ordered_json run = find_run(*signed_in.api, signed_in.config, input.run, input.set, false);
    if (!input.yes) {
        // Unlike a password, the confirmation is not taken from a pipe; a script has to state its
        // intent with --yes.
        if (!input_is_terminal())
            throw UsageError(
                "Deleting a cloud restore point cannot be undone, so it needs a typed confirmation; add "
                "--yes to delete it from a script.");
        const std::string answer = read_answer("Delete this cloud restore point?\n" + run_label(run) +
                                               "\n\nOther restore points and the backup schedule are kept.\nThis "
                                               "cannot be undone. Type DELETE to confirm: ");
        // Only the exact word in capitals goes on. Anything else, an empty line included, deletes
        // nothing and returns the cancelled exit code.
        if (answer != "DELETE") {
            print_error("Nothing was deleted.");
            return EXIT_CANCELLED;
        }
    }
    const ordered_json answer = signed_in.api->delete_cloud_backup(text_member(run, "id"));
    // The deletion counts as done even while cleanup is pending. The JSON output needs no remark
    // of its own, as it carries the server's whole answer.
    const bool pending = flag_of(answer, "cleanup_pending", false);
    if (options.json) {
        print_json(ordered_json{{"status", "deleted"}, {"run", run}, {"result", answer}});
        return EXIT_OK;
    }
    print_line("The restore point was deleted. Blocks shared with other backups are kept.");
    if (pending) print_line("Storage cleanup is pending and will retry automatically.");
    return EXIT_OK;
}

// ---- registration ----------------------------------------------------------------------------------------------

void add_create_options(CLI::App& create, SetInput& input) {
    // The parser keeps references into `input` and fills them while parsing, so the caller must
    // keep it alive until then.
    add_set_input_options(create, input);
    create.add_flag("--no-encryption", input.no_encryption,
                    "Upload without client-side encryption (by default files are encrypted on this computer with a "
                    "password that is asked for, never given on the command line)");
}

}  // namespace

// Only registers: the callbacks run during parsing and store the chosen work in `action`, which
// main calls afterwards. `options` and `action` are captured by reference and must outlive both
// steps.
void add_cloud_commands(CLI::App& app, const Options& options, Action& action) {
    // Hidden: a credential-store service of its own, so that test runs never share a sign-in.
    app.add_option("--keyring-service", keyring_service_option(), "Credential-store service name")->group("");

    // The input is shared because it is filled by the parser and read by the action, both after
    // this function has returned. The lambdas hold copies of the pointer, which keep it alive; the
    // other commands do the same.
    auto login_input = std::make_shared<LoginInput>();
    auto* login = app.add_subcommand(
        "login", "Sign this computer in to a Halvane server; the password is asked for (or read from standard input)");
    login->add_option("EMAIL", login_input->email, "E-mail address of the account")->required();
    login->add_option("--server", login_input->server,
                      "Server origin, such as https://backup.example.com or http://127.0.0.1:8080; changing it signs "
                      "out first");
    login->callback([&options, &action, login_input] {
        action = [&options, login_input] { return sign_in(options, *login_input); };
    });

    auto* logout = app.add_subcommand("logout", "Remove the saved sign-in from this computer");
    logout->callback([&options, &action] { action = [&options] { return sign_out(options); }; });

    auto* account = app.add_subcommand("account", "Show the signed-in account, its storage use and this computer");
    account->callback([&options, &action] { action = [&options] { return show_account(options); }; });

    auto* cloud = app.add_subcommand("cloud", "Cloud backup sets and the restore points on the Halvane server");
    // Without a subcommand "cloud" has nothing to run, so the parser reports an error and `action`
    // is not left unset.
    cloud->require_subcommand(1);
    const std::string run_help = "Backup run id as \"cloud runs\" lists it, or \"latest\" for the newest restore point";
    const std::string set_help = "With \"latest\": the newest restore point of this cloud set (name or id)";

    auto* set = cloud->add_subcommand("set", "Create cloud backup sets");
    set->require_subcommand(1);
    auto create_input = std::make_shared<SetInput>();
    auto* create = set->add_subcommand(
        "create", "Create a backup set of files and folders that backs up to the Halvane server; run it with \"run\"");
    add_create_options(*create, *create_input);
    create->callback([&options, &action, create_input] {
        action = [&options, create_input] { return create_cloud_set(options, *create_input); };
    });

    auto runs_input = std::make_shared<RunsInput>();
    auto* runs = cloud->add_subcommand("runs", "List the backup runs on the server, newest first");
    runs->add_flag("--restorable", runs_input->restorable, "Only restore points (complete, warning or partial runs)");
    runs->add_option("--set", runs_input->set, "Only the runs of this cloud set (name or id)");
    // Keeps negative offsets from reaching the server.
    runs->add_option("--offset", runs_input->offset, "Skip this many runs")->check(CLI::NonNegativeNumber);
    runs->add_option("--limit", runs_input->limit, "Show at most this many runs, 1-500")
        ->check(CLI::Range(1, 500))
        ->capture_default_str();
    runs->callback([&options, &action, runs_input] {
        action = [&options, runs_input] { return list_runs(options, *runs_input); };
    });

    auto browse_input = std::make_shared<BrowseInput>();
    auto* browse = cloud->add_subcommand("browse", "List one folder of a cloud restore point");
    browse->add_option("RUN", browse_input->run, run_help)->required();
    browse->add_option("PREFIX", browse_input->prefix, "Folder inside the run, such as Documents/2024 (default: top)");
    browse->add_option("--offset", browse_input->offset, "Show one page of 100 entries from this one")
        ->check(CLI::NonNegativeNumber);
    browse->add_option("--set", browse_input->set, set_help);
    browse->callback([&options, &action, browse_input] {
        action = [&options, browse_input] { return browse_run(options, *browse_input); };
    });

    auto restore_input = std::make_shared<RestoreInput>();
    auto* restore = cloud->add_subcommand(
        "restore", "Download a cloud restore point, or files and folders in it, into a new folder, every byte checked");
    restore->add_option("RUN", restore_input->run, run_help)->required();
    restore->add_option("DEST", restore_input->destination, "New folder to create for the restored files")->required();
    // Left empty when no path is given, which restore_run takes as the whole run.
    restore->add_option("PATHS", restore_input->paths, "Files or folders inside the run (default: all of it)");
    restore->add_option("--set", restore_input->set, set_help);
    restore->callback([&options, &action, restore_input] {
        action = [&options, restore_input] { return restore_run(options, *restore_input); };
    });

    auto delete_input = std::make_shared<DeleteInput>();
    auto* remove = cloud->add_subcommand("delete", "Delete one backup run from the server; other runs are kept");
    remove->add_option("RUN", delete_input->run, run_help)->required();
    remove->add_option("--set", delete_input->set, set_help);
    remove->add_flag("--yes", delete_input->yes, "Delete without the typed confirmation");
    remove->callback([&options, &action, delete_input] {
        action = [&options, delete_input] { return delete_run(options, *delete_input); };
    });
}

}  // namespace halvane::cli
