// The request routine and the account-level calls of HalvaneAPI.
#include "core/service/api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "core/shell/version.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane {

namespace {

// Answers worth another try after a wait. A plain 500 is not among them and is reported at once.
bool busy_status(long status) {
    return status == 423 || status == 429 || status == 502 || status == 503 || status == 504;
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A JSON value as Python's str() would show it inside a message.
std::string plain_text(const ordered_json& value) {
    // Texts come out without quotes, other values as JSON, so a list index 0 in a location reads
    // "0". Bytes that are not valid UTF-8 are replaced in the dump, because throwing here would
    // hide the error being reported.
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Field validation errors: "field.path: message; other: message".
std::string validation_text(const ordered_json& list) {
    std::vector<std::string> items;
    for (const auto& entry : list) {
        // Counts finished items, so skipped entries do not use up the limit of four.
        if (items.size() == 4) break;
        if (!entry.is_object()) continue;
        std::vector<std::string> location;
        // Starts at 1 to leave out the first element, which names the part of the request. A "loc"
        // of ["body", "name"] with the message "too long" gives "name: too long".
        if (auto loc = entry.find("loc"); loc != entry.end() && loc->is_array())
            for (std::size_t i = 1; i < loc->size(); ++i) location.push_back(plain_text((*loc)[i]));
        std::string message = "Invalid value";
        if (auto msg = entry.find("msg"); msg != entry.end()) message = plain_text(*msg);
        items.push_back(join(location, ".") + ": " + message);
    }
    return join(items, "; ");
}

// "Halvane sent an answer that …"; the server's answer is at fault, not the network.
std::string answer_refused(const std::string& what, const std::string& method, const std::string& path) {
    return "Halvane sent an answer that " + what + " (" + method + " " + path +
           "). Please retry or contact your administrator.";
}

// The path must not have a query of its own, since the first pair is always joined with "?". Limit
// 50 and offset 0 give "?limit=50&offset=0"; without pairs the path is returned unchanged.
std::string with_query(const std::string& path, const std::vector<std::pair<std::string, std::string>>& params) {
    std::string url = path;
    char separator = '?';
    for (const auto& [key, value] : params) {
        url += separator;
        url += url_escape(key) + "=" + url_escape(value);
        separator = '&';
    }
    return url;
}

}  // namespace

std::string user_agent() { return std::string("Halvane-Windows/") + CLIENT_VERSION; }

double retry_delay(const std::optional<std::string>& retry_after, int attempt) {
    // Without a usable header the wait grows with the attempt: one second after the first, two
    // after the second.
    double delay = attempt;
    if (retry_after) {
        const std::string text = trim(*retry_after);
        double seconds = 0;
        const char* end = text.data() + text.size();
        auto [stop, error] = std::from_chars(text.data(), end, seconds);
        // The whole text must be a number, so the date form of Retry-After falls back to the
        // attempt. from_chars also accepts "nan", which clamp would pass through, hence the
        // separate test.
        if (!text.empty() && error == std::errc() && stop == end && !std::isnan(seconds)) delay = seconds;
    }
    // A header of "120" waits 10 seconds and one of "0" waits 1, so the server can neither stall a
    // run for minutes nor cause a tight loop.
    return std::clamp(delay, 1.0, 10.0);
}

// Turns a failed answer into one text for the user. The server's own "detail" is tried first, then
// certain statuses replace it, and whatever ends up empty becomes the general failure message. A
// body that cannot be parsed or is not an object simply counts as having no detail.
std::string error_detail(long status, std::string_view body) {
    std::string detail;
    bool is_text = true;
    std::optional<ordered_json> parsed;
    // The depth is checked on the raw text, before the parser builds anything from it.
    if (json_depth_within(body, ANSWER_DEPTH_LIMIT)) parsed = parse_json(body);
    if (parsed && parsed->is_object()) {
        auto found = parsed->find("detail");
        if (found == parsed->end()) {
            detail.clear();
        } else if (found->is_array()) {
            detail = validation_text(*found);
        } else if (found->is_string()) {
            detail = found->get<std::string>();
        } else {
            is_text = false;
        }
    }
    // A proxy's error page is never shown.
    const std::string folded = lower_ascii(detail);
    if (!is_text || folded.find("<html") != std::string::npos || folded.find("<!doctype") != std::string::npos)
        detail.clear();
    // These statuses override the server's words. For 413 the detail still picks the message: one
    // that mentions "quota" in any case means full storage, anything else an oversized request.
    // This must follow the HTML check, so that a proxy page cannot decide it.
    if (status == 413)
        detail = lower(detail).find("quota") != std::string::npos ? QUOTA_FULL_MESSAGE : REQUEST_TOO_LARGE_MESSAGE;
    else if (status >= 500)
        detail = SERVER_UNAVAILABLE_MESSAGE;
    else if (status == 401)
        detail = SIGN_IN_EXPIRED_MESSAGE;
    // Cut by code points, not bytes, so a multi-byte character is not split at the end.
    detail = cut_code_points(detail, DETAIL_LIMIT);
    if (detail.empty()) detail = REQUEST_FAILED_MESSAGE;
    return detail;
}

// _request passes the path without its query here, so parameter values do not show up in the
// reference line.
std::string error_message(long status, std::string_view method, std::string_view path, std::string_view body) {
    return error_detail(status, body) + "\n\nReference: HTTP " + std::to_string(status) + " · " +
           upper_ascii(std::string(method)) + " " + std::string(path);
}

HalvaneAPI::HalvaneAPI(ClientConfig& config) : HalvaneAPI(config, std::make_shared<HttpSession>(user_agent())) {}

HalvaneAPI::HalvaneAPI(ClientConfig& config, std::shared_ptr<HttpSession> http)
    : HalvaneAPI(config, std::move(http), nullptr) {}

// The other constructors end up here. A null `control` means that checkpoints are skipped and
// waits are plain sleeps.
HalvaneAPI::HalvaneAPI(ClientConfig& config, std::shared_ptr<HttpSession> http, OperationControl* control)
    : config(config), control(control), http(std::move(http)) {}

// The threads are moved out under the lock but joined after it is released; a lease thread that
// needs the mutex to finish could otherwise never be joined. Joining is required, as destroying a
// joinable std::thread ends the process.
HalvaneAPI::~HalvaneAPI() {
    stop_lease();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(_lease_mutex);
        threads.swap(_lease_threads);
    }
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

// The copy shares the config and the HTTP session with this object but has its own lease threads.
// It keeps only a pointer to `control`, which must therefore outlive it.
std::shared_ptr<HalvaneAPI> HalvaneAPI::with_control(OperationControl& control) const {
    std::shared_ptr<HalvaneAPI> copy(new HalvaneAPI(config, http, &control));
    copy->sleep_override = sleep_override;
    copy->lease_interval_override = lease_interval_override;
    return copy;
}

void HalvaneAPI::_wait(double seconds, bool honour_control) const {
    // The override replaces both kinds of waiting, so a cancel does not cut it short.
    if (sleep_override) {
        sleep_override(seconds);
        return;
    }
    const auto duration = std::chrono::milliseconds(std::llround(seconds * 1000));
    // A cancel ends the wait at once; the checkpoint before the next attempt then raises.
    if (control && honour_control)
        control->wait_cancelled(duration);
    else
        std::this_thread::sleep_for(duration);
}

// Sends one call with its retries and returns only answers below 400; everything else leaves as an
// exception. GET and PUT get up to three attempts and other methods one, unless the caller sets
// retry_safe. A cancel through `control` is noticed before each attempt and during waits, while
// `options.abort` is also handed to the session.
HttpResponse HalvaneAPI::_request(const std::string& method_text, const std::string& path,
                                  const RequestOptions& options) {
    const std::string method = upper_ascii(method_text);
    const bool honour_control = control && !options.ignore_control;

    HttpRequest request;
    request.method = method;
    request.url = config.server_url() + with_query(path, options.params);
    request.connect_timeout_seconds = CONNECT_TIMEOUT_SECONDS;
    request.read_timeout_seconds = options.timeout;
    request.abort = options.abort;
    request.max_body_bytes = options.answer_limit;

    // This copy is what the request carries. It is compared again after a 401, because another
    // thread may have signed in meanwhile.
    const std::optional<std::string> token = config.token();
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    std::string json_body;
    if (options.json) {
        // In strict mode, text that is not valid UTF-8 throws here, before anything is sent.
        json_body = options.json->dump(-1, ' ', false, ordered_json::error_handler_t::strict);
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json_body;
    } else if (options.body) {
        request.body = options.body;
    }
    for (const auto& header : options.headers) request.headers.push_back(header);

    const bool retry_safe = options.retry_safe.value_or(method == "GET" || method == "PUT");
    const int attempts = retry_safe ? 3 : 1;
    // A request sent once only goes on a new connection: a reused one that the server closed meanwhile would
    // lose it, and it must not be sent again.
    request.fresh_connection = !retry_safe;

    std::optional<HttpResponse> answer;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (honour_control) control->checkpoint();
        // Leaves the loop without an answer, so an aborted request ends in the connection error
        // below.
        if (options.abort && options.abort()) break;
        try {
            answer = http->perform(request);
        } catch (const HttpAnswerTooLarge& error) {
            log::warning("api", method + " " + path + " refused: " + error.what());
            // Not retried: the service did answer, and asking again would most likely bring the
            // same oversized answer.
            throw ApiError(answer_refused("is larger than it can be", method, path));
        } catch (const HttpTransportError& error) {
            log::warning("api", method + " " + path + " failed: " + error.what());
            // Waits one second after the first failure and two after the second. The last failure
            // leaves the loop with no answer.
            if (attempt < attempts && !(options.abort && options.abort())) {
                _wait(attempt, honour_control);
                continue;
            }
            break;
        }
        // On the last attempt a busy answer is kept, so the user sees its status instead of a
        // connection error.
        if (busy_status(answer->status) && attempt < attempts) {
            const double delay = retry_delay(answer->header("Retry-After"), attempt);
            // The delay has to be read before this. Dropping the answer matters too: if the next
            // attempt fails in transport or is aborted, the old busy answer would otherwise be
            // taken for the result.
            answer.reset();
            _wait(delay, honour_control);
            continue;
        }
        break;
    }
    if (!answer) throw ApiError(CONNECTION_FAILED_MESSAGE, std::nullopt, true);

    const long status = answer->status;
    // A 401 to a request that carried no token says nothing about a stored one, so the config is
    // left alone.
    if (status == 401 && token) {
        // Only the token that was refused is cleared; one stored meanwhile by a new sign-in stays.
        if (config.token() == token) config.clear_token();
    }
    if (status < 400) return std::move(*answer);
    throw ApiError(error_message(status, method, path, answer->body), static_cast<int>(status), status >= 500);
}

ordered_json HalvaneAPI::_request_json(const std::string& method, const std::string& path,
                                       const RequestOptions& options) {
    HttpResponse answer = _request(method, path, options);
    // Deep nesting costs memory out of all proportion to its bytes; no answer of the service nests so deep.
    auto parsed = json_depth_within(answer.body, ANSWER_DEPTH_LIMIT) ? parse_json(answer.body) : std::nullopt;
    // By now the service has accepted the request, so a POST may have taken effect although its
    // answer is unreadable. This is a plain runtime_error, which a handler for ApiError alone does
    // not catch.
    if (!parsed) throw std::runtime_error(answer_refused("could not be read", upper_ascii(method), path));
    return std::move(*parsed);
}

ordered_json HalvaneAPI::login(const std::string& email, const std::string& password) {
    RequestOptions options;
    options.json =
        ordered_json{{"email", email}, {"password", password}, {"device_name", config.setting_text("device_name")}};
    ordered_json answer = _request_json("POST", "/api/v1/auth/login", options);
    const auto token = answer.find("access_token");
    // An answer that is not an object also ends here, since find() gives end() for it. That makes
    // the value() call below valid, as it would throw on anything but an object. No token is
    // stored unless it is a non-empty text.
    if (token == answer.end() || !token->is_string() || token->get<std::string>().empty())
        throw ApiError("The server did not return a sign-in token. Please retry or contact your administrator.");
    config.set_token(token->get<std::string>());
    return answer.value("user", ordered_json::object());
}

ordered_json HalvaneAPI::account() { return _request_json("GET", "/api/v1/account"); }

// Finds this computer in the account's device list or registers it. The first listed record that
// matches by id or by name, ignoring case, is taken, so a computer whose saved id was lost gets
// its old record back by name.
ordered_json HalvaneAPI::ensure_device() {
    const ordered_json devices = _request_json("GET", "/api/v1/devices");
    std::optional<std::string> stored_id;
    if (const ordered_json id = config.setting("device_id"); id.is_string()) stored_id = id.get<std::string>();
    const std::string name = config.setting_text("device_name");
    const std::string folded_name = lower(name);
    auto adopt = [&](const ordered_json& device) {
        // at() throws when the id is missing, so both callers check for it first. The device is
        // returned by value because the list it came from ends with this function.
        config.put("device_id", device.at("id"));
        config.save();
        return device;
    };
    if (devices.is_array()) {
        for (const auto& device : devices) {
            if (!device.is_object()) continue;
            const auto id = device.find("id");
            const auto device_name = device.find("name");
            const bool same_id = stored_id && id != device.end() && id->is_string() && *id == *stored_id;
            const bool same_name = device_name != device.end() && device_name->is_string() &&
                                   lower(device_name->get<std::string>()) == folded_name;
            // A match by name may lack an id; such a record cannot be adopted and the search goes
            // on.
            if ((same_id || same_name) && id != device.end()) return adopt(device);
        }
    }
    RequestOptions options;
    options.json = ordered_json{
        {"name", name}, {"platform", "Windows " + platform::os_release()}, {"agent_version", CLIENT_VERSION}};
    // A POST is sent once, so a lost answer does not register the device twice. The next call
    // finds the new record by its name.
    const ordered_json created = _request_json("POST", "/api/v1/devices", options);
    if (!created.is_object() || !created.contains("id"))
        throw ApiError("The server did not return a device id. Please retry or contact your administrator.");
    return adopt(created);
}

// Does nothing until a device id has been saved. The answer is ignored, but a failed request still
// throws to the caller.
void HalvaneAPI::heartbeat() {
    const std::string device_id = config.setting_text("device_id");
    if (device_id.empty()) return;
    RequestOptions options;
    options.timeout = 20;
    _request("POST", "/api/v1/devices/" + path_segment(device_id) + "/heartbeat", options);
}

ordered_json HalvaneAPI::backup_sets(bool include_deleted) {
    RequestOptions options;
    options.params = {{"include_deleted", include_deleted ? "true" : "false"}};
    return _request_json("GET", "/api/v1/backup-sets", options);
}

// Sent once only, as a repeat after a lost answer could leave two sets on the service.
ordered_json HalvaneAPI::create_backup_set(const ordered_json& body) {
    RequestOptions options;
    options.json = body;
    return _request_json("POST", "/api/v1/backup-sets", options);
}

ordered_json HalvaneAPI::update_backup_set(const std::string& id, const ordered_json& body) {
    RequestOptions options;
    options.json = body;
    // Removed from the copy in `options`, not from the caller's body, so an update cannot move a
    // set to another device.
    if (options.json->is_object()) options.json->erase("device_id");
    return _request_json("PATCH", "/api/v1/backup-sets/" + path_segment(id), options);
}

ordered_json HalvaneAPI::delete_backup_set(const std::string& id) {
    RequestOptions options;
    // Deleting twice ends in the same state as deleting once, so repeating is allowed here. If the
    // first try worked but its answer was lost, the caller sees the answer to the repeat.
    options.retry_safe = true;
    return _request_json("DELETE", "/api/v1/backup-sets/" + path_segment(id), options);
}

// The page bounds are passed on as given, without a check. As a GET, the call is repeated on
// transport failures and busy answers.
ordered_json HalvaneAPI::backup_history(long long limit, long long offset, bool restorable) {
    RequestOptions options;
    options.params = {{"limit", std::to_string(limit)},
                      {"offset", std::to_string(offset)},
                      {"restorable", restorable ? "true" : "false"}};
    return _request_json("GET", "/api/v1/backups/sessions", options);
}

}  // namespace halvane
