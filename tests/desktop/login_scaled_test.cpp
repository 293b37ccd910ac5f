// The sign-in screen at 150 % display scale, where the screen offers two thirds of its pixels as room: the line
// naming the account site is shown whole, wrapped within the form column when the column is too narrow for it,
// at the window's usual and smallest sizes.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QtTest>

#include "desktop/login_screen.h"
#include "desktop/support/desktop_support.h"

using halvane::desktop::HalvaneApp;
using namespace halvane::testing;
using namespace std::chrono_literals;

namespace {

QLabel* label_starting(QWidget* root, const QString& start) {
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text().startsWith(start)) return label;
    return nullptr;
}

}  // namespace

class LoginScaledTest : public QObject {
    Q_OBJECT

private slots:
    void the_site_line_is_never_cut_off_data() {
        QTest::addColumn<bool>("smallest");
        QTest::newRow("usual size") << false;
        QTest::newRow("smallest size") << true;
    }

    void the_site_line_is_never_cut_off() {
        QFETCH(bool, smallest);
        QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.5);
        DesktopSandbox sandbox;
        sandbox.write_config(halvane::ordered_json{{"server_url", "http://127.0.0.1:1"}});
        auto timings = DesktopSandbox::fast_timings();
        timings.first_check = 1h;
        auto app = sandbox.make_app(false, std::nullopt, timings);
        QVERIFY(wait_until([&] { return app->login_screen() != nullptr; }));
        QWidget* window = app->window();
        if (smallest) window->resize(window->minimumSize());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(wait_until([&] { return !smallest || window->width() == window->minimumWidth(); }));
        QCoreApplication::processEvents();

        QLabel* line = label_starting(app->login_screen(), "Create accounts and manage plans at ");
        QVERIFY(line);
        QCOMPARE(line->text(), QString("Create accounts and manage plans at backup.halvane.com"));
        // Whole: the label lies within the screen, and its height holds every line its width gives.
        const QRect shown(line->mapTo(app->login_screen(), QPoint(0, 0)), line->size());
        QVERIFY2(app->login_screen()->rect().contains(shown), qPrintable(QString("label at %1,%2 %3x%4 in %5 wide")
                                                                             .arg(shown.x())
                                                                             .arg(shown.y())
                                                                             .arg(shown.width())
                                                                             .arg(shown.height())
                                                                             .arg(app->login_screen()->width())));
        const QFontMetrics metrics(line->font());
        const QRect needed =
            metrics.boundingRect(QRect(0, 0, line->width(), 10000), Qt::TextWordWrap | Qt::AlignLeft, line->text());
        QVERIFY2(needed.width() <= line->width() && needed.height() <= line->height(),
                 qPrintable(QString("needs %1x%2, has %3x%4")
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(line->width())
                                .arg(line->height())));
    }
};

int main(int argc, char** argv) {
    // 150 % display scale; Qt reads it when the screens are created.
    qputenv("QT_SCALE_FACTOR", "1.5");
    QApplication app(argc, argv);
    LoginScaledTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "login_scaled_test.moc"
