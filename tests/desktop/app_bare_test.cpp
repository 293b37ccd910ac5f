// The controller on a display without a notification area: the icon's failure is reported once, and closing the
// window minimises it instead of hiding it, so the client can never vanish without a way back.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "desktop/support/desktop_support.h"

using namespace halvane;
using namespace halvane::testing;

class AppBareTest : public QObject {
    Q_OBJECT

private slots:
    void without_a_notification_area_closing_minimises();
};

void AppBareTest::without_a_notification_area_closing_minimises() {
    DesktopSandbox sandbox;
    sandbox.write_config();
    QStringList titles;
    const auto record_and_close = [&](QWidget* dialog) {
        titles << dialog_title(dialog);
        press(dialog, QMessageBox::Ok);
    };
    when_dialog(record_and_close);
    auto app = sandbox.make_app();
    QVERIFY(wait_until([&] { return titles.contains("Tray icon unavailable"); }));
    QVERIFY(!app->tray().available());
    QVERIFY(app->window()->isVisible());

    when_dialog(record_and_close);
    app->window()->close();  // the close button
    QVERIFY(wait_until([&] { return titles.contains("Background protection"); }));
    QVERIFY(app->window()->isMinimized() || app->window()->windowState().testFlag(Qt::WindowMinimized));
    QVERIFY(!app->background());

    // Both notices come once per process.
    app->window()->showNormal();
    app->hide_window();
    app->tray_events().put("tray_error");
    QVERIFY(wait_until([&] { return app->tray_events().size() == 0; }));  // served by a poll
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(titles.count("Tray icon unavailable"), 1);
    QCOMPARE(titles.count("Background protection"), 1);
}

QTEST_MAIN(AppBareTest)
#include "app_bare_test.moc"
