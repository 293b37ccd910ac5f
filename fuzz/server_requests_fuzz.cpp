// The reference server's request handling on arbitrary input, without a network: the first byte picks what
// the rest is, then it goes through the same functions the routes call, on a real service in a temporary
// data folder. JSON bodies (devices, sets, sessions, plans, commits), query strings and their typed
// parameters, path ids, and catalogue parts committed as a whole catalogue. A refusal is an HttpError or a
// ValueError; anything else, a crash or a sanitizer report, is a finding.
#include <httplib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/accounts.h"
#include "server/catalog.h"
#include "server/http_errors.h"
#include "server/routes_common.h"
#include "server/service.h"
#include "server/uploads.h"
#include "util/errors.h"
#include "util/hashing.h"

namespace {

using halvane::ordered_json;
namespace server = halvane::server;

struct World {
    World() {
        char pattern[] = "/tmp/halvane-server-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) std::abort();
        folder = made;
        server::ServerSettings settings;
        settings.data_dir = folder / "data";
        settings.check_free_space = false;
        service = std::make_unique<server::Service>(settings);
        user_id = server::add_user(*service, "fuzz@example.com", "fuzz", 1 << 30, 3650)["id"].get<std::string>();
        const ordered_json set =
            server::create_backup_set(*service, user_id, {{"name", "Fuzz"}, {"encryption_mode", "none"}});
        set_id = set["id"].get<std::string>();
    }
    ~World() {
        service.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string new_session() {
        return server::open_session(*service, user_id, {{"backup_set_id", set_id}})["id"].get<std::string>();
    }

    std::filesystem::path folder;
    std::unique_ptr<server::Service> service;
    std::string user_id;
    std::string set_id;
};

World& world() {
    static World instance;
    return instance;
}

void run(std::uint8_t selector, const std::string& text) {
    World& w = world();
    server::Service& service = *w.service;
    switch (selector % 9) {
        case 0:
            server::create_device(service, w.user_id, server::json_object_body(text));
            break;
        case 1:
            server::create_backup_set(service, w.user_id, server::json_object_body(text));
            break;
        case 2:
            server::update_backup_set(service, w.user_id, w.set_id, server::json_object_body(text));
            break;
        case 3:
            server::open_session(service, w.user_id, server::json_object_body(text));
            break;
        case 4:
            server::plan_chunks(service, w.user_id, w.new_session(), server::json_object_body(text));
            break;
        case 5: {
            // A query string, read the way the routes read theirs.
            httplib::Request request;
            httplib::detail::parse_query_text(text, request.params);
            server::query_integer(request, "limit", 100, 1, 1000);
            server::query_integer(request, "offset", 0, 0, INT32_MAX);
            server::query_boolean(request, "restorable", false);
            server::list_files(service, w.user_id, 10, 0, server::query_text(request, "q").value_or(""),
                               server::query_text(request, "prefix").value_or(""),
                               server::query_text(request, "session_id"));
            break;
        }
        case 6: {
            // The text as a whole catalogue, in parts of up to 64 KiB, then committed.
            const std::string session = w.new_session();
            size_t parts = 0;
            for (size_t at = 0; at < text.size() || parts == 0; at += 65536, ++parts) {
                const std::string part = text.substr(at, 65536);
                server::put_catalogue_part(service, w.user_id, session, std::to_string(parts), part,
                                           halvane::sha256_hex(part));
            }
            server::commit_session(
                service, w.user_id, session,
                {{"part_count", parts}, {"size_bytes", text.size()}, {"sha256", halvane::sha256_hex(text)}});
            break;
        }
        case 7:
            server::commit_session(service, w.user_id, w.new_session(), server::json_object_body(text));
            break;
        default: {
            // Path parts: ids, part numbers and folder prefixes as they come in a request path.
            server::require_uuid(text, "id");
            server::browse_directory(service, w.user_id, text, "", 0, 10);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        run(data[0], text);
    } catch (const server::HttpError&) {
    } catch (const halvane::ValueError&) {
    }
    return 0;
}
