// The theme (fonts, style sheet), RoundedButton and the icon set.
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <string>

#include "desktop/ui/icons.h"
#include "desktop/ui/ui_theme.h"
#include "util/errors.h"

using namespace halvane::desktop;

namespace {

// Checks icons, image scaling, the theme and the rounded button by rendering them and measuring
// pixels and sizes, with no stored reference images. The small helpers reduce a thrown error to
// text, two colours to one difference and an image to its strongest alpha, and the tests compare
// those with limits that leave room for antialiasing. Tests of layout show their window and wait
// for it first, because sizes are settled only then.
QString error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const halvane::ValueError& error) {
        // Only ValueError is turned into text; any other exception leaves the helper and fails the
        // test.
        return QString::fromStdString(error.what());
    }
    // Matches none of the expected messages, so a call that wrongly succeeds shows up clearly in
    // the comparison.
    return QStringLiteral("<no ValueError>");
}

// The largest difference of a single channel, ignoring alpha: #2563eb against #2388ee differs by
// 2, 37 and 3, which gives 37.
int distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// A fully transparent or empty image gives 0.
int max_alpha(const QImage& image) {
    int top = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) top = std::max(top, image.pixelColor(x, y).alpha());
    return top;
}

// The largest alpha on the image's outermost rows and columns.
int edge_alpha(const QImage& image) {
    int top = 0;
    // Taken from the width and used for rows as well, so the image must be square.
    const int last = image.width() - 1;
    for (int i = 0; i <= last; ++i)
        top = std::max({top, image.pixelColor(i, 0).alpha(), image.pixelColor(i, last).alpha(),
                        image.pixelColor(0, i).alpha(), image.pixelColor(last, i).alpha()});
    return top;
}

// Drops the alpha channel, so grabbed pixels compare equal to the opaque theme colours.
QImage grab(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

// Has no fields, so what one test can leave to the next is application-wide state, such as the
// font set by the theme.
class ThemeIconsTest : public QObject {
    Q_OBJECT

private slots:
    void unknown_names_and_sizes_out_of_range_fail() {
        QCOMPARE(error_of([] { icon_bitmap("sparkle"); }), QStringLiteral("Unknown icon: sparkle"));
        // Names are case-sensitive: "folder" exists, "Folder" does not. The null widget shows that
        // this error needs no window.
        QCOMPARE(error_of([] { icon_image(nullptr, "Folder"); }), QStringLiteral("Unknown icon: Folder"));
        const QString size_error = QStringLiteral("Icon size must be between 8 and 256 pixels");
        // Both limits are inclusive: 7 and 257 fail here, while 8 and 256 give images of exactly
        // that size below.
        QCOMPARE(error_of([] { icon_bitmap("folder", 7); }), size_error);
        QCOMPARE(error_of([] { icon_bitmap("folder", 257); }), size_error);
        QCOMPARE(error_of([] { icon_image(nullptr, "folder", 0); }), size_error);
        QCOMPARE(icon_bitmap("folder", 8).size(), QSize(8, 8));
        QCOMPARE(icon_bitmap("folder", 256).size(), QSize(256, 256));
    }

    void every_icon_renders_inside_its_square() {
        // Pins the size of the set, so adding or removing an icon means changing this number too.
        QCOMPARE(ICON_NAMES.size(), size_t(26));
        for (const char* name : ICON_NAMES) {
            for (const int size : {20, 48}) {
                const QImage image = icon_bitmap(name, size);
                QCOMPARE(image.size(), QSize(size, size));
                QVERIFY2(image.hasAlphaChannel(), name);
                // At least one pixel must be almost opaque, which catches an icon that comes out
                // blank or washed out.
                QVERIFY2(max_alpha(image) >= 240, name);
                // Every icon keeps to the grid's 1..23 range, so no stroke runs along the canvas edge where it
                // would be cut; only the cloud's right-hand puff (grid x = 23) reaches into the last column.
                if (std::string(name) != "cloud")
                    QVERIFY2(edge_alpha(image) <= 80,
                             qPrintable(
                                 QStringLiteral("%1 at %2: edge alpha %3").arg(name).arg(size).arg(edge_alpha(image))));
                int first = 0;  // the first row and column and the last row are clear for the cloud too
                for (int i = 0; i < size; ++i)
                    first = std::max({first, image.pixelColor(i, 0).alpha(), image.pixelColor(0, i).alpha(),
                                      image.pixelColor(i, size - 1).alpha()});
                QVERIFY2(first <= 80, name);
            }
        }
        // A transparent corner and the middle of a stroke: the stop square's left edge at grid x = 5.
        const QImage stop = icon_bitmap("stop", 48);
        QCOMPARE(stop.pixelColor(1, 1).alpha(), 0);
        // Row 24 is the middle of the 48-pixel canvas, so the sample meets the upright edge away
        // from the square's corners.
        QVERIFY(stop.pixelColor(11, 24).alpha() >= 250);
        // The square is an outline, so its centre stays clear.
        QCOMPARE(stop.pixelColor(24, 24).alpha(), 0);
    }

    // Half a pixel of ink inside one pixel gives an alpha of about 128, so the limit here is 96
    // instead of the 240 asked at the larger sizes.
    void strokes_survive_at_size_8() {
        // Strokes of two canvas pixels (a half pixel after the reduction) still leave visible ink.
        for (const char* name : ICON_NAMES) QVERIFY2(max_alpha(icon_bitmap(name, 8)) >= 96, name);
    }

    void opaque_pixels_have_the_requested_colour() {
        for (const QColor color : {QColor("#2563eb"), QColor("#64758c"), QColor("#16835c")}) {
            for (const char* name : {"folder", "file", "check", "stop"}) {
                const QImage image = icon_bitmap(name, 28, color);
                int opaque = 0;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor pixel = image.pixelColor(x, y);
                        // Fainter pixels are left out, because the colour of a nearly transparent
                        // antialiased pixel can be imprecise.
                        if (pixel.alpha() >= 200) {
                            ++opaque;
                            QVERIFY2(distance(pixel, color) <= 6, name);
                        }
                    }
                // Without this count an empty image would pass, as no pixel would ever reach the
                // colour check.
                QVERIFY2(opaque > 10, name);
            }
        }
    }

    void icon_image_is_tagged_with_the_widget_ratio() {
        QWidget widget;
        const QIcon icon = icon_image(&widget, "folder", 28);
        // On a screen with ratio 2 the pixmap holds 56 by 56 real pixels but still reports 28 by
        // 28, so an icon with a missing ratio tag fails here.
        const QPixmap pixmap = icon.pixmap(QSize(28, 28), widget.devicePixelRatioF());
        QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(28, 28));
        QCOMPARE(pixmap.devicePixelRatio(), widget.devicePixelRatioF());
    }

    void fit_square_shrinks_but_never_enlarges() {
        QImage wide(300, 150, QImage::Format_ARGB32);
        wide.fill(QColor("#2388ee"));
        // The longer side sets the scale: 42 / 300 = 0.14, and 150 * 0.14 = 21.
        const QImage small = fit_square(wide, 42);
        QCOMPARE(small.size(), QSize(42, 21));
        // A flat colour stays flat through the filter (no ringing, weights sum to one).
        QVERIFY(distance(small.pixelColor(0, 0), QColor("#2388ee")) <= 1);
        // The corner pixels matter most, since there the filter reaches past the image and its
        // weights have to be balanced again.
        QVERIFY(distance(small.pixelColor(41, 20), QColor("#2388ee")) <= 1);
        QCOMPARE(small.pixelColor(20, 10).alpha(), 255);
        // At 30 by 20 the image already fits into 42, so its size is kept.
        QCOMPARE(fit_square(wide.copy(0, 0, 30, 20), 42).size(), QSize(30, 20));
        // lanczos_resize() takes the exact size asked for and does not keep the proportions,
        // unlike fit_square().
        QCOMPARE(lanczos_resize(wide, 7, 90).size(), QSize(7, 90));

        // The logo of the checkout.
        const QImage logo(QStringLiteral(HALVANE_SOURCE_DIR "/assets/halvane.png"));
        // QImage reports a missing or unreadable file only by being null.
        QVERIFY(!logo.isNull());
        for (const int size : {42, 64, 72}) {
            const QImage mark = fit_square(logo, size);
            // Holds only while the logo's longer side has at least 72 pixels, because fit_square()
            // does not enlarge.
            QCOMPARE(std::max(mark.width(), mark.height()), size);
            QCOMPARE(mark.pixelColor(0, 0).alpha(), 0);  // transparent around the cloud
            QVERIFY(max_alpha(mark) == 255);
        }
    }

    void fonts_and_style_sheet() {
        const QFont regular = ui_font(Face::regular, 10);
        QCOMPARE(regular.family(), QStringLiteral("Segoe UI"));
        QCOMPARE(regular.pointSizeF(), 10.0);
        const QFont semibold = ui_font(Face::semibold, 9);
        // value(0) gives an empty string for an empty list, so a missing family fails the
        // comparison instead of crashing.
        QCOMPARE(semibold.families().value(0), QStringLiteral("Segoe UI Semibold"));
        QCOMPARE(semibold.weight(), QFont::DemiBold);
        QCOMPARE(ui_font(Face::bold, 9).weight(), QFont::Bold);
        // The face actually drawn is Segoe UI or the named sans-serif fallback, never the font mapper's own
        // pick (a serif face under Wine).
        for (const QFont& font : {regular, semibold}) {
            // QFont repeats the family that was requested; QFontInfo tells which one was matched
            // on this machine.
            const QString drawn = QFontInfo(font).family();
            QVERIFY2(drawn.startsWith(QLatin1String("Segoe UI")) || drawn == QLatin1String("DejaVu Sans"),
                     qPrintable(drawn));
        }

        const QString sheet = theme_style_sheet(COLORS);
        // A remaining percent sign would point to a placeholder that was not filled in, so the
        // sheet may not contain a literal one either.
        QVERIFY(!sheet.contains(QLatin1Char('%')));
        for (const char* part : {"QHeaderView::section", "QProgressBar::chunk", "QTabBar::tab:selected", "#eaf1fc",
                                 "#2563eb", "padding: 10px 18px", "padding: 10px 12px"})
            QVERIFY2(sheet.contains(QLatin1String(part)), part);
        // A plain QWidget rule would also match every subclass and so restyle all widgets below
        // the root.
        QVERIFY(!sheet.contains(QLatin1String("QWidget {")));

        QWidget root;
        // Acts on two levels: the sheet goes to this widget, while the font goes to the whole
        // application and outlives the widget.
        apply_theme(&root, COLORS);
        QCOMPARE(root.styleSheet(), sheet);
        QCOMPARE(QApplication::font().family(), QStringLiteral("Segoe UI"));
        QCOMPARE(QApplication::font().pointSizeF(), 10.0);
        auto* layout = new QVBoxLayout(&root);
        auto* tree = new QTreeWidget(&root);
        new QTreeWidgetItem(tree, {QStringLiteral("Documents")});
        auto* bar = new QProgressBar(&root);
        layout->addWidget(tree);
        layout->addWidget(bar);
        root.show();
        // Row and bar heights come from the style sheet and the layout, which are applied once the
        // window is shown.
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        QCOMPARE(tree->visualItemRect(tree->topLevelItem(0)).height(), 34);
        QCOMPARE(bar->height(), 7);
        QVERIFY(!bar->isTextVisible());
        root.setStyleSheet(QString());
    }

    void button_takes_the_size_of_its_text() {
        QWidget parent;
        auto* layout = new QHBoxLayout(&parent);
        int clicks = 0;
        auto* button = new RoundedButton(
            &parent, QStringLiteral("Back up now"), [&] { ++clicks; }, COLORS);
        layout->addWidget(button);
        // Takes up the spare width, so the button keeps the width of its hint.
        layout->addStretch();
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        const QFontMetrics metrics(ui_font(Face::bold, 9));
        // The text line plus 20 pixels, but no less than 38: a line spacing of 15 gives 38, one of
        // 22 gives 42.
        const int height = std::max(38, metrics.lineSpacing() + 20);
        QCOMPARE(button->sizeHint(), QSize(metrics.horizontalAdvance(QStringLiteral("Back up now")) + 30, height));
        QCOMPARE(button->size(), button->sizeHint());
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(button->focusPolicy(), Qt::StrongFocus);

        button->set_text(QStringLiteral("Saving…"));
        const int saving = metrics.horizontalAdvance(QStringLiteral("Saving…")) + 30;
        QCOMPARE(button->text(), QStringLiteral("Saving…"));
        QCOMPARE(button->sizeHint(), QSize(saving, height));
        // The hint changes at once, but the layout resizes the button later through a posted
        // event, so the width is polled.
        QTRY_COMPARE(button->width(), saving);
        // Both prepared images must follow the new text, not just the one on display, or disabling
        // the button would bring back the old size.
        QCOMPARE(button->normal_image.deviceIndependentSize(), QSizeF(saving, height));
        QCOMPARE(button->disabled_image.deviceIndependentSize(), QSizeF(saving, height));

        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(clicks, 1);
        button->setFocus();
        // The keyboard must reach the same callback as the mouse, and each press may call it only
        // once.
        QTest::keyClick(button, Qt::Key_Space);
        QCOMPARE(clicks, 2);
    }

    void disabled_button_shows_the_line_face() {
        QFrame card;
        fill_background(&card, QColor(COLORS.panel));
        // Declared after its parent so that it is destroyed first; otherwise the card would try to
        // delete an object on the stack.
        RoundedButton button(&card, QStringLiteral("Restore"), {}, COLORS);
        button.show();
        const int middle = button.height() / 2;
        // The button is 30 pixels wider than its text, so x = 6 at half height meets the plain
        // face and not a letter.
        QCOMPARE(grab(button).pixelColor(6, middle), QColor(COLORS.blue2));
        // The copy shares its data and cache key with the original, and painting the button's
        // image again would change that key, which makes the comparison below a test for
        // redrawing.
        const QImage before = button.normal_image;
        button.setEnabled(false);
        const QImage face = grab(button);
        QCOMPARE(face.pixelColor(6, middle), QColor(COLORS.line));
        // The text is drawn in muted: the pixel of the face most unlike the face colour is muted.
        QColor darkest = QColor(COLORS.line);
        for (int y = 0; y < face.height(); ++y)
            for (int x = 0; x < face.width(); ++x)
                if (face.pixelColor(x, y).lightness() < darkest.lightness()) darkest = face.pixelColor(x, y);
        // Letter strokes are antialiased and may not reach the pure colour, hence a margin of 12.
        // Had no darker pixel been found, the line colour itself would be compared here.
        QVERIFY(distance(darkest, QColor(COLORS.muted)) <= 12);
        // The state change only swaps the prepared images.
        QCOMPARE(button.normal_image.cacheKey(), before.cacheKey());
        button.setEnabled(true);
        QCOMPARE(grab(button).pixelColor(6, middle), QColor(COLORS.blue2));
    }

    void corners_show_the_surface() {
        QFrame page;
        fill_background(&page, QColor(COLORS.bg));
        QFrame card(&page);
        fill_background(&card, QColor(COLORS.panel));
        RoundedButton on_card(&card, QStringLiteral("Edit"), {}, COLORS, true);
        RoundedButton on_page(&page, QStringLiteral("Edit"), {}, COLORS, true);
        // An explicit surface takes precedence over the background of the parent, which the other
        // two buttons pick up.
        RoundedButton chosen(&page, QStringLiteral("Edit"), {}, COLORS, false, QColor(COLORS.panel2));
        // The nearest background counts: the card lies on the page, yet its button takes the
        // card's panel colour.
        QCOMPARE(on_card.surface, QColor(COLORS.panel));
        QCOMPARE(on_page.surface, QColor(COLORS.bg));
        QCOMPARE(on_card.face, QColor(COLORS.panel2));
        QCOMPARE(on_card.disabled_face, QColor(COLORS.line));
        QVERIFY(on_card.secondary);
        QVERIFY(!chosen.secondary);
        for (auto [button, surface] :
             {std::pair{&on_card, COLORS.panel}, std::pair{&on_page, COLORS.bg}, std::pair{&chosen, COLORS.panel2}}) {
            button->show();
            const QImage image = grab(*button);
            const int w = image.width() - 1, h = image.height() - 1;
            // The four corner pixels lie outside the rounded shape, so a wrong surface colour
            // would show there as a visible square.
            for (const QPoint corner : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h)})
                QCOMPARE(image.pixelColor(corner), QColor(surface));
            // Both samples lie on the straight parts of the outline, close to the left and top
            // edges, so the face must reach almost to the border.
            QCOMPARE(image.pixelColor(5, h / 2), button->face);
            QCOMPARE(image.pixelColor(w / 2, 1), button->face);
        }
    }
};

// Creates the QApplication that the widgets and fonts need, then runs the private slots as tests.
QTEST_MAIN(ThemeIconsTest)
#include "theme_icons_test.moc"
