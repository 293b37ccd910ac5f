// What every route shares: the sign-in check, the translation of failures into JSON answers, and typed
// access to path parts, query parameters and JSON bodies. Only the route modules include cpp-httplib.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/service.h"
#include "util/json_io.h"

namespace halvane::server {

struct RequestContext {
    Service& service;
    const httplib::Request& request;
    httplib::Response& response;
    std::string user_id;  // empty on public routes
    std::string token;
    int status = 200;
    bool raw = false;  // the handler wrote the response itself
};

using JsonHandler = std::function<ordered_json(RequestContext&)>;

// Wraps a handler: checks the bearer token (401 otherwise) unless the route is public, then sends the
// handler's JSON with the context's status; every failure becomes a JSON error answer.
httplib::Server::Handler json_route(Service& service, bool authenticated, JsonHandler handler);

void send_json(httplib::Response& response, int status, const ordered_json& body);

// The n-th group of the route pattern.
std::string path_part(const httplib::Request& request, size_t index);
// A path id that must be a canonical UUID (422 otherwise).
std::string path_id(const httplib::Request& request, size_t index, const char* name);

std::int64_t query_integer(const httplib::Request& request, const char* name, std::int64_t fallback,
                           std::int64_t minimum, std::int64_t maximum);
bool query_boolean(const httplib::Request& request, const char* name, bool fallback);
std::optional<std::string> query_text(const httplib::Request& request, const char* name);

// The request body as one JSON object, within the JSON size limit; an empty body counts as {}.
ordered_json request_json(const httplib::Request& request);

void register_account_routes(httplib::Server& server, Service& service);
void register_upload_routes(httplib::Server& server, Service& service);
void register_catalog_routes(httplib::Server& server, Service& service);

}  // namespace halvane::server
