// Routes of browsing, search, manifests and chunk download.
#include "server/catalog.h"
#include "server/routes_common.h"

namespace halvane::server {

// Maps signed-in GET requests onto the functions that read stored backups, always passing the user
// id taken from the token and never one from the request. Paging values are checked by
// query_integer before the service is called. Three routes return JSON for json_route to send; the
// chunk route writes its binary answer itself.
void register_catalog_routes(httplib::Server& server, Service& service) {
    server.Get(R"(/api/v1/backups/sessions/([^/]+)/browse)", json_route(service, true, [](RequestContext& context) {
                   // A missing prefix becomes an empty string. A limit of 0 or 1001 is refused,
                   // not moved into the range.
                   return browse_directory(context.service, context.user_id, path_id(context.request, 1, "id"),
                                           query_text(context.request, "prefix").value_or(""),
                                           query_integer(context.request, "offset", 0, 0, INT32_MAX),
                                           query_integer(context.request, "limit", 100, 1, 1000));
               }));
    server.Get("/api/v1/files", json_route(service, true, [](RequestContext& context) {
                   // session_id stays optional, so list_files can tell a missing parameter from an
                   // empty one; for q and prefix the two look the same.
                   return list_files(
                       context.service, context.user_id, query_integer(context.request, "limit", 100, 1, 1000),
                       query_integer(context.request, "offset", 0, 0, INT32_MAX),
                       query_text(context.request, "q").value_or(""),
                       query_text(context.request, "prefix").value_or(""), query_text(context.request, "session_id"));
               }));
    server.Get(R"(/api/v1/files/([^/]+)/manifest)", json_route(service, true, [](RequestContext& context) {
                   return file_manifest(context.service, context.user_id, path_id(context.request, 1, "file_id"));
               }));
    server.Get(R"(/api/v1/files/([^/]+)/chunks/([^/]+))", json_route(service, true, [](RequestContext& context) {
                   ChunkBody chunk =
                       download_chunk(context.service, context.user_id, path_id(context.request, 1, "file_id"),
                                      path_part(context.request, 2));
                   context.response.set_header("X-Cipher-SHA256", chunk.sha256);
                   context.response.set_content(std::move(chunk.body), "application/octet-stream");
                   // Without this flag json_route would call send_json and replace the chunk with
                   // the text "null", the dump of the empty value returned below. The flag also
                   // means that context.status is not applied.
                   context.raw = true;
                   return ordered_json();
               }));
}

}  // namespace halvane::server
