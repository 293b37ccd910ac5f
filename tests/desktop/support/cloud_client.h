// What the History and Restore page tests share: a signed-in client on the real reference server behind the fault
// proxy, cloud backups made by that client's own "Run now" path, and a scripted user who answers every modal
// dialog in turn (message boxes, text prompts, the folder picker) and remembers what each one said.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/capture/crypto.h"
#include "desktop/main_window.h"
#include "desktop/support/desktop_support.h"

namespace halvane::testing {

inline QString qtext(const std::string& text) { return QString::fromStdString(text); }

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// A signed-in client whose service traffic passes the fault proxy (unless `proxy` is false). `server_options` go
// to the reference server (a small "--max-chunk-bytes" gives a file many chunks).
struct CloudClient {
    explicit CloudClient(const std::vector<std::string>& server_options = {}, bool proxy = true) {
        sandbox.server = std::make_unique<ServerProcess>(sandbox.dir / "server", server_options);
        sandbox.server->add_user("owner@example.com");
        if (proxy) sandbox.start_proxy();
        sandbox.write_config();
        owner = sandbox.sign_in()["id"].get<std::string>();
    }

    // Adds a cloud set backing up `source`, unencrypted or with client-side encryption (its password is asked
    // when it runs), before the client starts.
    std::string add_set(const std::string& name, const std::filesystem::path& source, bool encrypted = false) {
        auto config = sandbox.open_config();
        const std::string id = "local-" + std::to_string(config->sets().all().size());
        ordered_json set{{"id", id},
                         {"owner_id", owner},
                         {"name", name},
                         {"destination", "cloud"},
                         {"kind", "files"},
                         {"encryption_mode", encrypted ? "client" : "none"},
                         {"sources", {source.string()}},
                         {"snapshot_mode", "off"},
                         {"schedule", "manual"}};
        if (encrypted) set["salt"] = new_salt();
        config->sets().add(BackupSet(set));
        config->save();
        return id;
    }

    void start() {
        desktop::AppTimings timings = DesktopSandbox::quiet_timings();
        timings.check_interval = std::chrono::hours(1);  // no status refreshes of its own during a test
        app = sandbox.make_app(false, std::nullopt, timings);
        wait_until([&] {
            return app->main_window() && app->connection().account() && !app->connection().is_offline_account();
        });
    }

    // Runs the set at `index` of the active sets as "Run now" does and waits for its end.
    bool run(std::size_t index = 0) {
        app->runs().start_job(app->active_job_ids().at(index));
        return wait_until([&] { return !app->running_job(); }, std::chrono::seconds(60));
    }

    // The page of the frame as its class, once it is shown.
    template <typename PageType>
    PageType* page() const {
        desktop::MainWindow* frame = app->main_window();
        return frame ? qobject_cast<PageType*>(frame->page()) : nullptr;
    }

    DesktopSandbox sandbox;
    std::string owner;
    std::unique_ptr<desktop::HalvaneApp> app;
};

}  // namespace halvane::testing
