// What the screens and pages of the desktop client share: Page, the base of every page in the main window's
// content area (the header with its title and description, and the scrolling body below it), the bordered
// panel, the label and the rounded button whose command runs from the event loop.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <functional>

#include "desktop/ui/ui_theme.h"

class QBoxLayout;

class QVBoxLayout;

namespace halvane::desktop {

// A card or panel: `panel` background with a one-pixel `line` border.
class Panel : public QWidget {
public:
    explicit Panel(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const char* color, bool wrap = false);

// A rounded button whose `command` runs from the event loop, not inside the click: it may well destroy the
// button's screen. The command is dropped when `context` is gone by then.
RoundedButton* make_button(QObject* context, QWidget* parent, const QString& text, std::function<void()> command,
                           bool secondary = false);

// A page of the main window: a column holding the header and, below it, the page's body.
class Page : public QWidget {
    Q_OBJECT

public:
    explicit Page(QWidget* parent);

    // Adds the header at the top. Its layout is a QHBoxLayout whose first item is the title column, so a page
    // may add a button at its right.
    QWidget* add_header(const QString& title, const QString& description);
    // Fills the rest of the page with a vertically scrolling canvas and returns its content frame (with an
    // empty QVBoxLayout). The frame is always as wide as the canvas and at least as tall, so a stretching
    // element at its end fills a tall window while longer content scrolls.
    QWidget* add_scrolling_body();
    QScrollArea* scroll_area() const { return _scroll_area.data(); }
    // Holds the canvas at `target()` (read again at every step) while the content's height settles: the range
    // grows in steps while wrapped texts find their lines, and a window resize lays it out again. The wish ends
    // when the user scrolls (end_scroll_wish for a scroll the canvas does not see) or a newer wish replaces it.
    void scroll_when_laid_out(std::function<int()> target);
    void end_scroll_wish();

protected:
    // Registers a canvas the page built itself as the one the window's wheel scrolls.
    void set_scroll_area(QScrollArea* canvas) { _scroll_area = canvas; }

private:
    QPointer<QScrollArea> _scroll_area;
    QMetaObject::Connection _wish_range;
    QMetaObject::Connection _wish_user;
};

}  // namespace halvane::desktop
