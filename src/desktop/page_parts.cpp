// The pieces every page shares: the page column with its header and scrolling body, the panel, the label and
// the button.
#include "desktop/page_parts.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop/app.h"

namespace halvane::desktop {

Panel::Panel(QWidget* parent) : QWidget(parent) { fill_background(this, QColor(COLORS.panel)); }

void Panel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(COLORS.panel));
    painter.setPen(QColor(COLORS.line));
    // A one-pixel outline covers one pixel more than the rectangle's size. For a panel of 100 by
    // 50 the rectangle is 99 by 49, which keeps the right and bottom edges inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const char* color, bool wrap) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1;").arg(color));
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// The guard turns null when `context` is destroyed, so a click after that does nothing. An empty
// command gives a button without effect.
RoundedButton* make_button(QObject* context, QWidget* parent, const QString& text, std::function<void()> command,
                           bool secondary) {
    QPointer<QObject> guard(context);
    auto run = [guard, command = std::move(command)] {
        if (command && guard) post_to_ui(guard.data(), command);
    };
    return new RoundedButton(parent, text, run, COLORS, secondary);
}

// Creates the column that add_header and add_scrolling_body append to, so their call order is the
// order on screen.
Page::Page(QWidget* parent) : QWidget(parent) {
    fill_background(this, QColor(COLORS.bg));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
}

QWidget* Page::add_header(const QString& title, const QString& description) {
    auto* header = new QWidget(this);
    fill_background(header, QColor(COLORS.bg));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(38, 34, 38, 25);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    texts->addWidget(make_label(header, title, ui_font(Face::semibold, 24), COLORS.text));
    texts->addSpacing(5);
    auto* line = make_label(header, description, ui_font(Face::regular, 10), COLORS.muted, true);
    line->setMinimumWidth(240);
    texts->addWidget(line);
    row->addLayout(texts, 1);
    layout()->addWidget(header);
    return header;
}

QWidget* Page::add_scrolling_body() {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the body grow to the viewport, so a stretched item in it can reach the bottom of a tall
    // window.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fill_background(scroll, QColor(COLORS.bg));
    fill_background(scroll->viewport(), QColor(COLORS.bg));
    // Has no parent here because setWidget below takes ownership. The layout is installed first,
    // so the scroll area receives a body that can report its size.
    auto* body = new QWidget();
    fill_background(body, QColor(COLORS.bg));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    scroll->setWidget(body);
    static_cast<QVBoxLayout*>(layout())->addWidget(scroll, 1);
    _scroll_area = scroll;
    return body;
}

// Scrolls at once and again on each range change, since a new page's range may still be 0. With a
// target of 500, the bar first stays at 0 and moves to 500 when the maximum grows to 800.
void Page::scroll_when_laid_out(std::function<int()> target) {
    end_scroll_wish();
    if (!_scroll_area) return;
    QScrollBar* bar = _scroll_area->verticalScrollBar();
    _wish_range = connect(bar, &QScrollBar::rangeChanged, this,
                          [bar, target](int, int maximum) { bar->setValue(std::clamp(target(), 0, maximum)); });
    // Fires for the user's scrolling but not for setValue, so the bar's own moves above do not end
    // the wish.
    _wish_user = connect(bar, &QScrollBar::actionTriggered, this, [this](int) { end_scroll_wish(); });
    bar->setValue(std::clamp(target(), 0, bar->maximum()));
}

// Harmless with no wish pending, as disconnecting an empty or already cut connection does nothing.
void Page::end_scroll_wish() {
    disconnect(_wish_range);
    disconnect(_wish_user);
}

}  // namespace halvane::desktop
