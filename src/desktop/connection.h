// AccountConnection: the controller's part for the connection and the sign-in: the first connection on a saved
// sign-in (online, or offline while the service cannot be reached), the full reconnect after a connection error,
// signing in and out, the window's own requests, the connection monitor and the state it publishes (connection_changed
// on the controller), the account and device records, and the account's refresh after a change of its figures.
//
// Threads: the user-interface thread, except connect_existing (a worker) and the accessors of the records, which
// any thread may call: `account` and `device` are published as whole records.
#pragma once

#include <QTimer>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/capture/operations.h"
#include "util/json_io.h"

namespace halvane {
class HalvaneAPI;
}

namespace halvane::desktop {

class HalvaneApp;
struct AppTimings;

class AccountConnection {
public:
    AccountConnection(HalvaneApp& app, const AppTimings& timings);
    AccountConnection(const AccountConnection&) = delete;
    AccountConnection& operator=(const AccountConnection&) = delete;

    // The window's requests: a copy of `api` on this part's control, so that the controller's end stops them at
    // their next retry or wait (cancel_requests).
    void open_requests(const HalvaneAPI& api);
    std::shared_ptr<HalvaneAPI> requests() const { return _requests; }
    void cancel_requests() { _control.cancel(); }
    // The client's first step: connects on a saved sign-in, else shows the sign-in screen.
    void start();
    // Signs in on a worker thread. On success the main window is shown; on failure `failed` runs (the screen
    // gets ready for another try) before the error is shown as "Could not sign in".
    void sign_in(const std::string& email, const std::string& password, std::function<void()> failed);
    ordered_json connect_existing();  // worker thread
    void after_connect(const ordered_json& result, std::exception_ptr error);
    void sign_out();

    void set_connection_state(bool online, const std::string& detail = {});
    bool connection_online() const { return _online; }
    void start_connection_monitor();
    void connection_tick();
    // Stops the pending connection check and the pending full reconnect.
    void cancel_connection_check();
    // Whether a connection check is waiting for the service now (the Settings page asks before a server change).
    bool connection_check_running() const { return _check_running; }

    // The current owner: the account's id, else the saved account_id; empty with neither.
    std::string current_owner() const;
    // The account and device records (null when absent), replaced as whole records.
    std::shared_ptr<const ordered_json> account() const { return _account.load(); }
    std::shared_ptr<const ordered_json> device() const { return _device.load(); }
    void set_account(std::optional<ordered_json> account);
    void set_device(std::optional<ordered_json> device);
    bool is_offline_account() const;

    // Reads the account's figures again (after a run or a deletion changed them); one request at a time.
    void refresh_account_usage();
    bool usage_refresh_running() const { return _usage_refresh_running; }

private:
    void _after_login(std::exception_ptr error, const std::function<void()>& failed);
    void _schedule_reconnect();
    void _after_check(const ordered_json& result, std::exception_ptr error);

    HalvaneApp& _app;
    const AppTimings& _timings;
    OperationControl _control;
    std::shared_ptr<HalvaneAPI> _requests;
    bool _online = false;
    bool _check_running = false;
    bool _usage_refresh_running = false;
    QTimer _check_timer;      // the pending connection check
    QTimer _reconnect_timer;  // the pending full reconnect
    std::atomic<std::shared_ptr<const ordered_json>> _account;
    std::atomic<std::shared_ptr<const ordered_json>> _device;
};

}  // namespace halvane::desktop
