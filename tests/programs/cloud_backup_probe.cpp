// Runs one cloud backup (and optionally a restore of the run) as a client process of its own, so that tests can
// kill a run midway, or run it where the system's certificate store trusts a test certificate.
//
//   cloud_backup_probe < REQUEST
//
// REQUEST is one JSON object: "appdata" (folder), "keyring_service" (optional), "origin", "email", "password",
// "job" (the set record; one without "id" is created on the service first), "encryption_password" (text or
// null), "restore_to" (folder or null); or, instead of "job", "restore_run" (a run's id) to restore that run
// into "restore_to" without a backup. Output, one line each, flushed: "status: TEXT" for every status line,
// then "result: JSON" and, after a restore, "restored: COUNT"; or
// "error: MESSAGE" with exit code 1.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "core/engine/backup_engine.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "util/json_io.h"

int main() {
    using namespace halvane;
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    try {
        ordered_json request = parse_json(text).value();
        if (request.contains("appdata")) ::setenv("APPDATA", request["appdata"].get<std::string>().c_str(), 1);
        ClientConfig config;
        if (request.contains("keyring_service")) config.keyring_service = request["keyring_service"].get<std::string>();
        config.put("server_url", request["origin"]);
        auto api = std::make_shared<HalvaneAPI>(config);
        api->login(request["email"].get<std::string>(), request["password"].get<std::string>());
        api->ensure_device();

        std::optional<std::string> password;
        if (request["encryption_password"].is_string()) password = request["encryption_password"].get<std::string>();
        BackupEngine engine(api, [](const std::string& line) { std::cout << "status: " << line << std::endl; });
        if (request.contains("restore_run")) {
            const ordered_json files =
                engine.api->selected_files(request["restore_run"].get<std::string>(),
                                           ordered_json::array({{{"relative_path", ""}, {"kind", "folder"}}}));
            engine.restore_files(files, request["restore_to"].get<std::string>(), password);
            std::cout << "restored: " << files.size() << std::endl;
            return 0;
        }
        ordered_json job = request["job"];
        // A set record without an id is first created on the service, as the set editor does.
        if (!job.contains("id"))
            job["id"] = api->create_backup_set({{"device_id", config.setting("device_id")},
                                                {"name", job["name"]},
                                                {"encryption_mode", job["encryption_mode"]}})["id"];
        const ordered_json result = engine.backup_set(BackupSet(job), password);
        std::cout << "result: " << result.dump() << std::endl;

        if (request["restore_to"].is_string()) {
            const ordered_json files = engine.api->selected_files(
                result["id"].get<std::string>(), ordered_json::array({{{"relative_path", ""}, {"kind", "folder"}}}));
            engine.restore_files(files, request["restore_to"].get<std::string>(), password);
            std::cout << "restored: " << files.size() << std::endl;
        }
        return 0;
    } catch (const std::exception& error) {
        std::cout << "error: " << error.what() << std::endl;
        return 1;
    }
}
