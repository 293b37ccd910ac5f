// The connection and sign-in part: the first connection, the reconnect, signing in and out, the connection
// monitor, the account and device records and the account's refresh.
#include "desktop/connection.h"

#include "core/service/account_binding.h"
#include "core/service/api.h"
#include "core/shell/config.h"
#include "desktop/app.h"
#include "desktop/dialogs.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

constexpr const char* OFFLINE_EMAIL = "Saved sign-in \xc2\xb7 offline";
constexpr const char* OFFLINE_DETAIL = "Cloud unavailable. Local schedules remain active; reconnecting automatically.";
constexpr const char* SESSION_EXPIRED = "Your session expired. Sign in again to resume scheduled backups.";

// Whether a worker's error is the service client's connection error.
bool is_connection_error(std::exception_ptr error) {
    // Rethrowing is how the type held in an exception_ptr is found out. The pointer must not be
    // null, so callers test for an error first.
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& failure) {
        return failure.connection_error;
    } catch (...) {
        return false;
    }
}

std::string sign_in_error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Sign-in failed for an unknown reason. Please try again.";
    }
}

// An empty stored token counts as no sign-in, the same as a missing one.
bool has_token(const ClientConfig& config) {
    const auto token = config.token();
    return token && !token->empty();
}

}  // namespace

// Both timers are single-shot: a check or a reconnect is armed again only once its outcome is
// known, so slow attempts don't pile up. The reconnect handler connects on a worker thread and
// handles the outcome on the user-interface thread.
AccountConnection::AccountConnection(HalvaneApp& app, const AppTimings& timings) : _app(app), _timings(timings) {
    _check_timer.setSingleShot(true);
    QObject::connect(&_check_timer, &QTimer::timeout, &_check_timer, [this] { connection_tick(); });
    _reconnect_timer.setSingleShot(true);
    QObject::connect(&_reconnect_timer, &QTimer::timeout, &_reconnect_timer, [this] {
        _app.run_async<ordered_json>(
            [this] { return connect_existing(); },
            [this](const ordered_json& result, std::exception_ptr error) { after_connect(result, error); });
    });
}

void AccountConnection::open_requests(const HalvaneAPI& api) { _requests = api.with_control(_control); }

void AccountConnection::start() {
    // The zero delay lets the first connection run from the event loop, on the same path as every
    // later reconnect.
    if (has_token(_app.config()))
        _reconnect_timer.start(0);
    else
        _app.show_login();
}

// Publishes a new immutable record by swapping the pointer, so a reader on another thread keeps
// the complete record it already holds. No value stores null, which means nobody is signed in.
void AccountConnection::set_account(std::optional<ordered_json> record) {
    _account.store(record ? std::make_shared<const ordered_json>(std::move(*record)) : nullptr);
}

void AccountConnection::set_device(std::optional<ordered_json> record) {
    _device.store(record ? std::make_shared<const ordered_json>(std::move(*record)) : nullptr);
}

bool AccountConnection::is_offline_account() const {
    const auto current = account();
    return current && current->is_object() && current->value("_offline", false) == true;
}

// Without a usable id in the account record, the saved account_id names the owner. The result is
// empty when neither is there.
std::string AccountConnection::current_owner() const {
    if (const auto current = account(); current && current->is_object()) {
        const auto id = current->find("id");
        if (id != current->end() && id->is_string()) return id->get<std::string>();
    }
    return _app.config().setting_text("account_id");
}

// Runs on a worker thread and publishes both records before the callback is posted. If
// connect_account throws, the earlier records stay, including an offline one.
ordered_json AccountConnection::connect_existing() {
    const halvane::Connection connection = connect_account(*_app.api());
    set_account(connection.account);
    set_device(connection.device);
    return connection.account;
}

// Handles the first attempt and each retry. The result goes unused because connect_existing has
// already published the records.
void AccountConnection::after_connect(const ordered_json&, std::exception_ptr error) {
    if (!error) {
        _app.scheduler().start();
        _app.show_main();
        start_connection_monitor();
        _app.resume_pending_job(false);
        return;
    }
    // A connection error with the token still held keeps the sign-in and retries. Any other error,
    // or a lost token, leads to the sign-in screen below.
    if (is_connection_error(error) && has_token(_app.config())) {
        const std::string account_id = _app.config().setting_text("account_id");
        if (!account_id.empty()) {
            // Only the first failure builds the offline records and opens the main window. A retry
            // finds the account set and leaves the user on the page they are using.
            if (!account()) {
                const std::string device_name = _app.config().setting_text("device_name");
                set_account(ordered_json{{"id", account_id}, {"email", OFFLINE_EMAIL}, {"_offline", true}});
                set_device(ordered_json{{"id", _app.config().setting_text("device_id")},
                                        {"name", device_name.empty() ? "Windows PC" : device_name}});
                _app.show_main();
                set_connection_state(false, OFFLINE_DETAIL);
            }
            _app.scheduler().start();
            // Passing true limits the pending run to local work, since the service can't be
            // reached; the successful path above passes false.
            _app.resume_pending_job(true);
        } else if (!_app.background()) {
            // Without a saved account id there is no owner for an offline record, so the user
            // waits on the loading screen. In the background no screen is opened.
            _app.show_loading("Connection unavailable. Retrying automatically; your sign-in is saved\xe2\x80\xa6");
        }
        // The connection monitor starts only after a success, so this timer is what brings an
        // offline client back, by default 15 seconds after each failure.
        _schedule_reconnect();
        return;
    }
    _app.show_login(error_text(error));
    _app.notify_background("Sign in to resume scheduled backups. Open Halvane from the cloud icon.");
}

void AccountConnection::_schedule_reconnect() { _reconnect_timer.start(_timings.reconnect); }

void AccountConnection::sign_in(const std::string& email, const std::string& password, std::function<void()> failed) {
    _app.run_async<ordered_json>(
        [this, email, password] {
            _app.api()->login(email, password);
            // Login and the loading of the records share one worker call, so a failure in either
            // reaches _after_login as a failed sign-in.
            return connect_existing();
        },
        [this, failed = std::move(failed)](const ordered_json&, std::exception_ptr error) {
            _after_login(error, failed);
        });
}

void AccountConnection::_after_login(std::exception_ptr error, const std::function<void()>& failed) {
    if (error) {
        if (failed) failed();
        _app.dialogs().show_error("Could not sign in", sign_in_error_text(error));
        return;
    }
    _app.scheduler().start();
    _app.show_main();
    start_connection_monitor();
}

void AccountConnection::set_connection_state(bool online, const std::string& detail) {
    // The state is stored before the signal, so a slot that reads it back sees the new value.
    _online = online;
    emit _app.connection_changed(online, QString::fromStdString(cut_code_points(detail, 180)));
}

void AccountConnection::start_connection_monitor() {
    // Stops a pending reconnect too; otherwise it could connect again and reopen the main window
    // while the monitor is running.
    cancel_connection_check();
    set_connection_state(true);
    _check_timer.start(_timings.first_check);
}

void AccountConnection::cancel_connection_check() {
    _check_timer.stop();
    _reconnect_timer.stop();
}

void AccountConnection::connection_tick() {
    // Returning without arming the timer ends the monitor until start_connection_monitor runs
    // again.
    if (!has_token(_app.config())) return;
    // Restarting the monitor stops the timer but not a check already on a worker, so a tick can
    // find one still running. It then waits for the retry interval instead of starting a second.
    if (_check_running) {
        _check_timer.start(_timings.check_retry);
        return;
    }
    _check_running = true;
    _app.run_async<ordered_json>(
        [this] {
            try {
                _app.api()->heartbeat();
            } catch (const ApiError& error) {
                // Errors other than 404 go on to _after_check, as does a failure of the
                // registration or the second heartbeat.
                if (error.status_code != 404) throw;
                // The device record is gone on the service: register this computer again.
                set_device(_app.api()->ensure_device());
                _app.api()->heartbeat();
            }
            return _app.api()->account();
        },
        [this](const ordered_json& result, std::exception_ptr error) { _after_check(result, error); });
}

void AccountConnection::_after_check(const ordered_json& result, std::exception_ptr error) {
    // Cleared before the outcome is examined, because sign_out refuses and connection_tick
    // postpones while it is set.
    _check_running = false;
    if (error) {
        set_connection_state(false, error_text(error));
        if (!has_token(_app.config())) {  // the service rejected the sign-in and the client deleted it
            _app.scheduler().stop();
            set_account(std::nullopt);
            set_device(std::nullopt);
            _app.show_login(SESSION_EXPIRED);
            _app.notify_background("Your sign-in expired. Open Halvane to sign in and resume scheduled backups.");
            return;
        }
        // With the token still held, the failure is treated as temporary: records and scheduler
        // stay, and the next check comes sooner, by default after 15 seconds instead of 30.
        _check_timer.start(_timings.check_retry);
        return;
    }
    set_account(result);
    set_connection_state(true);
    _app.refresh_visible_status();
    _check_timer.start(_timings.check_interval);
}

void AccountConnection::sign_out() {
    if (_app.operations().busy() || _check_running) {
        _app.dialogs().show_info("Operation in progress",
                                 "Wait for the current operation or connection check before signing out.");
        return;
    }
    if (!_app.dialogs().ask_yes_no("Sign out", "Scheduled backups will stop until someone signs in again.")) return;
    // The timers stop before the token goes, so no check or reconnect starts halfway through the
    // sign-out.
    cancel_connection_check();
    _app.config().clear_token();
    _app.scheduler().stop();
    set_account(std::nullopt);
    set_device(std::nullopt);
    // Without this, current_owner would fall back to the saved id and still name the account that
    // signed out.
    _app.config().put("account_id", nullptr);
    try {
        _app.config().save();
    } catch (const std::exception& failure) {
        // A failed save is only logged; the sign-out continues, as the state in memory is already
        // cleared.
        log::error("desktop", std::string("could not save the sign-out: ") + failure.what());
    }
    _app.show_login();
}

void AccountConnection::refresh_account_usage() {
    const auto current = account();
    if (!current || !current->is_object() || _usage_refresh_running) return;
    // The id and the server address are captured now, to be compared when the answer arrives.
    const ordered_json id = current->value("id", ordered_json());
    if (id.is_null()) return;
    const std::string origin = _app.config().server_url();
    _usage_refresh_running = true;
    _app.run_async<ordered_json>([api = _app.api()] { return api->account(); },
                                 [this, id, origin](const ordered_json& answer, std::exception_ptr error) {
                                     // Cleared ahead of the checks below, so a failed or discarded
                                     // answer doesn't block later refreshes.
                                     _usage_refresh_running = false;
                                     // An answer for another sign-in, account or server must never replace the current
                                     // record.
                                     if (error || _app.closing()) return;
                                     const auto now = account();
                                     if (!now || !now->is_object() || _app.config().server_url() != origin) return;
                                     // If account A asked and B has signed in meanwhile, the
                                     // current id B differs from the captured A and the answer is
                                     // dropped.
                                     if (now->value("id", ordered_json()) != id) return;
                                     if (!answer.is_object() || answer.value("id", ordered_json()) != id) return;
                                     // An offline record carries the saved account id, so a
                                     // matching answer can replace it and its offline mark goes
                                     // with it.
                                     set_account(answer);
                                     _app.refresh_visible_status();
                                     _app.refresh_protection_labels();
                                 });
}

}  // namespace halvane::desktop
