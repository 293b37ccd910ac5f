// Routes of upload sessions and the run list.
#include "server/catalog.h"
#include "server/routes_common.h"
#include "server/uploads.h"

namespace halvane::server {

// Exposes the life of an upload session over HTTP: opening it, planning and storing chunks,
// storing manifest parts, and ending it by commit, fail, cancel or delete. Each handler passes the
// signed-in user's id and the request's values to one service function and returns its JSON
// through json_route. Chunks and manifest parts travel as raw bodies, while the other bodies are
// read by request_json and fall under its size limit. No order between the calls is checked here.
void register_upload_routes(httplib::Server& server, Service& service) {
    // Shared start of the routes below. Its group is number 1 in each of them, so a group in a
    // suffix is number 2.
    const std::string session = R"(/api/v1/backups/sessions/([^/]+))";

    server.Get("/api/v1/backups/sessions", json_route(service, true, [](RequestContext& context) {
                   // The list starts at the first entry with 100 per page; a limit above 500 is
                   // refused.
                   return list_sessions(context.service, context.user_id,
                                        query_integer(context.request, "limit", 100, 1, 500),
                                        query_integer(context.request, "offset", 0, 0, INT32_MAX),
                                        query_boolean(context.request, "restorable", false));
               }));
    server.Post("/api/v1/backups/sessions", json_route(service, true, [](RequestContext& context) {
                    // Takes effect only when open_session returns; an exception brings its own
                    // status.
                    context.status = 201;
                    return open_session(context.service, context.user_id, request_json(context.request));
                }));
    server.Get(session, json_route(service, true, [](RequestContext& context) {
                   return session_state(context.service, context.user_id, path_id(context.request, 1, "id"));
               }));
    // The same pattern as the GET above; the HTTP method alone decides between reading and
    // deleting.
    server.Delete(session, json_route(service, true, [](RequestContext& context) {
                      return delete_session(context.service, context.user_id, path_id(context.request, 1, "id"));
                  }));
    server.Post(session + "/heartbeat", json_route(service, true, [](RequestContext& context) {
                    return lease_heartbeat(context.service, context.user_id, path_id(context.request, 1, "id"));
                }));
    // An empty body reaches plan_chunks as an empty object, not as a parse error.
    server.Post(session + "/plan", json_route(service, true, [](RequestContext& context) {
                    return plan_chunks(context.service, context.user_id, path_id(context.request, 1, "id"),
                                       request_json(context.request));
                }));
    server.Put(session + "/chunks/([^/]+)", json_route(service, true, [](RequestContext& context) {
                   std::optional<std::string> encrypted;
                   // get_header_value returns an empty string for a missing header, so has_header
                   // is needed to tell "not sent" from "sent empty". For X-Cipher-SHA256 below no
                   // such difference is kept.
                   if (context.request.has_header("X-Vessa-Encrypted"))
                       encrypted = context.request.get_header_value("X-Vessa-Encrypted");
                   // The body goes on unparsed and past the JSON size limit, bounded by the
                   // payload limit set on the server. Group 2 is handed over as text, without the
                   // UUID check that group 1 gets.
                   return put_chunk(context.service, context.user_id, path_id(context.request, 1, "id"),
                                    path_part(context.request, 2), context.request.body,
                                    context.request.get_header_value("X-Cipher-SHA256"), encrypted);
               }));
    // Like the chunk route: raw body, group 2 as text, and an empty string when the checksum
    // header is missing.
    server.Put(session + "/manifest/([^/]+)", json_route(service, true, [](RequestContext& context) {
                   return put_catalogue_part(context.service, context.user_id, path_id(context.request, 1, "id"),
                                             path_part(context.request, 2), context.request.body,
                                             context.request.get_header_value("X-Manifest-SHA256"));
               }));
    server.Post(session + "/commit", json_route(service, true, [](RequestContext& context) {
                    return commit_session(context.service, context.user_id, path_id(context.request, 1, "id"),
                                          request_json(context.request));
                }));
    // Takes a JSON body, unlike cancel below, which reads nothing but the session id.
    server.Post(session + "/fail", json_route(service, true, [](RequestContext& context) {
                    return fail_session(context.service, context.user_id, path_id(context.request, 1, "id"),
                                        request_json(context.request));
                }));
    server.Post(session + "/cancel", json_route(service, true, [](RequestContext& context) {
                    return cancel_session(context.service, context.user_id, path_id(context.request, 1, "id"));
                }));
}

}  // namespace halvane::server
