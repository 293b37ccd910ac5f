// config.json is published by rename over the old file, so a reader or a crash never sees half a document;
// secrets go to the credential store only. The server origin check is a small URL splitter of our own: the
// origin is the one value the user types that decides where tokens and data are sent.
#include "core/shell/config.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/platform.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/tempfiles.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

const char* const INVALID_URL = "Enter a valid server URL.";
const char* const HTTPS_ONLY = "Use HTTPS for remote servers. HTTP is only allowed for local testing.";

std::string origin_message() {
    return std::string("Use a server origin such as ") + DEFAULT_SERVER_URL + ", without a path, query or credentials.";
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_ascii_digit(c)) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ipv4(std::string_view text) {
    const auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    for (const auto& part : parts)
        if (!all_digits(part) || part.size() > 3 || std::atoi(part.c_str()) > 255) return false;
    return true;
}

// Hex groups separated by ":"; the last may be a dotted IPv4 address (two groups). Counts into `groups`.
bool ipv6_groups(std::string_view text, bool ends_address, size_t& groups) {
    if (text.empty()) return true;
    const auto parts = split(text, ':');
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (ends_address && i + 1 == parts.size() && part.find('.') != std::string::npos) {
            if (!is_ipv4(part)) return false;
            groups += 2;
            continue;
        }
        if (part.empty() || part.size() > 4) return false;
        for (char c : part)
            if (!is_hex_digit(c)) return false;
        ++groups;
    }
    return true;
}

bool is_ipv6(std::string_view text) {
    size_t groups = 0;
    const size_t gap = text.find("::");
    if (gap == std::string_view::npos) return ipv6_groups(text, true, groups) && groups == 8;
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    return ipv6_groups(text.substr(0, gap), false, groups) && ipv6_groups(text.substr(gap + 2), true, groups) &&
           groups <= 7;
}

// A non-ASCII network location must not turn into URL punctuation under compatibility normalisation
// (a full-width "/" would otherwise move the host once a resolver normalises it).
bool netloc_survives_nfkc(std::string_view netloc) {
    std::string plain;
    bool ascii = true;
    for (char c : netloc) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        if (c != '@' && c != ':' && c != '#' && c != '?') plain += c;
    }
    if (ascii) return true;
    utf8proc_uint8_t* normalised = utf8proc_NFKC(reinterpret_cast<const utf8proc_uint8_t*>(plain.c_str()));
    if (!normalised) return false;  // not valid UTF-8
    const std::string folded(reinterpret_cast<const char*>(normalised));
    std::free(normalised);
    return folded == plain || folded.find_first_of("/?#@:") == std::string::npos;
}

struct UrlParts {
    std::string scheme;  // lower case; empty when the text has none
    std::string netloc;
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
    bool has_userinfo = false;
    std::string host;
    std::optional<std::string> port;  // the text after ":", when there is one
};

// scheme "://" netloc path "?" query "#" fragment, with netloc = userinfo "@" host ":" port and an IPv6 host
// in brackets. Nullopt when the text cannot be read as a URL.
std::optional<UrlParts> split_url(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    UrlParts parts;
    std::string_view rest = text;
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(text[0])) {
        bool scheme_chars = true;
        for (char c : text.substr(0, colon))
            if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') scheme_chars = false;
        if (scheme_chars) {
            parts.scheme = ascii_lower(text.substr(0, colon));
            rest = text.substr(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        const size_t end = rest.find_first_of("/?#", 2);
        parts.netloc = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
        parts.has_query = true;
        rest = rest.substr(0, mark);
    }
    parts.path = std::string(rest);

    const std::string_view netloc = parts.netloc;
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    if (!netloc_survives_nfkc(netloc)) return std::nullopt;
    const size_t at = netloc.rfind('@');
    parts.has_userinfo = at != std::string_view::npos;
    const std::string_view hostport = parts.has_userinfo ? netloc.substr(at + 1) : netloc;
    if (!hostport.empty() && hostport[0] == '[') {
        const size_t end = hostport.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        parts.host = std::string(hostport.substr(1, end - 1));
        if (!is_ipv6(parts.host)) return std::nullopt;
        const std::string_view after = hostport.substr(end + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            parts.port = std::string(after.substr(1));
        }
    } else {
        if (hostport.find_first_of("[]") != std::string_view::npos) return std::nullopt;
        const size_t port_colon = hostport.find(':');
        parts.host = std::string(hostport.substr(0, port_colon));
        if (port_colon != std::string_view::npos) parts.port = std::string(hostport.substr(port_colon + 1));
    }
    // Blanks and backslashes never belong in a host; some clients read a backslash as the start of a path.
    if (parts.host.find_first_of(" \\") != std::string::npos) return std::nullopt;
    return parts;
}

bool port_in_range(const std::string& port) {
    // An empty port ("host:") is no port number either.
    if (!all_digits(port)) return false;
    const size_t first = port.find_first_not_of('0');
    if (first == std::string::npos) return true;
    if (port.size() - first > 5) return false;
    return std::atoi(port.c_str() + first) <= 65535;
}

bool fits_default_type(const std::string& key, const ordered_json& value) {
    if (key == "server_url" || key == "device_name") return value.is_string();
    if (key == "account_id" || key == "device_id") return value.is_string() || value.is_null();
    if (key == "jobs" || key == "history") return value.is_array();
    if (key == "run_at_startup") return value.is_boolean();
    return true;
}

// A set record the stores can name: an object with a non-empty text id.
bool usable_set_record(const ordered_json& set) {
    if (!set.is_object()) return false;
    const auto id = set.find("id");
    return id != set.end() && id->is_string() && !id->get_ref<const std::string&>().empty();
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::string> read_secret(const std::string& service, const std::string& user) {
    try {
        return platform::credential_get(service, user);
    } catch (const std::exception&) {
        // A locked or missing store reads as a missing secret; the caller then asks the user.
        return std::nullopt;
    }
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::filesystem::path app_dir() { return platform::app_data_dir(); }

std::filesystem::path config_path() { return app_dir() / "config.json"; }

std::string validate_server_url(std::string_view value) {
    const std::string text = strip_trailing_slashes(trim(value));
    const auto parts = split_url(text);
    if (!parts || (parts->port && !port_in_range(*parts->port))) throw ValueError(INVALID_URL);
    if (parts->host.empty() || parts->has_userinfo || !parts->path.empty() || parts->has_query || parts->has_fragment)
        throw ValueError(origin_message());
    if (parts->scheme != "https") {
        const std::string host = ascii_lower(parts->host);
        const bool local = host == "::1" || host == "127.0.0.1" || host == "localhost";
        if (parts->scheme != "http" || !local) throw ValueError(HTTPS_ONLY);
    }
    return text;
}

ClientConfig::ClientConfig() : _app_dir(app_dir()), _config_path(_app_dir / "config.json") {
    std::error_code error;
    std::filesystem::create_directories(_app_dir, error);
    if (error) throw OsError::from_errno(error.value(), _app_dir);
    _data = ordered_json::object();
    _data["server_url"] = DEFAULT_SERVER_URL;
    _data["account_id"] = nullptr;
    _data["device_id"] = nullptr;
    _data["device_name"] = platform::computer_name();
    _data["jobs"] = ordered_json::array();
    _data["history"] = ordered_json::array();
    _data["run_at_startup"] = true;
    load();
}

void ClientConfig::load() {
    std::lock_guard guard(_lock);
    std::error_code error;
    if (!std::filesystem::is_regular_file(_config_path, error)) return;
    std::string text;
    std::optional<ordered_json> parsed;
    try {
        text = read_text_file(_config_path);
        parsed = parse_json(text);
    } catch (const OsError&) {
    }
    if (!parsed || !parsed->is_object()) {
        // An unreadable file counts as none, so the client starts as on a new PC; but it may hold every set, so
        // it goes aside before anything can save over it.
        _damaged_pending = true;
        _keep_damaged_aside(false);
        return;
    }
    // A known key of the wrong type (jobs that are not a list, say) would break every reader: it keeps its
    // default. A set record without a text id is carried along untouched, but no reader can name it. Either
    // way the client cannot take the file as it is, so it goes aside as a damaged one does, and no later save
    // can lose what it holds. Unknown keys are carried along untouched.
    std::vector<std::string> refused;
    for (const auto& [key, value] : parsed->items()) {
        if (!fits_default_type(key, value)) {
            refused.push_back(key);
            continue;
        }
        if (key == "jobs" && !std::all_of(value.begin(), value.end(), usable_set_record)) refused.push_back(key);
        _data[key] = value;
    }
    if (!refused.empty()) {
        _damaged_pending = true;
        _damaged_refused = join(refused, ", ");
        _keep_damaged_aside(false, _damaged_refused);
    }
}

void ClientConfig::_keep_damaged_aside(bool saving, const std::string& refused) {
    const std::filesystem::path aside = _config_path.string() + ".damaged-" + stamp(utc_now());
    const std::string problem = refused.empty() ? "config.json could not be read"
                                                : "config.json holds values the client cannot use (" + refused + ")";
    std::error_code error;
    std::filesystem::rename(_config_path, aside, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        const std::string message =
            problem + ", and keeping it aside as " + utf8_text(aside.filename()) + " failed: " + error.message() + ".";
        if (saving) throw OsError(error.value(), message + " The settings were not saved over it.");
        log::error("config", message + " The client starts without its settings.");
        return;
    }
    _damaged_pending = false;
    if (error) return;  // gone meanwhile: nothing left to lose
    _damaged_copy = aside;
    log::warning("config", problem + "; it was kept as " + utf8_text(aside) +
                               (refused.empty() ? " and the client starts without its settings."
                                                : " and the client starts without them."));
}

void ClientConfig::save() {
    std::lock_guard guard(_lock);
    _save_locked();
}

std::optional<std::filesystem::path> ClientConfig::damaged_copy() const {
    std::lock_guard guard(_lock);
    return _damaged_copy;
}

void ClientConfig::_save_locked() {
    if (_damaged_pending) _keep_damaged_aside(true, _damaged_refused);
    std::error_code error;
    std::filesystem::create_directories(_app_dir, error);
    if (error) throw OsError::from_errno(error.value(), _app_dir);
    const std::string text = dump_indented(_data);

    std::filesystem::path temp;
    std::unique_ptr<std::FILE, FileCloser> out(create_unique_file(_app_dir, "config-", ".tmp", temp));
    TempPathGuard remove_temp(temp);
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size())
        throw OsError::from_errno(errno ? errno : EIO, temp);
    platform::sync_file(out.get());
    if (std::fclose(out.release()) != 0) throw OsError::from_errno(errno, temp);
    std::filesystem::rename(temp, _config_path, error);
    if (error) throw OsError::from_errno(error.value(), temp, _config_path);
    remove_temp.release();
}

std::string ClientConfig::server_url() const {
    std::lock_guard guard(_lock);
    const auto it = _data.find("server_url");
    if (it == _data.end() || !it->is_string()) return DEFAULT_SERVER_URL;
    return strip_trailing_slashes(it->get<std::string>());
}

ordered_json ClientConfig::setting(std::string_view key) const {
    std::lock_guard guard(_lock);
    const auto found = _data.find(key);
    return found == _data.end() ? ordered_json() : *found;
}

std::string ClientConfig::setting_text(std::string_view key) const {
    std::lock_guard guard(_lock);
    return text_member(_data, key);
}

void ClientConfig::put(const std::string& key, ordered_json value) {
    std::lock_guard guard(_lock);
    _data[key] = std::move(value);
}

void ClientConfig::edit(const std::function<void(ordered_json& document)>& change) {
    std::lock_guard guard(_lock);
    change(_data);
}

ordered_json ClientConfig::document() const {
    std::lock_guard guard(_lock);
    return _data;
}

std::optional<std::string> ClientConfig::token() const {
    std::lock_guard guard(_token_mutex);
    if (_token_copy && _token_service == keyring_service) return *_token_copy;
    try {
        _token_copy = platform::credential_get(keyring_service, "access_token");
        _token_service = keyring_service;
        return *_token_copy;
    } catch (const std::exception&) {
        // An unreachable store is asked again next time, so a store that comes up later is seen.
        return std::nullopt;
    }
}

void ClientConfig::set_token(const std::string& token) {
    std::lock_guard guard(_token_mutex);
    // The copy changes only with the store, so a failed write leaves both as they were.
    platform::credential_set(keyring_service, "access_token", token);
    _token_copy = token;
    _token_service = keyring_service;
}

void ClientConfig::clear_token() {
    std::lock_guard guard(_token_mutex);
    // Signed out in this process whatever the store says, so no request sends the old token again.
    _token_copy = std::optional<std::string>();
    _token_service = keyring_service;
    try {
        platform::credential_delete(keyring_service, "access_token");
    } catch (const std::exception&) {
        // Sign-out and a server change go on even when the store cannot be reached.
    }
}

std::optional<std::string> ClientConfig::encryption_password(const std::string& set_id) const {
    return read_secret(keyring_service, "encryption:" + set_id);
}

void ClientConfig::set_encryption_password(const std::string& set_id, const std::string& password) {
    platform::credential_set(keyring_service, "encryption:" + set_id, password);
}

std::optional<std::string> ClientConfig::firebird_password(const std::string& set_id) const {
    return read_secret(keyring_service, "firebird:" + set_id);
}

void ClientConfig::set_firebird_password(const std::string& set_id, const std::string& password) {
    platform::credential_set(keyring_service, "firebird:" + set_id, password);
}

void ClientConfig::configure_autostart(bool enabled) {
    // Removing the entry needs no executable, so a disable never fails on finding it.
    const std::filesystem::path executable = enabled ? platform::executable_path() : std::filesystem::path();
    platform::set_autostart(AUTOSTART_NAME, executable, {"--background"}, enabled);
    std::lock_guard guard(_lock);
    _data["run_at_startup"] = enabled;
    _save_locked();
}

}  // namespace halvane
