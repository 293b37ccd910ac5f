// The notification-area icon against a real notification-area host (trayer on a private X server): what the
// icon puts on the event queue, its menu, tooltip and balloon, and that stop leaves nothing behind.
#include "desktop/ui/tray.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>
#include <QtTest>

#include "support/test_support.h"

using halvane::desktop::SystemTray;
using halvane::desktop::TrayEvent;
using halvane::desktop::TrayEvents;
using halvane::testing::TempDir;

namespace {

// The status that a started icon shows when none has been set; \xc2\xb7 is the middle dot in
// UTF-8.
const std::string CONNECTING = "Halvane \xc2\xb7 Connecting";

// The caller chooses the size, because one test checks how the artwork's size maps to the icon's.
// QVERIFY cannot be used in a function that returns a path, so a failed save ends the program with
// qFatal.
std::filesystem::path write_logo(const TempDir& dir, int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(QColor(37, 99, 235, 200));
    const auto path = dir / "halvane.png";
    if (!image.save(QString::fromStdString(path.string()), "PNG")) qFatal("Could not write the test artwork.");
    return path;
}

// Qt's own widgets behind the icon: the window docked into the host and the balloon.
QWidget* visible_widget(const char* class_name) {
    // Returns the first visible match or nullptr. The classes are private to Qt, hence the
    // comparison by name. Tests that expect a widget wait for it with QTRY_VERIFY, as it may
    // appear only after events have been processed.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qstrcmp(widget->metaObject()->className(), class_name) == 0) return widget;
    }
    return nullptr;
}

QStringList kinds(TrayEvents& events) {
    QStringList result;
    while (auto event = events.get_nowait()) result << QString::fromStdString(event->kind);
    return result;
}

// A started icon with "tray_ready" already taken off the queue.
struct StartedTray {
    // The order of the members matters: tray is built from dir and events, and as the last member
    // it is destroyed first, while both still exist.
    TempDir dir;
    TrayEvents events;
    SystemTray tray{write_logo(dir, 256, 256), events};

    StartedTray() {
        tray.start();
        // QVERIFY would merely return from the constructor and let the test go on with a broken
        // icon, so a failure ends the program instead.
        if (kinds(events) != QStringList{"tray_ready"}) qFatal("The icon did not report tray_ready.");
    }
};

// Cuts by Unicode code points: toUcs4 gives one element for each, also for characters that take
// two UTF-16 units. The minimum keeps a count beyond the end from reading past the list.
QString code_point_prefix(const QString& text, qsizetype count) {
    const QList<uint> points = text.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), std::min(count, points.size()));
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

private slots:
    void start_docks_the_icon_with_its_menu() {
        TempDir dir;
        TrayEvents events;
        SystemTray tray(write_logo(dir, 256, 256), events);
        QVERIFY(!tray.available());
        tray.start();

        QCOMPARE(kinds(events), QStringList{"tray_ready"});
        QVERIFY(tray.available());
        // The host really took the icon: its window only gets exposed once embedded.
        QTRY_VERIFY_WITH_TIMEOUT(visible_widget("QSystemTrayIconSys") != nullptr, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(visible_widget("QSystemTrayIconSys")->windowHandle()->isExposed(), 10000);

        QCOMPARE(tray.tooltip(), QString::fromStdString(CONNECTING));
        QStringList labels;
        for (QAction* action : tray.menu()->actions()) labels << (action->isSeparator() ? "---" : action->text());
        // Other tests rely on these positions: 0 opens, 1 shows the history, 2 is the status line,
        // 3 the separator and 4 exits.
        QCOMPARE(labels, (QStringList{"Open Halvane", "View backup history", QString::fromStdString(CONNECTING), "---",
                                      "Exit Halvane\u2026"}));
        const auto actions = tray.menu()->actions();
        QCOMPARE(tray.menu()->defaultAction(), actions[0]);
        QVERIFY(!actions[2]->isEnabled());
        QVERIFY(actions[0]->isEnabled() && actions[1]->isEnabled() && actions[4]->isEnabled());
        tray.stop();
    }

    // The expected sizes follow from a 64 × 64 box with the proportions kept: 256 × 128 is divided
    // by 4 and becomes 64 × 32, while 32 × 20 already fits and stays as it is.
    void artwork_is_shrunk_never_enlarged_data() {
        QTest::addColumn<QSize>("artwork");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("wide, larger") << QSize(256, 128) << QSize(64, 32);
        QTest::newRow("square, larger") << QSize(300, 300) << QSize(64, 64);
        QTest::newRow("smaller") << QSize(32, 20) << QSize(32, 20);
    }

    void artwork_is_shrunk_never_enlarged() {
        QFETCH(QSize, artwork);
        QFETCH(QSize, expected);
        TempDir dir;
        TrayEvents events;
        SystemTray tray(write_logo(dir, artwork.width(), artwork.height()), events);
        tray.start();
        QCOMPARE(kinds(events), QStringList{"tray_ready"});
        // A single size in the icon shows that the full artwork is not carried along beside the
        // shrunk one.
        QCOMPARE(tray.icon()->icon().availableSizes(), QList<QSize>{expected});
        tray.stop();
    }

    void unreadable_artwork_reports_error_data() {
        QTest::addColumn<QByteArray>("content");
        // Empty content means that the file is not written at all.
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not an image") << QByteArray("\x89PNG but not really");
    }

    void unreadable_artwork_reports_error() {
        QFETCH(QByteArray, content);
        TempDir dir;
        const auto path = dir / "halvane.png";
        if (!content.isEmpty()) halvane::testing::write_file(path, content.toStdString());
        TrayEvents events;
        SystemTray tray(path, events);
        tray.start();
        // Both rows end alike: an event on the queue instead of an exception, and no icon object
        // left behind.
        QCOMPARE(kinds(events), QStringList{"tray_error"});
        QVERIFY(!tray.available());
        QVERIFY(tray.icon() == nullptr);
        tray.stop();
        QCOMPARE(kinds(events), QStringList{});
    }

    // Indexes 2 and 3 are the disabled status line and the separator, which have no event to put.
    void menu_items_put_their_events_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("kind");
        QTest::newRow("Open Halvane") << 0 << "open";
        QTest::newRow("View backup history") << 1 << "history";
        QTest::newRow("Exit Halvane") << 4 << "exit";
    }

    void menu_items_put_their_events() {
        QFETCH(int, index);
        QFETCH(QString, kind);
        StartedTray started;
        started.tray.menu()->actions()[index]->trigger();
        QCOMPARE(kinds(started.events), QStringList{kind});
        // Only the queue is touched: the icon stays as it was.
        QVERIFY(started.tray.available());
    }

    // A double click opens just as a single one does; a context click and a middle click put
    // nothing on the queue.
    void activation_opens_data() {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("click") << QSystemTrayIcon::Trigger << QStringList{"open"};
        QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << QStringList{"open"};
        QTest::newRow("context") << QSystemTrayIcon::Context << QStringList{};
        QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << QStringList{};
    }

    void activation_opens() {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(QStringList, expected);
        StartedTray started;
        // Signals are public members in Qt, so the test can emit the icon's own signal for each
        // reason without a host producing it.
        emit started.tray.icon()->activated(reason);
        QCOMPARE(kinds(started.events), expected);
    }

    void clicking_the_docked_icon_opens() {
        StartedTray started;
        QTRY_VERIFY_WITH_TIMEOUT(visible_widget("QSystemTrayIconSys") != nullptr, 10000);
        QWidget* docked = visible_widget("QSystemTrayIconSys");
        QTRY_VERIFY_WITH_TIMEOUT(docked->windowHandle()->isExposed(), 10000);
        // The click goes to the docked window itself, which covers the way from a mouse event
        // through Qt's signal to the queue that an emitted signal leaves out.
        QTest::mouseClick(docked, Qt::LeftButton, {}, docked->rect().center());
        QCOMPARE(kinds(started.events), QStringList{"open"});
    }

    void long_status_is_cut_in_tooltip_only() {
        StartedTray started;
        // Multi-byte and non-BMP characters, so that counting bytes or UTF-16 units gives a different cut.
        std::string text = "Halvane \xc2\xb7 ";
        // The prefix has 10 code points and each round adds 2, which makes 150. The cut at 120
        // keeps the prefix and 55 whole pairs; the same text has 220 UTF-16 units and 431 bytes.
        for (int i = 0; i < 70; ++i) text += "\xc2\xb7\xf0\x9f\x99\x82";
        const QString whole = QString::fromStdString(text);
        QCOMPARE(whole.toUcs4().size(), 150);

        started.tray.set_status(text);
        QCOMPARE(started.tray.tooltip(), code_point_prefix(whole, 120));
        QCOMPARE(started.tray.tooltip().toUcs4().size(), 120);
        // The menu has no such limit: it and status() keep all 150 code points.
        QCOMPARE(started.tray.menu()->actions()[2]->text(), whole);
        QCOMPARE(started.tray.status(), text);
    }

    void same_status_does_not_rewrite_menu() {
        StartedTray started;
        const std::string schedules = "Halvane \xc2\xb7 Schedules active";
        started.tray.set_status(schedules);
        // status_updates counts the writes to the menu, so a repeat that leaves it at 1 was
        // recognised as the same text and skipped.
        QCOMPARE(started.tray.status_updates(), 1);
        started.tray.set_status(schedules);
        QCOMPARE(started.tray.status_updates(), 1);
        QCOMPARE(started.tray.tooltip(), QString::fromStdString(schedules));

        started.tray.set_status("Halvane \xc2\xb7 Reconnecting");
        QCOMPARE(started.tray.status_updates(), 2);
        QCOMPARE(started.tray.menu()->actions()[2]->text(), QString::fromStdString("Halvane \xc2\xb7 Reconnecting"));
        QCOMPARE(kinds(started.events), QStringList{});
    }

    // A status set before start is stored and then takes the place of the Connecting text, so a
    // state that is known early is not lost.
    void status_before_start_is_used_at_start() {
        TempDir dir;
        TrayEvents events;
        SystemTray tray(write_logo(dir, 128, 128), events);
        const std::string signin = "Halvane \xc2\xb7 Sign-in required";
        tray.set_status(signin);
        QCOMPARE(tray.status(), signin);
        tray.start();
        QCOMPARE(kinds(events), QStringList{"tray_ready"});
        QCOMPARE(tray.tooltip(), QString::fromStdString(signin));
        QCOMPARE(tray.menu()->actions()[2]->text(), QString::fromStdString(signin));
        tray.stop();
    }

    void notify_shows_balloon_only_when_available() {
        TempDir dir;
        TrayEvents events;
        SystemTray tray(write_logo(dir, 64, 64), events);
        tray.notify("Dropped before start");
        // Gives a balloon the chance to appear, so that its absence means the message was dropped
        // and not merely delayed.
        QCoreApplication::processEvents();
        QVERIFY(visible_widget("QBalloonTip") == nullptr);
        QCOMPARE(kinds(events), QStringList{});

        tray.start();
        QCOMPARE(kinds(events), QStringList{"tray_ready"});
        QTRY_VERIFY_WITH_TIMEOUT(visible_widget("QSystemTrayIconSys") != nullptr, 10000);
        tray.notify("Backup finished");
        QTRY_VERIFY_WITH_TIMEOUT(visible_widget("QBalloonTip") != nullptr, 5000);
        QStringList texts;
        // The balloon shows its title and message in labels; the title is "Halvane Backup" and the
        // message is the argument of notify.
        for (QLabel* label : visible_widget("QBalloonTip")->findChildren<QLabel*>()) texts << label->text();
        QVERIFY2(texts.contains("Halvane Backup"), qPrintable(texts.join(" | ")));
        QVERIFY2(texts.contains("Backup finished"), qPrintable(texts.join(" | ")));

        // Stopping takes the balloon away with the icon, and later balloons are dropped.
        tray.stop();
        QTRY_VERIFY_WITH_TIMEOUT(visible_widget("QBalloonTip") == nullptr, 5000);
        tray.notify("Dropped after stop");
        QCoreApplication::processEvents();
        QVERIFY(visible_widget("QBalloonTip") == nullptr);
    }

    void stop_is_final_and_quiet() {
        StartedTray started;
        started.tray.stop();
        started.tray.stop();
        QVERIFY(!started.tray.available());
        QVERIFY(started.tray.icon() == nullptr);
        QVERIFY(started.tray.menu() == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(visible_widget("QSystemTrayIconSys") == nullptr, 5000);

        // No watcher is left to speak later.
        QVERIFY(!started.tray.watching());
        QCOMPARE(kinds(started.events), QStringList{});

        // A start after stop is ignored without a tray_error, so the queue stays empty too.
        started.tray.start();
        QVERIFY(started.tray.icon() == nullptr);
        QVERIFY(!started.tray.available());
        started.tray.set_status("Halvane \xc2\xb7 Reconnecting");
        QCOMPARE(started.tray.status_updates(), 0);
        QCOMPARE(kinds(started.events), QStringList{});
    }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
