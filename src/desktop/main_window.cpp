// The main window's frame: the sidebar, the navigation between pages and the placeholders of the pages still
// to come, the connection line, and the report window opened over it.
#include "desktop/main_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "core/shell/version.h"
#include "desktop/app.h"
#include "desktop/history_page.h"
#include "desktop/page_parts.h"
#include "desktop/placeholder_page.h"
#include "desktop/ui/icons.h"

namespace halvane::desktop {
namespace {

// Builds the sidebar and an empty content area from one page table, then swaps pages in that area.
// A click on a page button goes to the controller's navigate() with the page's key; show_page()
// marks the matching button, destroys the old page and asks the controller for a new one, falling
// back to a placeholder filled from the table. The connection line follows the controller's
// connection_changed signal. The controller is held by reference and must outlive the window.
struct PageEntry {
    const char* key;
    const char* icon;
    const char* label;
    const char* title;  // the page header, also shown by the placeholder of a page not built yet
    const char* description;
};

// Rows appear in the sidebar in this order. Keys must be unique, since a repeated one would
// replace the earlier button in _nav_buttons and leave it unmarked. Each icon must be a name in
// ICON_NAMES, or icon_image throws while the window is being built.
constexpr PageEntry PAGES[] = {
    {"overview", "overview", "Overview", "Protection overview", "This device and your managed storage at a glance."},
    {"jobs", "backup", "Backup sets", "Backup sets",
     "Choose what to protect, when it runs and whether data is encrypted before transfer."},
    {"history", "history", "History", "Backup history",
     "Review cloud sessions and the backup attempts recorded on this Windows device."},
    {"restore", "restore", "Restore", "Your files, ready to recover",
     "Open a folder to load its contents. Restore a file, a folder, or the entire backup."},
    {"settings", "settings", "Settings", "Settings", "Connection, Windows startup and account controls."},
};

// The result points into the static table, so it stays valid; null means the key has no row.
const PageEntry* find_page(const std::string& key) {
    for (const PageEntry& page : PAGES)
        if (key == page.key) return &page;
    return nullptr;
}

QString nav_style(bool current) {
    return QString(
               "QPushButton { background: %1; color: %2; border: 1px solid transparent; border-radius: 8px; "
               "text-align: left;"
               " padding: 12px 20px; }"
               " QPushButton:pressed { background: %3; color: %4; }"
               // No dotted focus frame over the icon and label: keyboard focus shows as a thin outline instead.
               " QPushButton:focus { outline: none; border: 1px solid %5; }")
        .arg(current ? COLORS.panel2 : COLORS.sidebar, current ? COLORS.text : COLORS.muted, COLORS.panel2, COLORS.text,
             COLORS.line);
}

// The fallback covers a null record, one that is not an object, and a key that is missing, not a
// string or empty, so callers need no checks of their own.
std::string text_or(const std::shared_ptr<const ordered_json>& record, const char* key, const std::string& fallback) {
    if (!record || !record->is_object()) return fallback;
    const auto found = record->find(key);
    if (found == record->end() || !found->is_string() || found->get<std::string>().empty()) return fallback;
    return found->get<std::string>();
}

}  // namespace

MainWindow::MainWindow(HalvaneApp& app, QWidget* parent) : QWidget(parent), _app(app) {
    fill_background(this, QColor(COLORS.bg));
    const auto scaled = [&app](int value) { return static_cast<int>(value * app.ui_scale()); };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new QWidget(this);
    fill_background(sidebar, QColor(COLORS.sidebar));
    sidebar->setFixedWidth(scaled(224));
    row->addWidget(sidebar);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);

    auto* brand = new QHBoxLayout();
    brand->setContentsMargins(24, 28, 24, 35);
    brand->setSpacing(8);
    auto* mark = new QLabel(sidebar);
    const QImage small_logo = app.load_logo(42);
    if (!small_logo.isNull()) mark->setPixmap(QPixmap::fromImage(small_logo));
    brand->addWidget(mark, 0, Qt::AlignVCenter);
    brand->addWidget(make_label(sidebar, "Halvane", ui_font(Face::semibold, 14), COLORS.text), 0, Qt::AlignVCenter);
    brand->addStretch(1);
    side->addLayout(brand);

    auto* nav = new QVBoxLayout();
    nav->setContentsMargins(10, 0, 10, 0);
    nav->setSpacing(2);
    const int icon_size = scaled(20);
    for (const PageEntry& page : PAGES) {
        auto* entry = new QPushButton(QString("   ") + page.label, sidebar);
        entry->setFlat(true);
        entry->setFocusPolicy(Qt::TabFocus);  // a click does not leave a focus mark on the page just chosen
        entry->setFont(ui_font(Face::semibold, 10));
        entry->setCursor(Qt::PointingHandCursor);
        entry->setIcon(icon_image(entry, page.icon, icon_size, QColor(COLORS.blue2)));
        entry->setIconSize(QSize(icon_size, icon_size));
        entry->setStyleSheet(nav_style(false));
        entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        const std::string key = page.key;
        connect(entry, &QPushButton::clicked, this, [&app, key] { app.navigate(key); });
        nav->addWidget(entry);
        _nav_buttons[key] = entry;
    }
    side->addLayout(nav);
    side->addStretch(1);

    auto* who = new QVBoxLayout();
    who->setContentsMargins(28, 0, 10, 0);
    who->setSpacing(0);
    who->addWidget(make_label(sidebar, "SIGNED IN AS", ui_font(Face::bold, 8), COLORS.muted));
    who->addSpacing(6);
    _account_label = make_label(sidebar, QString::fromStdString(text_or(app.connection().account(), "email", "")),
                                ui_font(Face::regular, 8), COLORS.muted, true);
    _account_label->setMaximumWidth(175);
    who->addWidget(_account_label);
    who->addSpacing(20);
    _connection_label = make_label(sidebar, "\xe2\x97\x8f Connected", ui_font(Face::semibold, 8), COLORS.green);
    who->addWidget(_connection_label);
    side->addLayout(who);
    side->addSpacing(18 + 6);
    auto* version = new QVBoxLayout();
    version->setContentsMargins(24, 0, 10, 18);
    version->addWidget(make_label(sidebar, QString("Halvane for Windows \xc2\xb7 ") + CLIENT_VERSION,
                                  ui_font(Face::regular, 8), COLORS.muted));
    side->addLayout(version);

    _content = new QWidget(this);
    fill_background(_content, QColor(COLORS.bg));
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    row->addWidget(_content, 1);

    connect(&app, &HalvaneApp::connection_changed, this,
            [this](bool online, const QString&) { show_connection(online); });
}

QPushButton* MainWindow::nav_button(const std::string& key) const {
    const auto found = _nav_buttons.find(key);
    return found == _nav_buttons.end() ? nullptr : found->second;
}

void MainWindow::show_page(const std::string& key) {
    for (auto& [name, entry] : _nav_buttons) entry->setStyleSheet(nav_style(name == key));
    // A rebuild of the page on screen (after a pause, a removal or an editor save) keeps its scroll position, so
    // the card the user acted on stays in view; a visit from another page starts at the top.
    int scrolled = 0;
    if (key == _page_key)
        if (auto* shown = qobject_cast<Page*>(_page.data()); shown && shown->scroll_area())
            scrolled = shown->scroll_area()->verticalScrollBar()->value();
    // The old page is deleted at once, not later: a refresh must find its widgets gone. Page commands reach
    // here from the event loop (make_button posts them), never from inside a page widget.
    QLayout* column = _content->layout();
    while (QLayoutItem* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (QWidget* child : _content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;

    QWidget* page = _app.make_page(key, _content);
    if (!page) {
        const PageEntry* entry = find_page(key);
        if (!entry) return;
        page = new PlaceholderPage(_content, entry->title, entry->description, entry->icon);
    }
    static_cast<QVBoxLayout*>(column)->addWidget(page, 1);
    _page = page;
    _page_key = key;
    if (auto* built = qobject_cast<Page*>(page); built && scrolled > 0)
        built->scroll_when_laid_out([scrolled] { return scrolled; });
}

void MainWindow::show_connection(bool online) {
    _connection_label->setText(online ? "\xe2\x97\x8f Connected \xc2\xb7 just now"
                                      : "\xe2\x97\x8f Reconnecting\xe2\x80\xa6");
    _connection_label->setStyleSheet(QString("color: %1;").arg(online ? COLORS.green : COLORS.orange));
}

void MainWindow::wheelEvent(QWheelEvent* event) {
    const std::string key = _app.current_page();
    auto* page = qobject_cast<Page*>(_page.data());
    QScrollArea* canvas = page ? page->scroll_area() : nullptr;
    const int delta = event->angleDelta().y();
    if ((key != "overview" && key != "jobs" && key != "settings") || !canvas || delta == 0) {
        event->ignore();
        return;
    }
    // One unit per notch of 120, at least one, upwards for a positive delta; a unit is what a notch moves the
    // canvas by when the pointer is over it.
    const int units = std::max(1, std::abs(delta) / 120);
    QScrollBar* bar = canvas->verticalScrollBar();
    const int unit = std::max(1, QApplication::wheelScrollLines()) * bar->singleStep();
    page->end_scroll_wish();  // the user's scroll wins over a kept position
    bar->setValue(bar->value() + (delta > 0 ? -units : units) * unit);
    event->accept();
}

ReportWindow* MainWindow::show_report(const std::string& detail) {
    // The qualifier is needed: inside the class, the plain name finds this one-argument member
    // instead of the free function.
    ReportWindow* report = desktop::show_report(this, detail);
    _report = report;
    return report;
}

// Gives null before the first report and again once that window is destroyed, since _report is a
// QPointer and qobject_cast accepts null.
ReportWindow* MainWindow::report_window() const { return qobject_cast<ReportWindow*>(_report.data()); }

}  // namespace halvane::desktop
