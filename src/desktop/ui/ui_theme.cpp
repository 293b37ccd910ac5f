// The client's look: the palette, the fonts, the one style sheet of the standard widgets and the
// rounded button whose face is a prepared image.
#include "desktop/ui/ui_theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <algorithm>
#include <cmath>

#include "desktop/ui/icons.h"

namespace halvane::desktop {

namespace {

// Where Segoe UI is missing (Linux, Wine) the same sans-serif face everywhere: without a named fallback,
// Windows' font mapper (Wine's above all) picks a serif face.
const QString FALLBACK_FAMILY = QStringLiteral("DejaVu Sans");

}  // namespace

QFont ui_font(Face face, double points) {
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), FALLBACK_FAMILY});
    font.setStyleHint(QFont::SansSerif);
    switch (face) {
        case Face::regular:
            font.setWeight(QFont::Normal);
            break;
        case Face::semibold:
            // "Segoe UI Semibold" is a family of its own on Windows; elsewhere the demi-bold weight of "Segoe UI"
            // (or of the fallback family) stands in for it.
            font.setFamilies({QStringLiteral("Segoe UI Semibold"), QStringLiteral("Segoe UI"), FALLBACK_FAMILY});
            font.setWeight(QFont::DemiBold);
            break;
        case Face::bold:
            font.setWeight(QFont::Bold);
            break;
    }
    font.setPointSizeF(points);
    return font;
}

QString theme_style_sheet(const Colors& c) {
    // Only the widgets that the theme restyles have rules: frames take their colour from fill_background and
    // buttons read their surroundings from the palette, which a blanket background rule would override.
    QString sheet = QStringLiteral(R"(
QTreeView, QTableView, QListView {
    background: %panel; color: %text; border: none; outline: 0;
    selection-background-color: %panel2; selection-color: %blue2;
}
QTreeView::item { height: 34px; border: none; }
QTreeView::item:selected, QTableView::item:selected, QListView::item:selected { background: %panel2; color: %blue2; }
QTreeView::branch:selected { background: %panel2; }
QTableView { gridline-color: %line; }
QHeaderView { background: %bg; border: none; }
QHeaderView::section {
    background: %bg; color: %muted; border: none; padding: 10px 12px;
    font-family: "Segoe UI Semibold", "Segoe UI", "DejaVu Sans"; font-size: 9pt; font-weight: 600;
}
QHeaderView::section:hover { background: %panel2; }
QTableCornerButton::section { background: %bg; border: none; }
QLineEdit, QComboBox {
    background: %panel; color: %text; border: 1px solid %line; padding: 8px;
    selection-background-color: %panel2; selection-color: %text;
}
QLineEdit:read-only, QComboBox:!editable { background: %panel; color: %text; }
QLineEdit:disabled, QComboBox:disabled { color: %muted; }
QComboBox { padding-right: 30px; }
QComboBox::drop-down {
    subcontrol-origin: border; subcontrol-position: center right; width: 30px; border: none; background: none;
}
QComboBox::down-arrow {
    width: 0px; height: 0px; border-top: 5px solid %muted; border-left: 5px solid %clear;
    border-right: 5px solid %clear; border-bottom: 0px;
}
QComboBox::down-arrow:disabled { border-top-color: %line; }
QComboBox QAbstractItemView {
    background: %panel; color: %text; border: 1px solid %line; outline: 0;
    selection-background-color: %panel2; selection-color: %text;
}
QDialog { background: %bg; color: %text; }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QDialog QPushButton {
    background: %panel2; color: %text; border: none; border-radius: 9px;
    padding: 9px 18px; min-width: 64px; font-weight: bold;
}
QDialog QPushButton:default { background: %blue2; color: #ffffff; }
QDialog QPushButton:pressed { color: %blue2; }
QDialog QPushButton:default:pressed { color: #ffffff; }
QDialog QPushButton:focus { outline: none; border: 2px solid %blue2; padding: 7px 16px; }
QDialog QPushButton:disabled { background: %line; color: %muted; }
QProgressBar {
    background: %panel2; border: none; min-height: 7px; max-height: 7px; qproperty-textVisible: false;
}
QProgressBar::chunk { background: %blue2; border: none; }
QTabWidget::pane { background: %bg; border: none; }
QTabWidget::tab-bar { left: 0px; }
QTabBar { background: %bg; }
QTabBar::tab { background: %bg; color: %muted; border: none; padding: 10px 18px; }
QTabBar::tab:selected { background: %panel; color: %blue2; }
QScrollBar:vertical { background: %panel; width: 13px; margin: 0px; border: none; }
QScrollBar:horizontal { background: %panel; height: 13px; margin: 0px; border: none; }
QScrollBar::handle { background: %line; border: none; border-radius: 4px; }
QScrollBar::handle:vertical { min-height: 28px; margin: 2px 3px; }
QScrollBar::handle:horizontal { min-width: 28px; margin: 3px 2px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)");
    // Longer keys first, so that "%panel" does not eat the start of "%panel2".
    const std::pair<const char*, const char*> keys[] = {
        {"%panel2", c.panel2}, {"%panel", c.panel}, {"%blue2", c.blue2}, {"%blue", c.blue},
        {"%bg", c.bg},         {"%line", c.line},   {"%text", c.text},   {"%muted", c.muted},
    };
    for (const auto& [key, value] : keys) sheet.replace(QLatin1String(key), QLatin1String(value));
    // The drop-down arrow is a triangle of borders: its sides must be nearly, not fully, transparent, since Qt
    // leaves a fully transparent border out of the corner joins and the top border would stay a bar.
    const QColor panel(c.panel);
    sheet.replace(QLatin1String("%clear"),
                  QStringLiteral("rgba(%1, %2, %3, 1)").arg(panel.red()).arg(panel.green()).arg(panel.blue()));
    return sheet.trimmed() + QLatin1Char('\n');
}

void apply_theme(QWidget* root, const Colors& colors) {
    QApplication::setFont(ui_font(Face::regular, 10));
    // The palette gives unstyled widgets the theme's text and page colours, and what RoundedButton reads as
    // its surroundings; it is the application's, so dialogs and secondary windows share it.
    QPalette palette = QApplication::palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, QColor(colors.bg));
        palette.setColor(group, QPalette::WindowText, QColor(colors.text));
        palette.setColor(group, QPalette::Base, QColor(colors.panel));
        palette.setColor(group, QPalette::AlternateBase, QColor(colors.bg));
        palette.setColor(group, QPalette::Text, QColor(colors.text));
        palette.setColor(group, QPalette::Button, QColor(colors.panel2));
        palette.setColor(group, QPalette::ButtonText, QColor(colors.text));
        palette.setColor(group, QPalette::Highlight, QColor(colors.panel2));
        palette.setColor(group, QPalette::HighlightedText, QColor(colors.blue2));
        palette.setColor(group, QPalette::PlaceholderText, QColor(colors.muted));
        palette.setColor(group, QPalette::ToolTipBase, QColor(colors.panel));
        palette.setColor(group, QPalette::ToolTipText, QColor(colors.text));
    }
    palette.setColor(QPalette::Disabled, QPalette::Window, QColor(colors.bg));
    palette.setColor(QPalette::Disabled, QPalette::Base, QColor(colors.panel));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(colors.muted));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(colors.muted));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(colors.muted));
    QApplication::setPalette(palette);
    if (root) root->setStyleSheet(theme_style_sheet(colors));
}

void fill_background(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setBackgroundRole(QPalette::Window);
    widget->setAutoFillBackground(true);
}

namespace {

// The parent, polished before the button becomes its child: polishing a parent polishes its children too, and
// a half-built button would then take a font change before its own members exist.
QWidget* _polished(QWidget* parent) {
    if (parent) parent->ensurePolished();
    return parent;
}

QColor _surroundings(QWidget* parent) {
    if (!parent) return QApplication::palette().color(QPalette::Window);
    return parent->palette().color(parent->backgroundRole());
}

// The face: an opaque image of the surface colour with a rounded rectangle of the face colour over all of
// it, drawn at twice the size and reduced with the Lanczos filter.
QImage _face_image(const QSize& size, qreal ratio, const QColor& surface, const QColor& face) {
    const int width = std::max(1, int(std::lround(size.width() * ratio)));
    const int height = std::max(1, int(std::lround(size.height() * ratio)));
    QImage large(2 * width, 2 * height, QImage::Format_ARGB32_Premultiplied);
    large.fill(surface.rgb());
    {
        QPainter painter(&large);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const qreal radius = 18.0 * ratio;
        path.addRoundedRect(QRectF(0, 0, large.width(), large.height()), radius, radius);
        painter.fillPath(path, QColor(face.rgb()));
    }
    QImage image = lanczos_resize(large, width, height);
    image.setDevicePixelRatio(ratio);
    return image;
}

}  // namespace

RoundedButton::RoundedButton(QWidget* parent, const QString& text, std::function<void()> command, const Colors& colors,
                             bool secondary, std::optional<QColor> surface)
    : QPushButton(_polished(parent)),
      surface(surface ? QColor(surface->rgb()) : QColor(_surroundings(parent).rgb())),
      face(secondary ? colors.panel2 : colors.blue2),
      disabled_face(colors.line),
      secondary(secondary),
      _text_color(secondary ? colors.text : "#ffffff"),
      _pressed_text_color(secondary ? colors.blue2 : "#ffffff"),
      _disabled_text_color(colors.muted),
      _focus_color(colors.blue2) {
    setFont(ui_font(Face::bold, 9));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFlat(true);
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (command) connect(this, &QPushButton::clicked, this, [command = std::move(command)] { command(); });
    QPushButton::setText(text);
    draw_background(text);
}

void RoundedButton::draw_background(const QString& text) {
    const QFontMetrics metrics(font());
    const QSize size(metrics.horizontalAdvance(text) + 30, std::max(38, metrics.lineSpacing() + 20));
    const qreal ratio = devicePixelRatioF();
    normal_image = _face_image(size, ratio, surface, face);
    disabled_image = _face_image(size, ratio, surface, disabled_face);
    _wide_normal = QImage();
    _wide_disabled = QImage();
    if (size != _face_size) {
        _face_size = size;
        updateGeometry();
        resize(size);
    }
    update();
}

void RoundedButton::set_text(const QString& text) {
    QPushButton::setText(text);
    draw_background(text);
}

QSize RoundedButton::sizeHint() const { return _face_size; }

QSize RoundedButton::minimumSizeHint() const { return _face_size; }

void RoundedButton::paintEvent(QPaintEvent*) {
    // Moved to a screen of another scale: the faces are drawn again for its pixel ratio.
    if (!qFuzzyCompare(normal_image.devicePixelRatio(), devicePixelRatioF())) draw_background(text());
    QPainter painter(this);
    painter.fillRect(rect(), surface);
    QSize face_size = _face_size;
    const QImage* image = isEnabled() ? &normal_image : &disabled_image;
    if (fill_width && width() > face_size.width()) {
        face_size.setWidth(width());
        const qreal ratio = devicePixelRatioF();
        if (_wide_normal.isNull() || _wide_normal.width() != qRound(face_size.width() * ratio) ||
            _wide_normal.height() != qRound(face_size.height() * ratio)) {
            _wide_normal = _face_image(face_size, ratio, surface, face);
            _wide_disabled = _face_image(face_size, ratio, surface, disabled_face);
        }
        image = isEnabled() ? &_wide_normal : &_wide_disabled;
    }
    const QRect face_rect(QPoint((width() - face_size.width()) / 2, (height() - face_size.height()) / 2), face_size);
    painter.drawImage(face_rect, *image);
    if (hasFocus()) {
        // The focus ring: two pixels of blue2 along the face's edge, set off from the face by a line of the
        // surface colour so that it shows on a blue2 face too.
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF outer = QRectF(face_rect).adjusted(1, 1, -1, -1);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(_focus_color, 2));
        painter.drawRoundedRect(outer, 8, 8);
        painter.setPen(QPen(surface, 1));
        painter.drawRoundedRect(outer.adjusted(1.5, 1.5, -1.5, -1.5), 6.5, 6.5);
    }
    const QColor color = !isEnabled() ? _disabled_text_color : isDown() ? _pressed_text_color : _text_color;
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(face_rect, Qt::AlignCenter | Qt::TextSingleLine, text());
}

void RoundedButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    switch (event->type()) {
        case QEvent::EnabledChange:
            update();  // the other prepared face; nothing is redrawn
            break;
        case QEvent::FontChange:
            if (!_face_size.isEmpty()) draw_background(text());
            break;
        default:
            break;
    }
}

}  // namespace halvane::desktop
