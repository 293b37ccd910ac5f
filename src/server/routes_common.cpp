// The route wrapper and request accessors.
#include "server/routes_common.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "server/accounts.h"
#include "server/http_errors.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane::server {

// Turns handlers that return JSON or throw into cpp-httplib handlers. For each request json_route
// builds a RequestContext, resolves the token to a user where needed, runs the handler and passes
// its result to send_json; its catch clauses choose the status of a failure and answer through
// send_error. Most accessors below report bad input by throwing, so they belong inside a handler
// wrapped by json_route. send_json replaces invalid UTF-8 while dumping, because the library's
// default would throw on a string with stray bytes.
void send_json(httplib::Response& response, int status, const ordered_json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace), "application/json");
}

namespace {

// Shown by the client as the service's message; nothing of the request was stored.
const char* STORAGE_FULL_DETAIL =
    "The backup service has run out of storage space, so nothing of this request was stored. Ask the "
    "administrator of the server to free space, then run the backup again.";

// The scheme and its space take 7 characters and are compared without regard to case: "BEARER abc"
// yields "abc". A missing header reads as an empty string and so gives nullopt.
std::optional<std::string> bearer_token(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    if (header.size() <= 7 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
    return trim(header.substr(7));
}

// The detail is JSON, so it can be a plain sentence or a structured value. HTTP requires a 401
// answer to name its scheme in WWW-Authenticate.
void send_error(httplib::Response& response, int status, const ordered_json& detail) {
    ordered_json body = ordered_json::object();
    body["detail"] = detail;
    if (status == 401) response.set_header("WWW-Authenticate", "Bearer");
    send_json(response, status, body);
}

}  // namespace

httplib::Server::Handler json_route(Service& service, bool authenticated, JsonHandler handler) {
    // The service is captured by reference and must outlive the registered routes. One closure
    // serves requests on several threads at once, so per-request data lives in the context and not
    // in captures.
    return [&service, authenticated, handler = std::move(handler)](const httplib::Request& request,
                                                                   httplib::Response& response) {
        try {
            RequestContext context{service, request, response, {}, {}, 200, false};
            if (authenticated) {
                const auto token = bearer_token(request);
                // The lookup runs only when there is a token; a missing and an unknown token end
                // in the same 401.
                const auto user_id = token ? user_for_token(service, *token) : std::nullopt;
                if (!user_id) throw HttpError(401, "Not authenticated. Sign in again.");
                context.user_id = *user_id;
                context.token = *token;
            }
            ordered_json body = handler(context);
            // The status is read after the handler ran, which lets the handler change it.
            if (!context.raw) send_json(response, context.status, body);
        } catch (const HttpError& error) {
            send_error(response, error.status, error.detail);
        } catch (const ValueError& error) {
            send_error(response, 422, error.what());
        } catch (const TooManyAttempts& error) {
            response.set_header("Retry-After", std::to_string(error.retry_after));
            send_error(response, 429, error.what());
        } catch (const StorageFull&) {
            send_error(response, 507, STORAGE_FULL_DETAIL);
        } catch (const OsError& error) {
            // A full disk and an exhausted quota are the same to the client, and neither is logged
            // as a server fault.
            if (error.errno_value == ENOSPC || error.errno_value == EDQUOT) {
                send_error(response, 507, STORAGE_FULL_DETAIL);
                return;
            }
            // The cause goes to the log only; the client gets a general message without paths or
            // system error texts.
            log::error("server", std::string(request.method) + " " + request.path + " failed: " + error.what());
            send_error(response, 500, "Internal server error.");
        } catch (const std::filesystem::filesystem_error& error) {
            // filesystem_error derives from std::exception, so this clause has to stand before the
            // general one, or a full disk would be answered with 500.
            if (error.code() == std::errc::no_space_on_device) {
                send_error(response, 507, STORAGE_FULL_DETAIL);
                return;
            }
            log::error("server", std::string(request.method) + " " + request.path + " failed: " + error.what());
            send_error(response, 500, "Internal server error.");
        } catch (const std::exception& error) {
            log::error("server", std::string(request.method) + " " + request.path + " failed: " + error.what());
            send_error(response, 500, "Internal server error.");
        }
    };
}

std::string path_part(const httplib::Request& request, size_t index) {
    // Index 0 is the whole matched path and 1 the first group; an index past the last group gives
    // an empty string.
    if (index >= request.matches.size()) return {};
    return request.matches[index].str();
}

std::string path_id(const httplib::Request& request, size_t index, const char* name) {
    const std::string id = path_part(request, index);
    require_uuid(id, name);
    return id;
}

std::int64_t query_integer(const httplib::Request& request, const char* name, std::int64_t fallback,
                           std::int64_t minimum, std::int64_t maximum) {
    if (!request.has_param(name)) return fallback;
    const auto value = parse_whole_number(request.get_param_value(name));
    // Testing for a missing value first keeps the comparisons from reading an empty optional.
    // Out-of-range numbers are refused, not clamped, and the fallback is returned above without
    // this check. The return below relies on throw_invalid not coming back.
    if (!value || *value < minimum || *value > maximum)
        throw_invalid(ordered_json::array({"query", name}),
                      "Must be a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
    return *value;
}

// Accepts true, 1, false and 0 in any letter case. A parameter that is present but empty is an
// error and does not count as the fallback.
bool query_boolean(const httplib::Request& request, const char* name, bool fallback) {
    if (!request.has_param(name)) return fallback;
    const std::string value = lower(request.get_param_value(name));
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    throw_invalid(ordered_json::array({"query", name}), "Must be true or false");
}

// Keeps "?q=" (an empty string) apart from no q at all (nullopt).
std::optional<std::string> query_text(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) return std::nullopt;
    return request.get_param_value(name);
}

ordered_json request_json(const httplib::Request& request) {
    // The server-wide body limit also has to admit chunks and catalogue parts, so JSON bodies get
    // their own check here, before parsing.
    if (request.body.size() > MAX_JSON_BODY_BYTES) throw HttpError(413, "The request body is too large.");
    if (trim(request.body).empty()) return ordered_json::object();
    return json_object_body(request.body);
}

}  // namespace halvane::server
