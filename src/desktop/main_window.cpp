// The main window's frame (sidebar with the brand, the page buttons, the account and the connection line),
// navigation between pages, the header and scrolling body that every page shares, the overview page, and the
// two refreshes that keep the overview's figures current while it is shown.
//
// Pages are built anew on every visit and destroyed on the next navigation, so every refresh goes through the
// QPointers in `ui` and skips a widget that is gone.
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/shell/version.h"
#include "desktop/app.h"
#include "desktop/icons.h"

namespace halvane::desktop {
namespace {

struct PageEntry {
    const char* key;
    const char* icon;
    const char* label;
    const char* title;  // the page header, also shown by the placeholder of a page not built yet
    const char* description;
};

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

const PageEntry* find_page(const std::string& key) {
    for (const PageEntry& page : PAGES)
        if (key == page.key) return &page;
    return nullptr;
}

// A card or panel: `panel` background with a one-pixel `line` border.
class Panel : public QWidget {
public:
    explicit Panel(QWidget* parent) : QWidget(parent) { fill_background(this, QColor(COLORS.panel)); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(COLORS.panel));
        painter.setPen(QColor(COLORS.line));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const char* color, bool wrap = false) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1;").arg(color));
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

QString nav_style(bool current) {
    return QString(
               "QPushButton { background: %1; color: %2; border: none; border-radius: 8px; text-align: left;"
               " padding: 12px 20px; }"
               " QPushButton:pressed { background: %3; color: %4; }")
        .arg(current ? COLORS.panel2 : COLORS.sidebar, current ? COLORS.text : COLORS.muted, COLORS.panel2,
             COLORS.text);
}

double number_or_zero(const ordered_json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_number() ? found->get<double>() : 0.0;
}

std::string text_or(const std::shared_ptr<const ordered_json>& record, const char* key, const std::string& fallback) {
    if (!record || !record->is_object()) return fallback;
    const auto found = record->find(key);
    if (found == record->end() || !found->is_string() || found->get<std::string>().empty()) return fallback;
    return found->get<std::string>();
}

// The STORAGE card's value and note for the current account.
std::pair<QString, QString> storage_figures(const std::shared_ptr<const ordered_json>& account, bool offline) {
    if (offline) return {"Unavailable", "Reconnect to refresh cloud usage"};
    const ordered_json empty = ordered_json::object();
    const ordered_json& record = account && account->is_object() ? *account : empty;
    return {QString::fromStdString(human_bytes(number_or_zero(record, "used_bytes"))),
            QString::fromStdString("of " + human_bytes(number_or_zero(record, "quota_bytes")))};
}

bool has_text(const ordered_json& set, const char* key) {
    const auto found = set.find(key);
    return found != set.end() && found->is_string() && !found->get<std::string>().empty();
}

}  // namespace

// ---- The frame ------------------------------------------------------------------------------------------------

void HalvaneApp::show_main() {
    QWidget* frame = new_screen();
    ui.nav_buttons.clear();
    const auto scaled = [this](int value) { return static_cast<int>(value * ui_scale); };

    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new QWidget(frame);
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
    const QImage small_logo = _load_logo(42);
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
        entry->setFont(ui_font(Face::semibold, 10));
        entry->setCursor(Qt::PointingHandCursor);
        entry->setIcon(icon_image(entry, page.icon, icon_size, QColor(COLORS.blue2)));
        entry->setIconSize(QSize(icon_size, icon_size));
        entry->setStyleSheet(nav_style(false));
        entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        const std::string key = page.key;
        QObject::connect(entry, &QPushButton::clicked, this, [this, key] { navigate(key); });
        nav->addWidget(entry);
        ui.nav_buttons[key] = entry;
    }
    side->addLayout(nav);
    side->addStretch(1);

    auto* who = new QVBoxLayout();
    who->setContentsMargins(28, 0, 10, 0);
    who->setSpacing(0);
    who->addWidget(make_label(sidebar, "SIGNED IN AS", ui_font(Face::bold, 8), COLORS.muted));
    who->addSpacing(6);
    auto* email = make_label(sidebar, QString::fromStdString(text_or(account(), "email", "")),
                             ui_font(Face::regular, 8), COLORS.muted, true);
    email->setMaximumWidth(175);
    who->addWidget(email);
    ui.account_label = email;
    who->addSpacing(20);
    auto* connection = make_label(sidebar, "\xe2\x97\x8f Connected", ui_font(Face::semibold, 8), COLORS.green);
    who->addWidget(connection);
    ui.connection_label = connection;
    side->addLayout(who);
    side->addSpacing(18 + 6);
    auto* version = new QVBoxLayout();
    version->setContentsMargins(24, 0, 10, 18);
    version->addWidget(make_label(sidebar, QString("Halvane for Windows \xc2\xb7 ") + CLIENT_VERSION,
                                  ui_font(Face::regular, 8), COLORS.muted));
    side->addLayout(version);

    auto* content = new QWidget(frame);
    fill_background(content, QColor(COLORS.bg));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    row->addWidget(content, 1);
    ui.content = content;

    navigate("overview");
}

void HalvaneApp::navigate(const std::string& page) {
    current_page = page;
    status_label_refreshers.clear();
    for (auto& [key, entry] : ui.nav_buttons)
        if (entry) entry->setStyleSheet(nav_style(key == page));
    if (!ui.content) return;  // no main window (sign-in or loading screen)

    // Widgets are deleted at once, not later: a refresh must find the old page's widgets gone. Page commands
    // reach here from the event loop (the button factory posts them), never from inside a page widget.
    QLayout* column = ui.content->layout();
    while (QLayoutItem* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (QWidget* child : ui.content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;

    if (const auto builder = page_builders.find(page); builder != page_builders.end() && builder->second) {
        builder->second();
        return;
    }
    if (page == "overview") {
        page_overview();
        return;
    }
    // A page of a later release: its real header and a short note instead of its content.
    const PageEntry* entry = find_page(page);
    if (!entry) return;
    page_header(entry->title, entry->description);
    QWidget* body = scrolling_body();
    auto* note = new Panel(body);
    auto* inside = new QHBoxLayout(note);
    inside->setContentsMargins(24, 22, 24, 22);
    inside->setSpacing(16);
    auto* icon = new QLabel(note);
    icon->setPixmap(icon_image(icon, entry->icon, 32, QColor(COLORS.blue2)).pixmap(32, 32));
    inside->addWidget(icon, 0, Qt::AlignVCenter);
    inside->addWidget(make_label(note, "This page arrives in a later release of Halvane.", ui_font(Face::regular, 10),
                                 COLORS.muted, true),
                      1, Qt::AlignVCenter);
    auto* holder = static_cast<QVBoxLayout*>(body->layout());
    holder->setContentsMargins(38, 0, 38, 22);
    holder->addWidget(note);
    holder->addStretch(1);
}

// The header goes at the top of the content area. Its layout is a QHBoxLayout whose first item is the title
// column, so a page may add a button at its right.
QWidget* HalvaneApp::page_header(const QString& title, const QString& description) {
    auto* header = new QWidget(ui.content);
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
    ui.content->layout()->addWidget(header);
    return header;
}

// Fills the rest of the content area with a vertically scrolling canvas and returns its content frame (with an
// empty QVBoxLayout). The frame is always as wide as the canvas and at least as tall, so a stretching element at
// its end fills a tall window while longer content scrolls.
QWidget* HalvaneApp::scrolling_body() {
    auto* scroll = new QScrollArea(ui.content);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fill_background(scroll, QColor(COLORS.bg));
    fill_background(scroll->viewport(), QColor(COLORS.bg));
    auto* body = new QWidget();
    fill_background(body, QColor(COLORS.bg));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    scroll->setWidget(body);
    static_cast<QVBoxLayout*>(ui.content->layout())->addWidget(scroll, 1);
    ui.scroll_area = scroll;
    return body;
}

// ---- The overview ---------------------------------------------------------------------------------------------

void HalvaneApp::page_overview() {
    ui.card_values.clear();
    ui.card_notes.clear();
    page_header("Protection overview", "This device and your managed storage at a glance.");
    QWidget* body = scrolling_body();
    auto* column = static_cast<QVBoxLayout*>(body->layout());

    const bool offline = is_offline_account();
    const auto [storage_value, storage_note] = storage_figures(account(), offline);
    struct CardText {
        const char* caption;
        QString value;
        QString note;
    };
    const CardText cards[] = {
        {"DEVICE", QString::fromStdString(text_or(device(), "name", "Windows PC")),
         offline ? "Offline \xc2\xb7 local schedules active" : "Connected to Halvane"},
        {"STORAGE", storage_value, storage_note},
        {"BACKUP SETS", QString::number(active_jobs().size()), "Schedules on this device"},
    };
    auto* cards_row = new QHBoxLayout();
    cards_row->setContentsMargins(38, 0, 38, 0);
    cards_row->setSpacing(12);
    for (const CardText& text : cards) {
        auto* card = new Panel(body);
        card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        card->setMinimumWidth(140);
        auto* inside = new QVBoxLayout(card);
        inside->setContentsMargins(20, 18, 20, 18);
        inside->setSpacing(0);
        inside->addWidget(make_label(card, text.caption, ui_font(Face::bold, 8), COLORS.muted));
        inside->addSpacing(8);
        auto* value = make_label(card, text.value, ui_font(Face::semibold, 19), COLORS.text, true);
        inside->addWidget(value);
        inside->addSpacing(3);
        auto* note = make_label(card, text.note, ui_font(Face::regular, 8), COLORS.muted, true);
        inside->addWidget(note);
        inside->addStretch(1);
        cards_row->addWidget(card, 1);
        ui.card_values[text.caption] = value;
        ui.card_notes[text.caption] = note;
    }
    column->addLayout(cards_row);

    column->addSpacing(16);
    auto* summary = make_label(body, QString::fromStdString(protection_summary_text()), ui_font(Face::regular, 9),
                               COLORS.muted, true);
    summary->setMaximumWidth(700);
    auto* summary_row = new QHBoxLayout();
    summary_row->setContentsMargins(38, 0, 38, 0);
    summary_row->addWidget(summary, 1);
    summary_row->addStretch(0);
    column->addLayout(summary_row);
    ui.protection_summary = summary;

    // The activity panel takes every pixel left, so a tall window shows it reaching the bottom.
    auto* panel_row = new QHBoxLayout();
    panel_row->setContentsMargins(38, 22, 38, 22);
    auto* panel = new Panel(body);
    panel_row->addWidget(panel);
    column->addLayout(panel_row, 1);
    auto* inside = new QVBoxLayout(panel);
    inside->setContentsMargins(22, 20, 22, 12);
    inside->setSpacing(0);
    inside->addWidget(make_label(panel, "BACKUP ACTIVITY", ui_font(Face::bold, 8), COLORS.muted));
    inside->addSpacing(8);
    ui.activity_title = make_label(panel, "Ready for your next backup", ui_font(Face::semibold, 16), COLORS.text, true);
    inside->addWidget(ui.activity_title);
    inside->addSpacing(5);
    ui.activity_status = make_label(panel, "Run a backup set now or let its schedule start automatically.",
                                    ui_font(Face::regular, 9), COLORS.muted, true);
    ui.activity_status->setMinimumWidth(260);
    inside->addWidget(ui.activity_status);
    inside->addSpacing(18);
    ui.activity_progress = new QProgressBar(panel);
    ui.activity_progress->setRange(0, 100);
    ui.activity_progress->setValue(0);
    ui.activity_progress->setTextVisible(false);
    inside->addWidget(ui.activity_progress);
    inside->addSpacing(14);

    auto* links = new QHBoxLayout();
    links->setSpacing(8);
    links->addWidget(button(
        panel, "Manage backup sets", [this] { navigate("jobs"); }, true));
    links->addWidget(button(
        panel, "View history & reports", [this] { navigate("history"); }, true));
    links->addStretch(1);
    inside->addLayout(links);
    inside->addSpacing(22);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(8);
    RoundedButton* pause = button(
        panel, "Pause", [this] { toggle_pause(); }, true);
    RoundedButton* cancel = button(
        panel, "Cancel backup", [this] { cancel_operation(); }, true);
    controls->addWidget(pause);
    controls->addWidget(cancel);
    ui.pause_button = pause;
    ui.cancel_button = cancel;
    ui.operation_label = make_label(panel, "", ui_font(Face::regular, 9), COLORS.muted, true);
    ui.operation_label->setMaximumWidth(420);
    ui.operation_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    controls->addWidget(ui.operation_label, 1, Qt::AlignVCenter);
    controls->addStretch(1);
    inside->addLayout(controls);
    inside->addStretch(1);

    // A page built during a run shows that run.
    update_operation_controls();
    update_activity(std::nullopt, std::nullopt, std::nullopt);
}

std::string HalvaneApp::protection_summary_text() {
    long long healthy = 0;
    long long total = 0;
    long long waiting = 0;
    for (const ordered_json& set : active_jobs()) {  // copies: the scheduler thread changes set records
        ++total;
        if (has_text(set, "last_success_at")) ++healthy;
        const auto retry = set.find("retry_state");
        if (retry != set.end() && retry->is_object() && retry->value("status", ordered_json()) == "waiting") ++waiting;
    }
    return std::to_string(healthy) + " of " + std::to_string(total) + " sets have a recorded healthy backup \xc2\xb7 " +
           std::to_string(waiting) +
           " retry/retries queued. Connection status alone does not mean your files are protected. Times use this "
           "PC's local timezone.";
}

// ---- Refreshes ------------------------------------------------------------------------------------------------

void HalvaneApp::refresh_visible_status() {
    if (const QPointer<QLabel> value = ui.card_values["STORAGE"]) {
        const auto [text, note] = storage_figures(account(), is_offline_account());
        value->setText(text);
        if (const QPointer<QLabel> note_label = ui.card_notes["STORAGE"]) note_label->setText(note);
    }
    if (const QPointer<QLabel> sets = ui.card_values["BACKUP SETS"])
        sets->setText(QString::number(active_jobs().size()));
}

void HalvaneApp::refresh_protection_labels() {
    if (ui.protection_summary) ui.protection_summary->setText(QString::fromStdString(protection_summary_text()));
    // A refresher may navigate and so empty the list; run a copy.
    const auto refreshers = status_label_refreshers;
    for (const auto& refresh : refreshers)
        if (refresh) refresh();
}

void HalvaneApp::refresh_account_usage() {
    const auto current = account();
    if (!current || !current->is_object() || usage_refresh_running) return;
    const ordered_json id = current->value("id", ordered_json());
    if (id.is_null()) return;
    const std::string origin = config->server_url();
    usage_refresh_running = true;
    run_async<ordered_json>([api = api] { return api->account(); },
                            [this, id, origin](const ordered_json& answer, std::exception_ptr error) {
                                usage_refresh_running = false;
                                // An answer for another sign-in, account or server must never replace the current
                                // record.
                                if (error || closing.load()) return;
                                const auto now = account();
                                if (!now || !now->is_object() || config->server_url() != origin) return;
                                if (now->value("id", ordered_json()) != id) return;
                                if (!answer.is_object() || answer.value("id", ordered_json()) != id) return;
                                set_account(answer);
                                refresh_visible_status();
                                refresh_protection_labels();
                            });
}

}  // namespace halvane::desktop
