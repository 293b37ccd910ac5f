// The overview page: its cards, the protection summary and the activity panel, and the repaints that follow
// the controller's state.
#include "desktop/overview_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "desktop/app.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

// The activity status label wraps, so a longer text would push the progress bar and the buttons
// below it further down.
constexpr std::size_t ACTIVITY_TEXT_LIMIT = 450;

// A missing key, a null or a string counts as 0, because get<double>() would throw on a value that
// is not a number.
double number_or_zero(const ordered_json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_number() ? found->get<double>() : 0.0;
}

// An empty string counts as missing too: a device record with the name "" is shown under the
// fallback "Windows PC".
std::string text_or(const std::shared_ptr<const ordered_json>& record, const char* key, const std::string& fallback) {
    if (!record || !record->is_object()) return fallback;
    const auto found = record->find(key);
    if (found == record->end() || !found->is_string() || found->get<std::string>().empty()) return fallback;
    return found->get<std::string>();
}

// The STORAGE card's value and note for the current account.
std::pair<QString, QString> storage_figures(const std::shared_ptr<const ordered_json>& account, bool offline) {
    // Checked before the account record, so figures still at hand are not presented as current
    // while offline.
    if (offline) return {"Unavailable", "Reconnect to refresh cloud usage"};
    // Needs a name because `record` is a reference: it binds either to the account or to this
    // object without a copy. With no usable account, both figures are formatted from 0.
    const ordered_json empty = ordered_json::object();
    const ordered_json& record = account && account->is_object() ? *account : empty;
    return {QString::fromStdString(human_bytes(number_or_zero(record, "used_bytes"))),
            QString::fromStdString("of " + human_bytes(number_or_zero(record, "quota_bytes")))};
}

// The escaped bytes are the UTF-8 form of the middle dot, which QString decodes from the literal.
// The space after them also ends the hex escape.
QString device_note(bool connected) {
    return connected ? "Connected to Halvane" : "Offline \xc2\xb7 local schedules active";
}

}  // namespace

// Builds the page from top to bottom, then connects the signals, then replays the run state. The
// slots use the labels and buttons without null checks, so the widgets must exist before a slot
// can run.
OverviewPage::OverviewPage(HalvaneApp& app, QWidget* parent) : Page(parent), _app(app) {
    add_header("Protection overview", "This device and your managed storage at a glance.");
    QWidget* body = add_scrolling_body();
    // The cast relies on add_scrolling_body giving the body a QVBoxLayout; the column is needed in
    // that type for addLayout with a stretch factor.
    auto* column = static_cast<QVBoxLayout*>(body->layout());

    const bool offline = app.connection().is_offline_account();
    const auto [storage_value, storage_note] = storage_figures(app.connection().account(), offline);
    struct CardText {
        const char* caption;
        QString value;
        QString note;
    };
    // The captions double as the keys of `_card_values` and `_card_notes`. show_status and
    // show_connection look them up with operator[], which would insert a null label for an unknown
    // key, so a renamed caption must be changed there as well.
    const CardText cards[] = {
        {"DEVICE", QString::fromStdString(text_or(app.connection().device(), "name", "Windows PC")),
         device_note(!offline && app.connection().connection_online())},
        {"STORAGE", storage_value, storage_note},
        {"BACKUP SETS", QString::number(app.active_jobs().size()), "Schedules on this device"},
    };
    auto* cards_row = new QHBoxLayout();
    cards_row->setContentsMargins(38, 0, 38, 0);
    cards_row->setSpacing(12);
    for (const CardText& text : cards) {
        auto* card = new Panel(body);
        // Ignoring the width hint lets the equal stretch factors decide, so a long device name
        // wraps instead of widening its card. In a body 1000 pixels wide, the margins take 76 and
        // the two gaps 24, which leaves 300 for each card.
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
        // Keeps the texts at the top when a neighbour's text wraps and makes the whole row taller.
        inside->addStretch(1);
        cards_row->addWidget(card, 1);
        _card_values[text.caption] = value;
        _card_notes[text.caption] = note;
    }
    column->addLayout(cards_row);

    column->addSpacing(16);
    _summary = make_label(body, QString::fromStdString(app.protection_summary_text()), ui_font(Face::regular, 9),
                          COLORS.muted, true);
    // Limits the line length: a body 1200 pixels wide offers 1124 between the margins, yet the
    // summary still wraps at 700.
    _summary->setMaximumWidth(700);
    auto* summary_row = new QHBoxLayout();
    summary_row->setContentsMargins(38, 0, 38, 0);
    summary_row->addWidget(_summary, 1);
    summary_row->addStretch(0);
    column->addLayout(summary_row);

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
    _activity_title = make_label(panel, "Ready for your next backup", ui_font(Face::semibold, 16), COLORS.text, true);
    inside->addWidget(_activity_title);
    inside->addSpacing(5);
    _activity_status = make_label(panel, "Run a backup set now or let its schedule start automatically.",
                                  ui_font(Face::regular, 9), COLORS.muted, true);
    _activity_status->setMinimumWidth(260);
    inside->addWidget(_activity_status);
    inside->addSpacing(18);
    _activity_progress = new QProgressBar(panel);
    // Matches the percentage that show_activity computes from the progress fraction.
    _activity_progress->setRange(0, 100);
    _activity_progress->setValue(0);
    _activity_progress->setTextVisible(false);
    inside->addWidget(_activity_progress);
    inside->addSpacing(14);

    // The link commands capture the application and not the page, since navigating destroys this
    // page. `app` is itself a reference, so the captures stay valid after the constructor returns.
    auto* links = new QHBoxLayout();
    links->setSpacing(8);
    links->addWidget(make_button(
        this, panel, "Manage backup sets", [&app] { app.navigate("jobs"); }, true));
    links->addWidget(make_button(
        this, panel, "View history & reports", [&app] { app.navigate("history"); }, true));
    links->addStretch(1);
    inside->addLayout(links);
    inside->addSpacing(22);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(8);
    // The caption is a placeholder: show_operation, called at the end of the constructor, sets the
    // text and decides whether the two buttons are enabled.
    _pause = make_button(
        this, panel, "Pause", [&app] { app.runs().toggle_pause(); }, true);
    _cancel = make_button(
        this, panel, "Cancel backup", [&app] { app.runs().cancel_operation(); }, true);
    controls->addWidget(_pause);
    controls->addWidget(_cancel);
    _operation_label = make_label(panel, "", ui_font(Face::regular, 9), COLORS.muted, true);
    _operation_label->setMaximumWidth(420);
    _operation_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    controls->addWidget(_operation_label, 1, Qt::AlignVCenter);
    controls->addStretch(1);
    inside->addLayout(controls);
    inside->addStretch(1);

    // With the page as receiver, Qt drops these connections when the page is destroyed, so a later
    // signal cannot reach a page that navigation has removed.
    connect(&app, &HalvaneApp::status_changed, this, &OverviewPage::show_status);
    connect(&app, &HalvaneApp::protection_changed, this, &OverviewPage::show_protection);
    connect(&app, &HalvaneApp::activity_changed, this, &OverviewPage::show_activity);
    connect(&app, &HalvaneApp::operation_changed, this, &OverviewPage::show_operation);
    connect(&app, &HalvaneApp::connection_changed, this, &OverviewPage::show_connection);

    // A page built during a run shows that run.
    show_operation();
    // Replaces the idle title and text set above with the controller's present activity. The cards
    // and the summary need no such call, as they were filled from the controller while being
    // built.
    show_activity();
}

// Uses find instead of operator[], so asking for an unknown caption returns null and adds no entry
// to the map.
QLabel* OverviewPage::card_value(const std::string& caption) const {
    const auto found = _card_values.find(caption);
    return found == _card_values.end() ? nullptr : found->second;
}

QLabel* OverviewPage::card_note(const std::string& caption) const {
    const auto found = _card_notes.find(caption);
    return found == _card_notes.end() ? nullptr : found->second;
}

// Reads the offline state afresh, so the STORAGE card can switch between real figures and
// "Unavailable" while the page stays open.
void OverviewPage::show_status() {
    const auto [text, note] = storage_figures(_app.connection().account(), _app.connection().is_offline_account());
    _card_values["STORAGE"]->setText(text);
    _card_notes["STORAGE"]->setText(note);
    _card_values["BACKUP SETS"]->setText(QString::number(_app.active_jobs().size()));
}

void OverviewPage::show_protection() { _summary->setText(QString::fromStdString(_app.protection_summary_text())); }

void OverviewPage::show_activity() {
    const ActivityState& activity = _app.runs().activity();
    _activity_title->setText(QString::fromStdString(activity.title));
    _activity_status->setText(QString::fromStdString(cut_code_points(activity.text, ACTIVITY_TEXT_LIMIT)));
    // Clamping comes before scaling, so a fraction outside 0 to 1 stays within the bar's range:
    // 0.426 becomes 43, 1.2 becomes 100 and -0.1 becomes 0.
    _activity_progress->setValue(static_cast<int>(std::lround(std::clamp(activity.progress, 0.0, 1.0) * 100)));
    // The empty style sheet takes the orange off again once the activity no longer needs
    // attention.
    _activity_progress->setStyleSheet(
        activity.attention ? QString("QProgressBar::chunk { background: %1; border: none; }").arg(COLORS.orange)
                           : QString());
}

void OverviewPage::show_operation() {
    // Taken once into a local, so the buttons and the phase text describe the same state.
    const OperationView view = _app.runs().operation_view();
    _pause->setEnabled(view.can_pause);
    _pause->setText(QString::fromStdString(view.pause_text));
    _cancel->setEnabled(view.can_cancel);
    _operation_label->setText(QString::fromStdString(view.phase));
}

// The signal alone does not make the device connected: with an offline account the note stays on
// the offline wording even when `online` is true.
void OverviewPage::show_connection(bool online, const QString& detail) {
    _card_notes["DEVICE"]->setText(device_note(online && !_app.connection().is_offline_account()));
    // The notice goes straight to the label and leaves the stored activity alone, which is why
    // show_activity can restore the text later. During a running job, or without a detail, the
    // status stays as it is.
    if (!online && !detail.isEmpty() && !_app.running_job())
        _activity_status->setText("Halvane is reconnecting automatically: " + detail);
    else if (online)
        show_activity();  // the reconnecting notice goes once the connection is back
}

}  // namespace halvane::desktop
