// The theme on a display scaled to 200 %: button faces and icons are drawn for the device pixels and nothing
// of them is cut off.
#include <QApplication>
#include <QFrame>
#include <QtTest>
#include <algorithm>

#include "desktop/ui/icons.h"
#include "desktop/ui/ui_theme.h"

using namespace halvane::desktop;

namespace {

// The rectangle of the pixels that the icon covers by more than a tenth (the filter's faint spread aside).
QRect ink_bounds(const QImage& image) {
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > 25) bounds |= QRect(x, y, 1, 1);
    return bounds;
}

}  // namespace

class ThemeScaledTest : public QObject {
    Q_OBJECT

private slots:
    void the_display_is_scaled() {
        QWidget widget;
        QCOMPARE(widget.devicePixelRatioF(), 2.0);
    }

    void button_faces_use_the_device_pixels() {
        QFrame card;
        fill_background(&card, QColor(COLORS.panel));
        RoundedButton button(&card, QStringLiteral("Back up now"), {}, COLORS);
        card.resize(400, 100);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        const QSize size = button.sizeHint();
        QCOMPARE(button.size(), size);
        QCOMPARE(button.normal_image.size(), size * 2);
        QCOMPARE(button.normal_image.devicePixelRatio(), 2.0);
        QCOMPARE(button.disabled_image.size(), size * 2);

        const QImage image = button.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), size * 2);
        const int w = image.width() - 1, h = image.height() - 1;
        for (const QPoint corner : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h)})
            QCOMPARE(image.pixelColor(corner), QColor(COLORS.panel));
        QCOMPARE(image.pixelColor(10, h / 2), QColor(COLORS.blue2));
        QCOMPARE(image.pixelColor(w - 10, h / 2), QColor(COLORS.blue2));
        // The face's edges are soft only at the rounded corners: the middle of every side is the face colour.
        QCOMPARE(image.pixelColor(w / 2, 0), QColor(COLORS.blue2));
        QCOMPARE(image.pixelColor(0, h / 2), QColor(COLORS.blue2));
        // The white text lies wholly inside the face, centred, with the 15-pixel margins of the face. (The
        // black surround of a second button leaves the text the only light pixels.)
        RoundedButton dark(&card, QStringLiteral("Back up now"), {}, COLORS, false, QColor(Qt::black));
        const QImage on_black = dark.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QRect text;
        for (int y = 0; y < on_black.height(); ++y)
            for (int x = 0; x < on_black.width(); ++x)
                if (on_black.pixelColor(x, y).lightness() > 200) text |= QRect(x, y, 1, 1);
        QVERIFY(!text.isEmpty());
        QVERIFY2(text.left() >= 20 && text.right() <= w - 20, qPrintable(QString::number(text.left())));
        QVERIFY(text.top() >= 10 && text.bottom() <= h - 10);
        QVERIFY(std::abs(text.left() - (w - text.right())) <= 6);

        // A new text redraws both faces for the device pixels.
        button.set_text(QStringLiteral("Saving…"));
        QCOMPARE(button.normal_image.size(), button.sizeHint() * 2);
        QCOMPARE(button.disabled_image.devicePixelRatio(), 2.0);
    }

    void icons_use_the_device_pixels() {
        QWidget widget;
        for (const char* name : ICON_NAMES) {
            const QIcon icon = icon_image(&widget, name, 20);
            const QPixmap pixmap = icon.pixmap(QSize(20, 20), 2.0);
            QCOMPARE(pixmap.size(), QSize(40, 40));
            QCOMPARE(pixmap.devicePixelRatio(), 2.0);
            const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
            const QRect ink = ink_bounds(image);
            QVERIFY2(!ink.isEmpty(), name);
            // The icon at twice the pixels keeps its margins: its ink starts at or after grid 1 (3 pixels of
            // 40, less the filter's spread) and never touches the first row or column.
            QVERIFY2(ink.left() >= 1 && ink.top() >= 1, name);
            QVERIFY2(ink.bottom() <= 38, name);
        }
        // The largest size at 2× draws 512 pixels, past icon_bitmap's own limit of 256.
        const QPixmap large = icon_image(&widget, "cloud", 256).pixmap(QSize(256, 256), 2.0);
        QCOMPARE(large.size(), QSize(512, 512));
    }
};

int main(int argc, char** argv) {
    // The scale must be set before the application exists; Qt reads it when the screens are created.
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    ThemeScaledTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "theme_scaled_test.moc"
