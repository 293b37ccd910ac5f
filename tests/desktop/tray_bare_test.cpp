// The notification-area icon on an X server without a notification area, a host that goes away under a shown
// icon, and the event queue shared by the icon, the scheduler and the scheduled runs.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtTest>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "desktop/ui/tray.h"
#include "support/test_support.h"

using halvane::desktop::SystemTray;
using halvane::desktop::TrayEvent;
using halvane::desktop::TrayEvents;
using halvane::testing::TempDir;

namespace {

// Draws an opaque square in one colour and returns the path of the saved file. A failed save ends
// the program through qFatal, because QVERIFY returns without a value and would not compile in a
// function that returns a path.
std::filesystem::path write_logo(const TempDir& dir) {
    QImage image(128, 128, QImage::Format_RGBA8888);
    image.fill(QColor(37, 99, 235));
    const auto path = dir / "halvane.png";
    if (!image.save(QString::fromStdString(path.string()), "PNG")) qFatal("Could not write the test artwork.");
    return path;
}

// Empties the queue and returns the kinds in the order they were put. Each call therefore sees
// just what arrived since the one before, and an empty list afterwards proves that nothing new was
// reported.
QStringList kinds(TrayEvents& events) {
    QStringList result;
    while (auto event = events.get_nowait()) result << QString::fromStdString(event->kind);
    return result;
}

// QBalloonTip is a private class of Qt, so the balloon is found by its class name among the
// visible top-level widgets.
bool balloon_visible() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qstrcmp(widget->metaObject()->className(), "QBalloonTip") == 0) return true;
    }
    return false;
}

// Collects what is written to the standard error stream (where the log goes) while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) : _file(file) {
        // Text buffered earlier is flushed first, which keeps it out of the file. Descriptor 2 is
        // then duplicated before dup2 replaces it; the copy is what restore puts back.
        std::fflush(stderr);
        _saved = dup(STDERR_FILENO);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { restore(); }

    // Ends the capture before reading, so that the flush in restore has put all buffered text into
    // the file. The destructor then finds nothing left to restore.
    std::string text() {
        restore();
        return halvane::testing::read_file(_file);
    }

private:
    void restore() {
        // _saved is -1 once the stream is back, so a second call, from the destructor after text,
        // does nothing.
        if (_saved < 0) return;
        std::fflush(stderr);
        dup2(_saved, STDERR_FILENO);
        close(_saved);
        _saved = -1;
    }

    std::filesystem::path _file;
    int _saved = -1;
};

}  // namespace

class TrayBareTest : public QObject {
    Q_OBJECT

private slots:
    void start_without_notification_area_reports_error() {
        // The test needs a display without a host; with one present, start could succeed and the
        // checks below would mean nothing.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        TempDir dir;
        TrayEvents events;
        SystemTray tray(write_logo(dir), events);
        std::string log;
        {
            StderrCapture capture(dir / "stderr.txt");
            tray.start();
            log = capture.text();
        }
        // At once, without the event loop running.
        QCOMPARE(kinds(events), QStringList{"tray_error"});
        QVERIFY2(log.find("ERROR tray: Could not start the notification-area icon") != std::string::npos, log.c_str());
        QVERIFY(!tray.available());
        QVERIFY(tray.icon() == nullptr);

        tray.notify("Nobody sees this");
        QCoreApplication::processEvents();
        QVERIFY(!balloon_visible());
        tray.set_status("Halvane \xc2\xb7 Reconnecting");
        QCOMPARE(tray.status(), std::string("Halvane \xc2\xb7 Reconnecting"));
        // The status is kept for status(), but with no menu to rewrite the update count stays at
        // 0.
        QCOMPARE(tray.status_updates(), 0);
        tray.stop();
        tray.stop();
        QCOMPARE(kinds(events), QStringList{});
    }

    void events_keep_their_order() {
        TrayEvents events;
        QVERIFY(!events.get_nowait());
        events.put("open");
        events.put(TrayEvent{"elevate", "set-1", "daily"});
        events.put("exit");
        QCOMPARE(events.size(), std::size_t{3});
        QCOMPARE(events.get_nowait(), std::optional(TrayEvent{"open", "", ""}));
        QCOMPARE(events.get_nowait(), std::optional(TrayEvent{"elevate", "set-1", "daily"}));
        // Putting back at the end while events are waiting, as a postponed elevation does.
        events.put(TrayEvent{"elevate", "set-1", "daily"});
        // "exit" was put before the second "elevate" and so comes out first: an event that is put
        // back loses its place to those already waiting.
        QCOMPARE(events.get_nowait(), std::optional(TrayEvent{"exit", "", ""}));
        QCOMPARE(events.get_nowait(), std::optional(TrayEvent{"elevate", "set-1", "daily"}));
        QVERIFY(!events.get_nowait());
        QCOMPARE(events.size(), std::size_t{0});
    }

    void events_from_many_threads_arrive_in_each_producers_order() {
        constexpr int producers = 4;
        constexpr int per_producer = 5000;
        TrayEvents events;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&events, p] {
                for (int i = 0; i < per_producer; ++i)
                    events.put(TrayEvent{"producer-" + std::to_string(p), std::to_string(i), {}});
            });
        }
        // The consumer takes while the producers are still putting.
        std::map<std::string, int> next;
        int taken = 0;
        // The result is gathered in a flag and checked after the joins: a failing QVERIFY returns
        // at once, and destroying a std::thread that is still joinable ends the program.
        bool in_order = true;
        while (taken < producers * per_producer) {
            auto event = events.get_nowait();
            if (!event) {
                std::this_thread::yield();
                continue;
            }
            // A new producer starts at 0 in the map, so its first event must carry set_id 0 and
            // each later one the number after the last. Events of different producers may
            // interleave freely.
            in_order = in_order && std::stoi(event->set_id) == next[event->kind];
            next[event->kind] = std::stoi(event->set_id) + 1;
            ++taken;
        }
        for (auto& thread : threads) thread.join();
        QVERIFY(in_order);
        QCOMPARE(next.size(), std::size_t{producers});
        // The last number, 4999, leaves 5000 as the next one, so together with the order check
        // this proves that no event was lost or doubled.
        for (const auto& [kind, count] : next) QCOMPARE(count, per_producer);
        QVERIFY(!events.get_nowait());
    }

    void host_going_away_data() {
        QTest::addColumn<bool>("stopped_first");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("while shown") << false << QStringList{"tray_error"};
        QTest::newRow("after stop") << true << QStringList{};
    }

    void host_going_away() {
        QFETCH(bool, stopped_first);
        QFETCH(QStringList, expected);
        const QString trayer = QStandardPaths::findExecutable("trayer");
        if (trayer.isEmpty()) QSKIP("trayer is not installed.");
        QProcess host;
        host.start(trayer, {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"});
        QVERIFY(host.waitForStarted(5000));
        // A started trayer process has not yet claimed the notification area, and the icon can
        // only be shown once it has.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);

        TempDir dir;
        TrayEvents events;
        SystemTray tray(write_logo(dir), events);
        tray.start();
        QCOMPARE(kinds(events), QStringList{"tray_ready"});
        QVERIFY(tray.available());
        QVERIFY(tray.watching());
        // In the "after stop" row the icon is already gone when the host dies, so the loss must
        // not be reported.
        if (stopped_first) tray.stop();

        host.kill();
        QVERIFY(host.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        if (!stopped_first) QTRY_VERIFY_WITH_TIMEOUT(events.size() > 0, 10000);
        // Reported once, and only without stop: the watcher ends with its report or with stop, so nothing
        // speaks later.
        QVERIFY(!tray.watching());
        QCOMPARE(kinds(events), expected);
        QVERIFY(!tray.available());
        tray.stop();
        QCOMPARE(kinds(events), QStringList{});
    }
};

QTEST_MAIN(TrayBareTest)
#include "tray_bare_test.moc"
