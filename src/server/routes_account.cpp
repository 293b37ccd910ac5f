// Routes of sign-in, the account, devices and backup sets, and the two pages that explain how accounts are made.
#include "server/accounts.h"
#include "server/catalog.h"
#include "server/routes_common.h"

namespace halvane::server {
namespace {

// Each API route here is a thin adapter: a lambda that captures nothing takes typed values from
// the RequestContext and returns the JSON of a service function. json_route around it checks the
// token, sends the result and turns exceptions into error answers. Sign-in is registered as
// public; the other API routes need a token, so their handlers can rely on context.user_id being
// filled. The HTML page below bypasses json_route and is served without a token.
const char* ACCOUNT_PAGE = R"html(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Halvane accounts</title></head>
<body>
<h1>Halvane accounts</h1>
<p>This Halvane server does not sign up users or reset passwords on the web.</p>
<p>The administrator of this server creates each account on the server itself with the command
<code>halvane-server user add EMAIL --data DIR</code>, which asks for the password.
Ask your administrator for an account or a new password.</p>
</body>
</html>
)html";

}  // namespace

void register_account_routes(httplib::Server& server, Service& service) {
    // Both paths answer with the same page. They are registered without json_route because whoever
    // needs an account or a new password has no token to show.
    for (const char* page : {"/register", "/forgot-password"}) {
        server.Get(page, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(ACCOUNT_PAGE, "text/html; charset=utf-8");
        });
    }

    // Public, as the caller has no token yet; context.user_id and context.token are empty in this
    // handler.
    server.Post("/api/v1/auth/login", json_route(service, false, [](RequestContext& context) {
                    return login(context.service, request_json(context.request), context.request.remote_addr);
                }));
    // Passes on the token that json_route has just checked, not the user id.
    server.Post("/api/v1/auth/logout", json_route(service, true, [](RequestContext& context) {
                    logout(context.service, context.token);
                    return ordered_json::object({{"signed_out", true}});
                }));
    server.Get("/api/v1/account", json_route(service, true, [](RequestContext& context) {
                   return account_record(context.service, context.user_id);
               }));

    server.Get("/api/v1/devices", json_route(service, true, [](RequestContext& context) {
                   return list_devices(context.service, context.user_id);
               }));
    server.Post("/api/v1/devices", json_route(service, true, [](RequestContext& context) {
                    // json_route reads this status only after the handler has returned; if
                    // create_device throws, the status of the error is sent instead of 201.
                    context.status = 201;
                    return create_device(context.service, context.user_id, request_json(context.request));
                }));
    // Group 1 is one path segment, since [^/]+ cannot cross a slash. An id that is not a UUID ends
    // in 422 before device_heartbeat is called.
    server.Post(R"(/api/v1/devices/([^/]+)/heartbeat)", json_route(service, true, [](RequestContext& context) {
                    return device_heartbeat(context.service, context.user_id, path_id(context.request, 1, "device_id"));
                }));

    server.Get("/api/v1/backup-sets", json_route(service, true, [](RequestContext& context) {
                   return list_backup_sets(context.service, context.user_id,
                                           query_boolean(context.request, "include_deleted", false));
               }));
    server.Post("/api/v1/backup-sets", json_route(service, true, [](RequestContext& context) {
                    context.status = 201;
                    return create_backup_set(context.service, context.user_id, request_json(context.request));
                }));
    // C++ leaves the order of argument evaluation open, so a request with both a bad id and a bad
    // body may be answered with either error.
    server.Patch(R"(/api/v1/backup-sets/([^/]+))", json_route(service, true, [](RequestContext& context) {
                     return update_backup_set(context.service, context.user_id, path_id(context.request, 1, "id"),
                                              request_json(context.request));
                 }));
    server.Delete(R"(/api/v1/backup-sets/([^/]+))", json_route(service, true, [](RequestContext& context) {
                      return delete_backup_set(context.service, context.user_id, path_id(context.request, 1, "id"));
                  }));
    // Does not collide with the shorter DELETE pattern above: its group stops at a slash, so it
    // cannot match a path ending in /cloud-data.
    server.Delete(R"(/api/v1/backup-sets/([^/]+)/cloud-data)", json_route(service, true, [](RequestContext& context) {
                      return delete_set_data(context.service, context.user_id, path_id(context.request, 1, "id"));
                  }));
}

}  // namespace halvane::server
