// Pause, resume and cancel between the window and a worker thread, with real threads on both sides. Waits
// are bounded only so that a fault shows as a failure instead of a hang.
#include "core/capture/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace halvane {
namespace {

using namespace std::chrono_literals;

constexpr auto HANG_GUARD = 10s;
// Longer than one wait step of a paused safe point, so a worker still waiting after it is really held.
constexpr auto HELD = 300ms;

const std::string SAFE_POINT_MESSAGE =
    "Cancelled by the user. Existing cloud restore points are kept. Local copies or restored files completed "
    "before cancellation may remain in the destination/history.";
const std::string BEFORE_FINALIZATION_MESSAGE = "Cancelled before finalization";
const std::string FINALIZING = "Finalizing safely — please wait";
const std::string CAPTURING = "Capturing and transferring";
const std::string IMAGING = "Windows imaging — cancel stops after imaging finishes";
const std::string RETURNED = "returned";

// A real thread running `body`. Its outcome is RETURNED or the message of the BackupCancelled it raised; any
// other exception is passed on to the test. If the test ends while the thread is still held by the control,
// the destructor releases it (resume, cancel) so that it can be joined.
class Worker {
public:
    Worker(OperationControl& control, std::function<void()> body) : _control(control) {
        _future = _result.get_future();
        _thread = std::thread([this, body = std::move(body)] {
            _started.set_value();
            try {
                body();
                _result.set_value(RETURNED);
            } catch (const BackupCancelled& cancelled) {
                _result.set_value(cancelled.what());
            } catch (...) {
                _result.set_exception(std::current_exception());
            }
        });
    }
    ~Worker() {
        if (_future.valid() && _future.wait_for(0s) != std::future_status::ready) {
            _control.resume();
            _control.cancel();
        }
        _thread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Waits until the thread has begun its body (it may not yet have reached the control).
    void wait_started() { ASSERT_EQ(_started_future.wait_for(HANG_GUARD), std::future_status::ready); }
    bool still_running_after(std::chrono::milliseconds wait) {
        return _future.wait_for(wait) == std::future_status::timeout;
    }
    std::string outcome() {
        if (_future.wait_for(HANG_GUARD) != std::future_status::ready) return "still running";
        return _future.get();
    }

private:
    OperationControl& _control;
    std::promise<void> _started;
    std::future<void> _started_future = _started.get_future();
    std::promise<std::string> _result;
    std::future<std::string> _future;
    std::thread _thread;
};

std::string outcome_of(const std::function<void()>& body) {
    try {
        body();
        return RETURNED;
    } catch (const BackupCancelled& cancelled) {
        return cancelled.what();
    }
}

// A short busy delay that shifts one racer against the other; not a wait for anything.
void spin(int count) {
    std::atomic<int> k{0};
    while (k.fetch_add(1, std::memory_order_relaxed) < count) {
    }
}

void expect_view(const OperationControl& control, const std::string& phase, bool can_pause, bool can_cancel) {
    const auto view = control.view();
    EXPECT_EQ(view.phase, phase);
    EXPECT_EQ(view.can_pause, can_pause);
    EXPECT_EQ(view.can_cancel, can_cancel);
}

TEST(OperationControl, StartsPreparingWithPauseAndCancelAllowed) {
    OperationControl control;
    expect_view(control, "Preparing", true, true);
    EXPECT_FALSE(control.is_paused());
    EXPECT_FALSE(control.is_cancelled());
    EXPECT_FALSE(control.wait_cancelled(0ms));
    EXPECT_EQ(outcome_of([&] { control.checkpoint(); }), RETURNED);
}

TEST(OperationControl, ThePhaseDecidesWhichRequestsAreAccepted) {
    struct Case {
        std::string phase;
        bool pause, cancel;
    };
    const Case cases[] = {
        {CAPTURING, true, true},
        {IMAGING, false, true},
        {"Creating Firebird export — pause available after export", false, true},
        {"Verifying local backup", true, true},
        {"Pause only", true, false},
        {"Neither", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        OperationControl control;
        control.set_phase(c.phase, c.pause, c.cancel);
        expect_view(control, c.phase, c.pause, c.cancel);
        EXPECT_EQ(control.pause(), c.pause);
        EXPECT_EQ(control.is_paused(), c.pause);
        // A refused cancel changes nothing, so an accepted pause stays in force.
        EXPECT_EQ(control.cancel(), c.cancel);
        EXPECT_EQ(control.is_cancelled(), c.cancel);
        EXPECT_EQ(control.is_paused(), c.pause && !c.cancel);
        expect_view(control, c.phase, c.pause, c.cancel);
    }
}

TEST(OperationControl, CancelIsFinalAndASecondCancelIsAccepted) {
    OperationControl control;
    control.set_phase(CAPTURING);
    EXPECT_TRUE(control.cancel());
    EXPECT_TRUE(control.cancel());
    EXPECT_TRUE(control.is_cancelled());
    EXPECT_TRUE(control.wait_cancelled(0ms));

    EXPECT_FALSE(control.pause());  // pause after cancel
    EXPECT_FALSE(control.is_paused());
    control.resume();
    EXPECT_TRUE(control.is_cancelled());

    // Every later safe point raises, and the commit is never entered.
    EXPECT_EQ(outcome_of([&] { control.checkpoint(); }), SAFE_POINT_MESSAGE);
    EXPECT_EQ(outcome_of([&] { control.checkpoint(); }), SAFE_POINT_MESSAGE);
    EXPECT_EQ(outcome_of([&] { control.begin_commit(); }), SAFE_POINT_MESSAGE);
    expect_view(control, CAPTURING, true, true);
}

TEST(OperationControl, CancellationIsARuntimeError) {
    OperationControl control;
    control.cancel();
    try {
        control.checkpoint();
        FAIL() << "checkpoint did not raise";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(dynamic_cast<const BackupCancelled*>(&error), nullptr);
        EXPECT_EQ(error.what(), SAFE_POINT_MESSAGE);
    }
}

TEST(OperationControl, AfterBeginCommitNeitherPauseNorCancelIsAccepted) {
    OperationControl control;
    control.set_phase(CAPTURING);
    EXPECT_EQ(outcome_of([&] { control.begin_commit(); }), RETURNED);
    expect_view(control, FINALIZING, false, false);

    EXPECT_FALSE(control.pause());
    EXPECT_FALSE(control.cancel());
    EXPECT_FALSE(control.is_paused());
    EXPECT_FALSE(control.is_cancelled());
    EXPECT_FALSE(control.wait_cancelled(0ms));
    EXPECT_EQ(outcome_of([&] { control.checkpoint(); }), RETURNED);
    expect_view(control, FINALIZING, false, false);
}

TEST(OperationControlThreads, APausedWorkerWaitsAtTheSafePointUntilResumed) {
    OperationControl control;
    control.set_phase(CAPTURING);
    ASSERT_TRUE(control.pause());
    OperationControl::PhaseView seen;
    std::optional<Worker> window;  // declared before the worker: it must end after the worker has been released
    Worker worker(control, [&] { control.checkpoint(); });
    worker.wait_started();
    EXPECT_TRUE(worker.still_running_after(HELD));
    EXPECT_TRUE(control.is_paused());

    // The worker waits without the control's lock: the window can still read and request.
    window.emplace(control, [&] {
        seen = control.view();
        EXPECT_TRUE(control.pause());  // pausing again while paused is accepted
    });
    EXPECT_EQ(window->outcome(), RETURNED);
    EXPECT_EQ(seen.phase, CAPTURING);
    EXPECT_TRUE(seen.can_pause);

    control.resume();
    EXPECT_EQ(worker.outcome(), RETURNED);
    EXPECT_FALSE(control.is_cancelled());
}

TEST(OperationControlThreads, CancelDuringAPauseEndsTheWaitingWorker) {
    OperationControl control;
    control.set_phase(CAPTURING);
    ASSERT_TRUE(control.pause());
    Worker worker(control, [&] { control.checkpoint(); });
    worker.wait_started();
    EXPECT_TRUE(worker.still_running_after(HELD));

    EXPECT_TRUE(control.cancel());
    EXPECT_FALSE(control.is_paused());  // the cancel clears the pause
    EXPECT_EQ(worker.outcome(), SAFE_POINT_MESSAGE);
    EXPECT_FALSE(control.pause());
}

TEST(OperationControlThreads, BeginCommitWaitsOutAPauseInForceAndCommitsAfterResume) {
    OperationControl control;
    control.set_phase(CAPTURING);
    ASSERT_TRUE(control.pause());
    Worker worker(control, [&] { control.begin_commit(); });
    worker.wait_started();
    EXPECT_TRUE(worker.still_running_after(HELD));
    // Not committing yet: the phase and its permissions are untouched.
    expect_view(control, CAPTURING, true, true);

    control.resume();
    EXPECT_EQ(worker.outcome(), RETURNED);
    expect_view(control, FINALIZING, false, false);
    EXPECT_FALSE(control.pause());
    EXPECT_FALSE(control.cancel());
}

TEST(OperationControlThreads, CancelWhileBeginCommitWaitsOutAPauseRaisesAtTheSafePoint) {
    OperationControl control;
    control.set_phase(CAPTURING);
    ASSERT_TRUE(control.pause());
    Worker worker(control, [&] { control.begin_commit(); });
    worker.wait_started();
    EXPECT_TRUE(worker.still_running_after(HELD));

    EXPECT_TRUE(control.cancel());
    EXPECT_EQ(worker.outcome(), SAFE_POINT_MESSAGE);
    expect_view(control, CAPTURING, true, true);
}

TEST(OperationControlThreads, APhaseWithoutPauseEndsAPauseAndTheWorkerGoesOn) {
    OperationControl control;
    control.set_phase(CAPTURING);

    // The worker itself enters such a phase while a pause is in force: its next safe point does not wait.
    ASSERT_TRUE(control.pause());
    {
        Worker worker(control, [&] {
            control.set_phase(IMAGING, false, true);
            control.checkpoint();
        });
        EXPECT_EQ(worker.outcome(), RETURNED);
    }
    EXPECT_FALSE(control.is_paused());
    expect_view(control, IMAGING, false, true);
    EXPECT_FALSE(control.pause());

    // A worker already waiting is released as well.
    control.set_phase(CAPTURING);
    ASSERT_TRUE(control.pause());
    {
        Worker worker(control, [&] { control.checkpoint(); });
        worker.wait_started();
        EXPECT_TRUE(worker.still_running_after(HELD));
        control.set_phase(IMAGING, false, true);
        EXPECT_EQ(worker.outcome(), RETURNED);
    }

    // A cancel in that phase is taken and raises at the next safe point.
    EXPECT_TRUE(control.cancel());
    EXPECT_EQ(outcome_of([&] { control.checkpoint(); }), SAFE_POINT_MESSAGE);
}

TEST(OperationControlThreads, APhaseThatAllowsPauseKeepsAPauseInForce) {
    OperationControl control;
    control.set_phase(CAPTURING);
    ASSERT_TRUE(control.pause());
    control.set_phase("Recovering local files");
    EXPECT_TRUE(control.is_paused());
    Worker worker(control, [&] { control.checkpoint(); });
    EXPECT_TRUE(worker.still_running_after(HELD));
    control.resume();
    EXPECT_EQ(worker.outcome(), RETURNED);
}

TEST(OperationControlThreads, WaitCancelledWakesEveryWaiterAtOnce) {
    OperationControl control;
    EXPECT_FALSE(control.wait_cancelled(20ms));

    // Each waiter would sleep a full minute unless the cancel wakes it; the guard is far shorter.
    std::atomic<int> woken_cancelled{0};
    std::vector<std::unique_ptr<Worker>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::make_unique<Worker>(control, [&] {
            if (control.wait_cancelled(60s)) ++woken_cancelled;
        }));
    for (auto& waiter : waiters) waiter->wait_started();
    EXPECT_TRUE(waiters.front()->still_running_after(HELD));

    EXPECT_TRUE(control.cancel());
    for (auto& waiter : waiters) EXPECT_EQ(waiter->outcome(), RETURNED);
    EXPECT_EQ(woken_cancelled.load(), 4);
    EXPECT_TRUE(control.wait_cancelled(0ms));
}

TEST(OperationControlThreads, TheViewNeverMixesOnePhaseWithAnothersPermissions) {
    struct Phase {
        std::string text;
        bool pause, cancel;
    };
    const Phase phases[] = {
        {CAPTURING, true, true},
        {IMAGING, false, true},
        {"Creating Firebird export — pause available after export", false, true},
        {"A phase whose text is long enough to live on the heap", true, false},
    };
    OperationControl control;
    control.set_phase(phases[0].text, phases[0].pause, phases[0].cancel);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, mixed{0};

    std::vector<std::unique_ptr<Worker>> readers;
    for (int r = 0; r < 2; ++r)
        readers.push_back(std::make_unique<Worker>(control, [&] {
            while (!done.load()) {
                const auto view = control.view();
                bool known = false;
                for (const auto& p : phases)
                    known = known || (view.phase == p.text && view.can_pause == p.pause && view.can_cancel == p.cancel);
                if (!known) ++mixed;
                ++reads;
            }
        }));
    {
        Worker writer(control, [&] {
            for (int i = 0; i < 100000; ++i) {
                const auto& p = phases[i % 4];
                control.set_phase(p.text, p.pause, p.cancel);
            }
        });
        EXPECT_EQ(writer.outcome(), RETURNED);
    }
    done = true;
    for (auto& reader : readers) EXPECT_EQ(reader->outcome(), RETURNED);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

// Requests raced against begin_commit, started together over and over with a shifting head start: each
// request is ordered either before the commit's last test (and honoured) or after it (and refused).
TEST(OperationControlThreads, ACancelRacingTheCommitIsEitherHonouredOrRefused) {
    constexpr int rounds = 3000;
    std::barrier sync(3);
    std::unique_ptr<OperationControl> control;
    std::vector<char> accepted(rounds);
    std::vector<std::string> outcome(rounds);

    std::thread window([&] {
        for (int i = 0; i < rounds; ++i) {
            sync.arrive_and_wait();
            spin(i % 100 * 10);
            accepted[i] = control->cancel();
            sync.arrive_and_wait();
        }
    });
    std::thread worker([&] {
        for (int i = 0; i < rounds; ++i) {
            sync.arrive_and_wait();
            spin((99 - i % 100) * 10);
            outcome[i] = outcome_of([&] { control->begin_commit(); });
            sync.arrive_and_wait();
        }
    });
    int honoured = 0, refused = 0;
    for (int i = 0; i < rounds; ++i) {
        control = std::make_unique<OperationControl>();
        control->set_phase(CAPTURING);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        if (accepted[i]) {
            ++honoured;
            EXPECT_TRUE(outcome[i] == SAFE_POINT_MESSAGE || outcome[i] == BEFORE_FINALIZATION_MESSAGE)
                << "round " << i << ": accepted cancel, then " << outcome[i];
            EXPECT_EQ(control->phase(), CAPTURING);
        } else {
            ++refused;
            EXPECT_EQ(outcome[i], RETURNED) << "round " << i;
            EXPECT_EQ(control->phase(), FINALIZING);
            EXPECT_FALSE(control->is_cancelled());
        }
    }
    window.join();
    worker.join();
    // The head starts cover both orders, so both answers must have been seen.
    EXPECT_GT(honoured, 0);
    EXPECT_GT(refused, 0);
}

// The same race for a pause. An accepted pause must hold the commit back; the window then cancels instead of
// resuming, which must still be accepted (nothing was committed) and wakes the worker at once.
TEST(OperationControlThreads, APauseRacingTheCommitIsEitherWaitedOutOrRefused) {
    constexpr int rounds = 3000;
    std::barrier sync(3);
    std::unique_ptr<OperationControl> control;
    std::vector<char> accepted(rounds), cancel_taken(rounds);
    std::vector<std::string> phase_while_paused(rounds), outcome(rounds);

    std::thread window([&] {
        for (int i = 0; i < rounds; ++i) {
            sync.arrive_and_wait();
            spin(i % 100 * 10);
            accepted[i] = control->pause();
            if (accepted[i]) {
                spin(5000);  // time for a commit that wrongly went ahead to happen
                phase_while_paused[i] = control->phase();
                cancel_taken[i] = control->cancel();
            }
            sync.arrive_and_wait();
        }
    });
    std::thread worker([&] {
        for (int i = 0; i < rounds; ++i) {
            sync.arrive_and_wait();
            spin((99 - i % 100) * 10);
            outcome[i] = outcome_of([&] { control->begin_commit(); });
            sync.arrive_and_wait();
        }
    });
    int held = 0;
    for (int i = 0; i < rounds; ++i) {
        control = std::make_unique<OperationControl>();
        control->set_phase(CAPTURING);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        if (accepted[i]) {
            ++held;
            EXPECT_EQ(phase_while_paused[i], CAPTURING) << "round " << i << ": committed while paused";
            EXPECT_TRUE(cancel_taken[i]) << "round " << i;
            EXPECT_TRUE(outcome[i] == SAFE_POINT_MESSAGE || outcome[i] == BEFORE_FINALIZATION_MESSAGE)
                << "round " << i << ": " << outcome[i];
        } else {
            EXPECT_EQ(outcome[i], RETURNED) << "round " << i;
            EXPECT_EQ(control->phase(), FINALIZING);
            EXPECT_FALSE(control->is_paused());
        }
    }
    window.join();
    worker.join();
    EXPECT_GT(held, 0);
    EXPECT_LT(held, rounds);
}

}  // namespace
}  // namespace halvane
