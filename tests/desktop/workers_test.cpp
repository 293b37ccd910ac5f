// The controller's workers are owned: join_all waits for every one, also one started while it waits, and a
// worker's captures are gone by the time it counts as ended.
#include "desktop/workers.h"

#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace halvane::desktop;

class WorkersTest : public QObject {
    Q_OBJECT

private slots:
    void join_all_waits_for_running_workers();
    void captures_go_before_a_worker_ends();
    void finished_workers_are_joined_when_the_next_starts();
};

namespace {

// A door the test opens once; workers wait at it.
struct Door {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void let_through() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

}  // namespace

void WorkersTest::join_all_waits_for_running_workers() {
    Workers workers;
    Door door;
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i)
        workers.start([&] {
            door.wait();
            ++ended;
        });
    QVERIFY(!workers.idle());
    std::thread opener([&] {
        // A worker started while join_all waits is waited for too.
        workers.start([&] { ++ended; });
        door.let_through();
    });
    workers.join_all();
    opener.join();
    workers.join_all();
    QCOMPARE(ended.load(), 4);
    QVERIFY(workers.idle());
}

void WorkersTest::captures_go_before_a_worker_ends() {
    Workers workers;
    auto shared = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = shared;
    workers.start([held = std::move(shared)] { QCOMPARE(*held, 7); });
    workers.join_all();
    QVERIFY(watch.expired());
}

void WorkersTest::finished_workers_are_joined_when_the_next_starts() {
    Workers workers;
    std::atomic<bool> first_done{false};
    workers.start([&] { first_done = true; });
    QTRY_VERIFY(workers.idle());
    QVERIFY(first_done.load());
    Door door;
    workers.start([&] { door.wait(); });  // joins the first on the way
    QVERIFY(!workers.idle());
    door.let_through();
    workers.join_all();
    QVERIFY(workers.idle());
}

QTEST_GUILESS_MAIN(WorkersTest)
#include "workers_test.moc"
