// The background scheduler's thread, its reservations and its outcome bookkeeping.
#include "core/scheduling/scheduler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string_view>

#include "core/capture/retries.h"
#include "core/scheduling/schedules.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane {
namespace {

constexpr std::string_view LOG_MODULE = "scheduler";
constexpr const char* UNKNOWN_ERROR_MESSAGE = "The backup failed with an unexpected error.";

bool is_running_state(const BackupSet& set) {
    const std::optional<RetryState> state = set.retry_state();
    return state && state->status() == "running";
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return UNKNOWN_ERROR_MESSAGE;
    }
}

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BackupCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The run's detail for `last_error` when it ended without an error.
std::string result_detail(const std::optional<ordered_json>& result) {
    if (!result) return NO_REPORT_MESSAGE;
    const std::string message = text_member(*result, "error_message");
    if (!message.empty()) return message;
    const auto warnings = result->find("warnings");
    if (warnings == result->end() || !warnings->is_array()) return {};
    std::vector<std::string> lines;
    for (const auto& item : *warnings) lines.push_back(item.is_string() ? item.get<std::string>() : dump_line(item));
    return join(lines, "\n");
}

// Seconds until the retry after a failure of run number `attempts` of the chain: exponential from the base,
// stretched by up to 20 % of jitter, then capped so that no delay exceeds the cap.
double retry_delay_seconds(const RetryPolicy& policy, long long attempts, double jitter) {
    const double stretched =
        policy.base_minutes * 60.0 * std::pow(2.0, static_cast<double>(attempts)) * (1.0 + jitter * 0.2);
    return std::min(policy.cap_minutes * 60.0, stretched);
}

// A local reading and the instant it stands for. Without an explicit reading both come from the clocks, so a
// repeated hour in autumn cannot shift a recorded instant.
struct Moment {
    LocalTime local;
    Instant utc;
};

Moment moment_of(std::optional<LocalTime> now) {
    if (now) return {*now, local_to_utc(*now)};
    return {local_now(), utc_now()};
}

Instant instant_of(std::optional<LocalTime> now) { return now ? local_to_utc(*now) : utc_now(); }

BackupScheduler::Jitter default_jitter() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    auto engine = std::make_shared<std::mt19937_64>(seed);
    auto guard = std::make_shared<std::mutex>();
    return [engine, guard] {
        std::lock_guard lock(*guard);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
}

}  // namespace

BackupScheduler::BackupScheduler(SetRecords& records, Runner runner, std::chrono::milliseconds interval, Jitter jitter)
    : _records(records),
      _runner(std::move(runner)),
      _interval(interval),
      _jitter(jitter ? std::move(jitter) : default_jitter()) {
    // A zero interval would turn the wait into a busy loop.
    if (_interval <= std::chrono::milliseconds::zero())
        throw ValueError("The scheduler interval must be longer than zero.");
}

// std::thread has no daemon mode: a thread that is still joinable when its object is destroyed ends the
// process. The scheduler therefore never detaches; its wait is a condition variable, so a stop request ends
// the thread at once (after a tick in progress), and the destructor joins. The owner destroys the scheduler
// on the way out, so the thread never keeps the process alive.
BackupScheduler::~BackupScheduler() {
    stop();
    std::lock_guard guard(_thread_mutex);
    if (_thread.joinable()) _thread.join();
}

void BackupScheduler::start() {
    std::lock_guard guard(_thread_mutex);
    {
        std::lock_guard wake(_wake_mutex);
        if (_alive) {
            // A stop that the thread has not acted on yet (it is in a tick) is withdrawn, so a start right
            // after a stop never leaves the client without a scheduler.
            _stop_requested = false;
            return;
        }
    }
    if (_thread.joinable()) _thread.join();  // a thread that has ended but was not joined yet
    {
        std::lock_guard wake(_wake_mutex);
        _stop_requested = false;
        _alive = true;
    }
    try {
        _thread = std::thread([this] { _loop(); });
    } catch (...) {
        std::lock_guard wake(_wake_mutex);
        _alive = false;
        throw;
    }
}

void BackupScheduler::stop() {
    {
        std::lock_guard wake(_wake_mutex);
        _stop_requested = true;
    }
    _wake.notify_all();
}

bool BackupScheduler::is_running() const {
    std::lock_guard wake(_wake_mutex);
    return _alive;
}

void BackupScheduler::_loop() {
    platform::set_thread_name("HalvaneScheduler");
    std::unique_lock wake(_wake_mutex);
    for (;;) {
        if (_wake.wait_for(wake, _interval, [this] { return _stop_requested; })) break;
        wake.unlock();
        try {
            tick();
        } catch (...) {
            log::error(LOG_MODULE, std::string("Scheduled dispatch failed; no backup success was recorded: ") +
                                       error_text(std::current_exception()));
        }
        wake.lock();
        if (_stop_requested) break;
    }
    _alive = false;  // still under `_wake_mutex`, together with the decision to end
}

void BackupScheduler::tick(std::optional<LocalTime> now) {
    const Moment at = moment_of(now);
    for (const std::string& id : _records.set_ids()) {
        std::string run_id;
        {
            std::lock_guard guard(_lock);
            // A run that is still "running" but that this process never reserved was cut short by its process.
            std::optional<std::string> interrupted;
            _records.update_set(id, [&](BackupSet& set) {
                if (set.deleted() || !is_running_state(set)) return;
                const std::string reserved = set.retry_state()->run_id();
                if (!_active_runs.count(reserved)) interrupted = reserved;
            });
            if (interrupted)
                record_outcome(id, std::nullopt,
                               std::make_exception_ptr(ApiError(INTERRUPTED_MESSAGE, std::nullopt, true)), now,
                               interrupted);

            const std::optional<BackupSet> copy = _records.set_copy(id);
            if (!copy || !copy->to_json().is_object()) continue;
            const ordered_json& set = copy->to_json();
            if (copy->deleted() || !copy->schedule().enabled || is_running_state(*copy)) continue;

            // A waiting retry whose due time cannot be read is not queued: waiting for it would hold back
            // every scheduled slot of the set, silently and for good, so its chain counts as finished.
            const bool retry = retry_queued(set);
            if (retry) {
                const auto due = parse_time(copy->retry_state()->next_attempt_at());
                if (*due > at.utc) continue;  // while a retry waits, scheduled slots are not started
            } else if (!is_due(set, at.local)) {
                continue;
            }
            const auto reserved = _reserve(id, at.local, at.utc, retry, false);
            if (!reserved) continue;
            run_id = *reserved;
        }

        bool accepted = false;
        try {
            accepted = _runner(id);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            log::error(LOG_MODULE, "Could not start scheduled backup: " + error_text(error));
            record_outcome(id, std::nullopt, error, now, run_id);
            return;
        }
        if (accepted) return;  // at most one set is started per tick

        std::lock_guard guard(_lock);
        _active_runs.erase(run_id);
        bool undone = false;
        _records.update_set(id, [&](BackupSet& set) {
            const std::optional<RetryState> state = set.retry_state();
            if (!state || state->run_id() != run_id) return;
            _restore(set, _remembered.count(run_id) ? _remembered.at(run_id) : Remembered{});
            undone = true;
        });
        _remembered.erase(run_id);
        if (undone) _records.save_sets();
    }
}

std::string BackupScheduler::begin_manual(const std::string& set_id, std::optional<LocalTime> now) {
    const Moment at = moment_of(now);
    std::lock_guard guard(_lock);
    const auto run_id = _reserve(set_id, at.local, at.utc, false, true);
    if (!run_id) throw std::runtime_error(SET_GONE_MESSAGE);
    _remembered.erase(*run_id);
    return *run_id;
}

BackupScheduler::Remembered BackupScheduler::_remember(const BackupSet& set) {
    return {set.stored("retry_state"), set.stored("last_schedule_period"), set.stored("last_attempt_at")};
}

void BackupScheduler::_restore(BackupSet& set, const Remembered& before) {
    set.put_back("retry_state", before.retry_state);
    set.put_back("last_schedule_period", before.last_schedule_period);
    set.put_back("last_attempt_at", before.last_attempt_at);
}

std::optional<std::string> BackupScheduler::_reserve(const std::string& set_id, LocalTime local, Instant at, bool retry,
                                                     bool manual) {
    const std::string run_id = uuid4();
    const std::string started = iso_utc(at);
    Remembered before;
    const bool found = _records.update_set(set_id, [&](BackupSet& set) {
        before = _remember(set);
        const RetryState previous = set.retry_state().value_or(RetryState());
        // A manual run uses up a slot that is due now, never a future one; a retry never consumes a period.
        const bool consume = !retry && (!manual || is_due(set.to_json(), local));

        std::string origin = manual ? "manual" : "scheduled";
        if (retry) {
            origin = previous.origin();
            if (origin.empty()) origin = "scheduled";
        }
        RetryState state;
        state.set_version(1);
        state.set_status("running");
        state.set_run_id(run_id);
        state.set_attempts(retry ? previous.attempts() + 1 : 0);
        state.set_origin(origin);
        state.set_started_at(started);
        state.set_next_attempt_at(std::nullopt);

        set.set_retry_state(state);
        set.set_last_attempt_at(started);
        if (consume) set.set_last_schedule_period(schedule_period(set.to_json(), local));
    });
    if (!found) return std::nullopt;
    _active_runs.insert(run_id);
    try {
        _records.save_sets();
    } catch (...) {
        _active_runs.erase(run_id);
        _records.update_set(set_id, [&](BackupSet& set) { _restore(set, before); });
        throw;
    }
    _remembered[run_id] = std::move(before);
    return run_id;
}

double BackupScheduler::_jitter_value() {
    const double value = _jitter();
    if (std::isnan(value)) return 0.0;
    return std::clamp(value, 0.0, 1.0);
}

ordered_json BackupScheduler::record_outcome(const std::string& set_id, const std::optional<ordered_json>& result,
                                             std::exception_ptr error, std::optional<LocalTime> now,
                                             const std::optional<std::string>& run_id) {
    std::lock_guard guard(_lock);
    const Instant at = instant_of(now);
    ordered_json state;
    bool changed = false;
    const bool found = _records.update_set(
        set_id, [&](BackupSet& set) { changed = _apply_outcome(set, result, error, at, run_id, state); });
    // A set removed while its run went on has no record to write to; the run is over all the same.
    if (!found && run_id) _active_runs.erase(*run_id);
    if (changed) _records.save_sets();
    return state;
}

bool BackupScheduler::_apply_outcome(BackupSet& set, const std::optional<ordered_json>& result,
                                     std::exception_ptr error, Instant at, const std::optional<std::string>& run_id,
                                     ordered_json& state_record) {
    state_record = set.stored("retry_state").value_or(ordered_json());
    std::optional<RetryState> stored = set.retry_state();
    if (!stored) return false;
    RetryState& state = *stored;
    const std::string current = state.run_id();
    if ((run_id && *run_id != current) || state.status() != "running") return false;

    // A record that is not an object reports nothing, like no record at all.
    const std::optional<ordered_json> report = result && result->is_object() ? result : std::nullopt;
    const bool cancelled = error && is_cancellation(error);
    std::string outcome = "failed";
    if (cancelled) {
        outcome = "cancelled";
    } else if (!error && report) {
        const auto status = report->find("status");
        outcome = status != report->end() && status->is_string() ? status->get<std::string>() : "complete";
    }
    bool healthy = !error && (outcome == "warning" || outcome == "complete");
    if (healthy) {
        const auto skipped = report->find("skipped_files");
        healthy = skipped == report->end() || !json_truthy(*skipped);
    }
    const std::string detail = error ? error_text(error) : result_detail(report);
    const std::string stamp = iso_utc(at);

    state.set_next_attempt_at(std::nullopt);
    state.set_last_error(cut_code_points(detail, LAST_ERROR_LIMIT));
    state.set_last_outcome_at(stamp);
    const RetryPolicy policy = retry_policy(set.to_json());
    if (healthy) {
        state.set_status("complete");
        state.set_attempts(0);
    } else if (cancelled) {
        state.set_status("cancelled");
    } else if (!policy.enabled) {
        state.set_status("disabled");
    } else if (retryable_failure(error, report)) {
        const long long attempts = state.attempts();
        if (attempts >= policy.max_attempts) {
            state.set_status("exhausted");
        } else {
            const double delay = retry_delay_seconds(policy, attempts, _jitter_value());
            const auto wait = std::chrono::microseconds(std::llround(delay * 1e6));
            state.set_status("waiting");
            state.set_next_attempt_at(iso_utc(at + wait));
        }
    } else {
        state.set_status("blocked");
    }

    _active_runs.erase(current);
    _remembered.erase(current);
    set.set_last_outcome(outcome, stamp);
    if (healthy) set.set_last_success_at(stamp);
    set.set_retry_state(state);
    state_record = state.to_json();
    return true;
}

void BackupScheduler::clear_pending(const std::string& set_id) {
    std::lock_guard guard(_lock);
    bool running = false;
    _records.update_set(set_id, [&](BackupSet& set) {
        running = is_running_state(set);
        if (!running) set.put_back("retry_state", std::nullopt);
    });
    // Saved even when there was nothing to forget: the caller's edit of the set rides on this save.
    if (!running) _records.save_sets();
}

std::set<std::string> BackupScheduler::active_runs() const {
    std::lock_guard guard(_lock);
    return _active_runs;
}

}  // namespace halvane
