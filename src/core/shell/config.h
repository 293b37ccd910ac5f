// The client's persistent settings for one user account: config.json (server, account, device, backup sets,
// history) and the secrets kept out of that file in the system credential store. One ClientConfig is shared by
// every part of the client that reads or changes settings.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell/set_store.h"
#include "util/json_io.h"

namespace halvane {

inline constexpr const char* KEYRING_SERVICE = "Halvane Backup";
inline constexpr const char* DEFAULT_SERVER_URL = "https://backup.halvane.com";
// Name of the entry that starts the client with the user's session.
inline constexpr const char* AUTOSTART_NAME = "HalvaneBackup";

// APP_DIR: the "Halvane" folder in the user's application-data folder.
std::filesystem::path app_dir();
// CONFIG_PATH: APP_DIR / "config.json".
std::filesystem::path config_path();

// Checks a server origin typed by the user and returns it trimmed and without trailing "/", letter case as
// typed. Throws ValueError with a sentence for the settings page: an unparsable text or port, anything beyond
// scheme, host and port, or plain HTTP to a host other than this computer.
std::string validate_server_url(std::string_view value);

class ClientConfig {
public:
    // Creates APP_DIR (throws OsError when it cannot), fills the defaults, then loads config.json.
    // APP_DIR is fixed for the life of the object.
    ClientConfig();
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    // Replaces defaults by the stored keys of config.json. Never fails: a missing file leaves the document as
    // it is; an unreadable or malformed one, or one whose top level is not an object, too, after it was renamed
    // to "config.json.damaged-<STAMP>" (damaged_copy) with a warning in the log, so no save replaces it (when the
    // rename fails, save tries again first and throws OsError rather than write over it).
    void load();

    // Publishes the document atomically over config.json. Throws OsError; the previous file stays as it was
    // and no temporary file is left behind.
    void save();

    // The backup set records ("jobs"). They share the configuration's lock.
    SetStore& sets() { return _sets; }
    const SetStore& sets() const { return _sets; }

    // The other settings. Reads are copies (null for an absent key); changes are not saved until save().
    // Every access takes the configuration's one plain lock, the last lock in the client's lock order, for
    // exactly its own duration: no caller holds it by hand.
    ordered_json setting(std::string_view key) const;
    // A text setting, or "" when it is absent or not a text.
    std::string setting_text(std::string_view key) const;
    void put(const std::string& key, ordered_json value);
    // A change to several keys at once (sets, history and account together) as one transaction. `change` must
    // not call back into the configuration.
    void edit(const std::function<void(ordered_json& document)>& change);
    // A copy of the whole document.
    ordered_json document() const;

    const std::filesystem::path& directory() const { return _app_dir; }
    const std::filesystem::path& file() const { return _config_path; }

    // The stored origin without trailing "/".
    std::string server_url() const;

    // The service name of this client's credential-store entries. Tests that run side by side give each
    // configuration a name of its own so that one test's sign-in never replaces another's.
    std::string keyring_service = KEYRING_SERVICE;

    // Credential store. Reads never raise (an unreachable store reads as absent); writes raise the store's
    // error; clearing ignores every error. The sign-in token is read from the store once and then served from
    // memory: this process is its only writer, and set_token and clear_token update the copy with the store.
    std::optional<std::string> token() const;
    void set_token(const std::string& token);
    void clear_token();
    std::optional<std::string> encryption_password(const std::string& set_id) const;
    void set_encryption_password(const std::string& set_id, const std::string& password);
    std::optional<std::string> firebird_password(const std::string& set_id) const;
    void set_firebird_password(const std::string& set_id, const std::string& password);

    // Writes or removes the session start entry for this executable with "--background", then stores
    // `run_at_startup` and saves. Throws OsError.
    void configure_autostart(bool enabled);

    // Where load put a config.json it could not read, if it did.
    std::optional<std::filesystem::path> damaged_copy() const;

private:
    friend class SetStore;

    void _save_locked();
    // Renames config.json to its damaged name; a failure is logged, or thrown when `saving`.
    // `refused` names what the client could not take from a readable file; empty for an unreadable one.
    void _keep_damaged_aside(bool saving, const std::string& refused = {});

    std::optional<std::filesystem::path> _damaged_copy;
    bool _damaged_pending = false;  // an unreadable config.json that is still in place
    std::string _damaged_refused;   // what made it unusable, when it could be read
    std::filesystem::path _app_dir;
    std::filesystem::path _config_path;
    mutable std::mutex _lock;
    // The document; keys of other versions are kept and written back in their order.
    ordered_json _data;
    SetStore _sets{*this};
    mutable std::mutex _token_mutex;
    // Absent until the store answered a read; then the token it held, absent when it held none.
    mutable std::optional<std::optional<std::string>> _token_copy;
    mutable std::string _token_service;  // the keyring_service the copy was read under
};

}  // namespace halvane
