// The History page with its two tabs, and the report window and the timestamp display that it shares with the
// rest of the client.
#include "desktop/history_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "core/shell/history.h"
#include "desktop/app.h"
#include "desktop/ui/ui_theme.h"
#include "platform/platform.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::desktop {

ReportWindow::ReportWindow(QWidget* parent, const std::string& detail) : QWidget(parent, Qt::Tool) {
    // The window frees itself when closed, so a pointer from show_report must not be used after
    // that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(REPORT_TITLE));
    resize(720, 460);
    fill_background(this, QColor(COLORS.panel));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _text = new QPlainTextEdit(this);
    _text->setReadOnly(true);
    _text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _text->setFrameShape(QFrame::NoFrame);
    _text->setFont(ui_font(Face::regular, 10));
    _text->document()->setDocumentMargin(14);
    _text->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; selection-background-color: %3;"
                                 " selection-color: %2; }")
                             .arg(COLORS.panel, COLORS.text, COLORS.panel2));
    _text->setPlainText(QString::fromStdString(detail));
    layout->addWidget(_text);
}

QString ReportWindow::text() const { return _text->toPlainText(); }

ReportWindow* show_report(QWidget* parent, const std::string& detail) {
    auto* report = new ReportWindow(parent, detail);
    report->show();
    report->raise();
    report->activateWindow();
    return report;
}

// Turns a record's time into local text to the minute, with the zone name when there is one. A
// null or empty value gives a dash. A time without an offset is read as UTC; at one hour ahead of
// UTC, 14:07:59 shows as 15:07. Text that cannot be parsed is shown shortened instead of being
// dropped.
std::string display_timestamp(const ordered_json& value) {
    static const std::string dash = "\xe2\x80\x94";
    if (value.is_null()) return dash;
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.empty()) return dash;
    if (const auto instant = parse_iso(text, MissingOffset::utc)) {
        using namespace std::chrono;
        // floor drops the seconds without rounding up, and also goes down for times before the
        // epoch, so local minus day stays between 0 and 24 hours.
        const auto local = floor<minutes>(utc_to_local(*instant));
        const auto day = floor<days>(local);
        const year_month_day date{day};
        const hh_mm_ss clock{local - day};
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
        // The zone is asked for the instant itself, not for now, so a summer run viewed in winter
        // can keep its summer name.
        const std::string zone = platform::local_zone_name(floor<seconds>(*instant).time_since_epoch().count());
        return zone.empty() ? std::string(buffer) : std::string(buffer) + " " + zone;
    }
    for (char& character : text)
        if (character == 'T') character = ' ';
    // Sixteen characters hold a date, a separator and hours with minutes: 10 + 1 + 5.
    return cut_code_points(text, 16);
}

// Capitalises the first letter of each word and lowers the rest. Whatever is not a letter ends a
// word and stays, so in_progress becomes In_Progress. Null, which is also what field gives for an
// absent key, becomes Unknown.
std::string display_status(const ordered_json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : value.is_null() ? "unknown" : value.dump();
    bool word_start = true;
    for (char& character : text) {
        const auto byte = static_cast<unsigned char>(character);
        const bool letter = std::isalpha(byte) != 0;
        if (letter) character = static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte));
        word_start = !letter;
    }
    return text;
}

// ---- The History page ----------------------------------------------------------------------------------------

namespace {

// Carries the session id in column 0 of a cloud row; placeholder rows leave it unset, which is how
// _selected_record tells them apart.
constexpr int SESSION_ID_ROLE = Qt::UserRole + 1;
// Index of Details, the last of seven columns. view_report reads the last column, so the report
// text has to stay there.
constexpr int DETAIL_COLUMN_CLOUD = 6;
constexpr int DETAIL_COLUMN_DEVICE = 6;

struct Column {
    const char* heading;
    int width;
};

// The order is tied to the column numbers in _show_cloud; a column moved here needs its setText
// moved too.
constexpr Column CLOUD_COLUMNS[] = {{"Started", 132},  {"Backup set", 180}, {"Status", 82},  {"Files", 58},
                                    {"Protected", 90}, {"Transferred", 90}, {"Details", 250}};
constexpr Column DEVICE_COLUMNS[] = {{"Started", 132}, {"Backup set", 165}, {"Destination", 88}, {"Status", 75},
                                     {"Files", 52},    {"Transferred", 88}, {"Details", 282}};

QString q(const std::string& text) { return QString::fromStdString(text); }

// A record's field as text, `fallback` when it is absent, null or empty.
std::string text_field(const ordered_json& record, const char* key, const std::string& fallback) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return fallback;
    if (found->is_string()) return found->get<std::string>().empty() ? fallback : found->get<std::string>();
    return found->dump();
}

double number_field(const ordered_json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_number() ? found->get<double>() : 0.0;
}

// Writes the number as the JSON holds it, which keeps a whole count free of decimals: the number
// 12 gives 12, while a 12 stored as text gives 0.
std::string count_field(const ordered_json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number()) return "0";
    return found->dump();
}

ordered_json field(const ordered_json& record, const char* key) {
    const auto found = record.find(key);
    return found == record.end() ? ordered_json() : *found;
}

// N comes from the array, so headings and widths cannot differ in number. Sections are fixed for
// the user, but resizeSection still works from code, which fit_columns relies on.
template <std::size_t N>
QTreeWidget* make_table(QWidget* parent, const Column (&columns)[N], double scale) {
    auto* table = new QTreeWidget(parent);
    table->setRootIsDecorated(false);
    table->setUniformRowHeights(true);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the footer's bar scrolls it
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QStringList headings;
    for (const Column& column : columns) headings << column.heading;
    table->setHeaderLabels(headings);
    QHeaderView* header = table->header();
    header->setStretchLastSection(false);
    header->setSectionsMovable(false);
    for (std::size_t i = 0; i < N; ++i) {
        header->setSectionResizeMode(static_cast<int>(i), QHeaderView::Fixed);
        header->resizeSection(static_cast<int>(i), static_cast<int>(columns[i].width * scale));
    }
    return table;
}

// Widens a column past its set width where its heading or a cell needs more room in this system's font, so that
// no date or heading is cut; the last column ("Details") keeps its width and the table scrolls sideways.
template <std::size_t N>
void fit_columns(QTreeWidget* table, const Column (&columns)[N], double scale) {
    QHeaderView* header = table->header();
    for (std::size_t i = 0; i + 1 < N; ++i) {
        // The width is worked out afresh from the set one, so a column can also narrow again after
        // a refill. A set width of 58 at scale 1.25 gives 72, and a cell needing 80 makes it 80.
        const int column = static_cast<int>(i);
        const int wanted = std::max({static_cast<int>(columns[i].width * scale), header->sectionSizeHint(column),
                                     static_cast<QAbstractItemView*>(table)->sizeHintForColumn(column)});
        header->resizeSection(column, wanted);
    }
}

}  // namespace

// Builds both tabs, then fills the device log from the local records at once and the cloud table
// when the service answers. The tables must exist before history_controls, which compares its
// table with _cloud_table to decide on the cancel button.
HistoryPage::HistoryPage(HalvaneApp& app, QWidget* parent) : Page(parent), _app(app) {
    const double scale = app.ui_scale();
    const auto px = [scale](int value) { return static_cast<int>(value * scale); };
    QWidget* header =
        add_header("Backup history", "Review cloud sessions and the backup attempts recorded on this Windows device.");
    auto* header_row = static_cast<QHBoxLayout*>(header->layout());
    header_row->addWidget(make_button(
                              this, header, "Refresh now", [this] { load_cloud_history(); }, true),
                          0, Qt::AlignVCenter);

    auto* area = new QWidget(this);
    fill_background(area, QColor(COLORS.bg));
    auto* area_layout = new QVBoxLayout(area);
    area_layout->setContentsMargins(px(38), 0, px(38), px(28));
    static_cast<QVBoxLayout*>(layout())->addWidget(area, 1);
    _tabs = new QTabWidget(area);
    area_layout->addWidget(_tabs);

    // The cloud tab.
    auto* cloud = new QWidget(_tabs);
    fill_background(cloud, QColor(COLORS.panel));
    auto* cloud_column = new QVBoxLayout(cloud);
    cloud_column->setContentsMargins(px(14), px(14), px(14), px(12));
    cloud_column->setSpacing(0);
    _cloud_table = make_table(cloud, CLOUD_COLUMNS, scale);
    // Seven rows tall under the heading.
    _cloud_table->setMinimumHeight(px(34) * 7 + _cloud_table->header()->sizeHint().height() + 2);
    cloud_column->addWidget(_cloud_table, 1);
    cloud_column->addSpacing(px(6));
    _cloud_status = make_label(cloud, "Refreshing from Halvane\xe2\x80\xa6", ui_font(Face::regular, 8), COLORS.muted);
    _cloud_status->setContentsMargins(px(2), 0, 0, 0);
    cloud_column->addWidget(_cloud_status);
    cloud_column->addSpacing(px(12));
    // history_controls returns a row of a stretch and View report. The insertions at 0, 1 and 2
    // put Browse, a gap and Delete before the stretch, so these two stand left and View report
    // right.
    QBoxLayout* cloud_buttons = history_controls(cloud, _cloud_table, cloud_column);
    cloud_buttons->insertWidget(0, make_button(
                                       this, cloud, "Browse / restore", [this] { restore_history_selection(); }, true));
    cloud_buttons->insertSpacing(1, px(6));
    cloud_buttons->insertWidget(
        2, make_button(
               this, cloud, "Delete cloud backup\xe2\x80\xa6", [this] { delete_history_selection(); }, true));
    _tabs->addTab(cloud, " Cloud history ");

    // The device tab.
    auto* device = new QWidget(_tabs);
    fill_background(device, QColor(COLORS.panel));
    auto* device_column = new QVBoxLayout(device);
    device_column->setContentsMargins(px(14), px(14), px(14), px(12));
    device_column->setSpacing(0);
    _device_table = make_table(device, DEVICE_COLUMNS, scale);
    device_column->addWidget(_device_table, 1);
    device_column->addSpacing(px(14));
    history_controls(device, _device_table, device_column);
    _tabs->addTab(device, " This device log ");

    // Done once here; the signals connected below reload the cloud table and leave this one as it
    // is.
    _fill_device_log();
    // delete_cloud_backup emits this signal after a deletion from this page. Having the page as
    // receiver ends both connections with it, and signals arriving during a load are absorbed by
    // _cloud_loading.
    connect(&app, &HalvaneApp::cloud_history_changed, this, &HistoryPage::load_cloud_history);
    connect(&app, &HalvaneApp::status_changed, this, &HistoryPage::load_cloud_history);
    load_cloud_history();
}

// Adds the buttons and the scroll bar under a table and returns the button row, so that the caller
// can insert more. The cloud tab's cancel button gets a second row that is not returned.
QBoxLayout* HistoryPage::history_controls(QWidget* panel, QTreeWidget* table, QBoxLayout* column) {
    const auto px = [this](int value) { return static_cast<int>(value * _app.ui_scale()); };
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addStretch(1);
    row->addWidget(make_button(
        this, panel, "View report", [this, table] { view_report(table); }, true));
    column->addLayout(row);
    if (table == _cloud_table) {
        column->addSpacing(px(8));
        auto* second = new QHBoxLayout();
        second->addWidget(make_button(
            this, panel, "Cancel server attempt\xe2\x80\xa6", [this] { cancel_history_attempt(); }, true));
        second->addStretch(1);
        column->addLayout(second);
    }
    // Columns keep their widths: the table scrolls sideways through this bar.
    column->addSpacing(px(8));
    auto* bar = new QScrollBar(Qt::Horizontal, panel);
    QScrollBar* own = table->horizontalScrollBar();
    connect(own, &QScrollBar::rangeChanged, bar, [bar, own](int minimum, int maximum) {
        bar->setRange(minimum, maximum);
        bar->setPageStep(own->pageStep());
    });
    // The two bars drive each other without an endless loop, since setValue signals only a real
    // change.
    connect(own, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
    connect(bar, &QScrollBar::valueChanged, own, &QScrollBar::setValue);
    column->addWidget(bar);
    connect(table, &QTreeWidget::itemDoubleClicked, this, [this, table](QTreeWidgetItem*, int) { view_report(table); });
    return row;
}

// Searches row by row and gives null when no row has the id. A placeholder's unset id reads as
// empty text, so the caller should pass a real one.
QTreeWidgetItem* HistoryPage::cloud_row(const std::string& id) const {
    for (int i = 0; i < _cloud_table->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = _cloud_table->topLevelItem(i);
        if (item->data(0, SESSION_ID_ROLE).toString().toStdString() == id) return item;
    }
    return nullptr;
}

// Sets no session id, so the row can be selected but yields no record. Its detail goes in the
// report column, so View report shows that text.
void HistoryPage::_add_placeholder(QTreeWidget* table, const char* set_text, const char* detail) {
    auto* item = new QTreeWidgetItem(table);
    item->setText(0, "\xe2\x80\x94");
    item->setText(1, set_text);
    item->setText(table == _cloud_table ? DETAIL_COLUMN_CLOUD : DETAIL_COLUMN_DEVICE, detail);
}

void HistoryPage::_fill_device_log() {
    _device_table->clear();
    const std::vector<ordered_json> entries = _app.active_history();
    for (const ordered_json& entry : entries) {
        auto* item = new QTreeWidgetItem(_device_table);
        item->setText(0, q(display_timestamp(field(entry, "started_at"))));
        item->setText(1, q(text_field(entry, "job_name", "Backup set")));
        item->setText(2, text_field(entry, "destination", "") == "cloud" ? "Cloud" : "Local");
        item->setText(3, q(display_status(field(entry, "status"))));
        item->setText(4, q(count_field(entry, "files")));
        item->setText(5, q(human_bytes(number_field(entry, "transferred_bytes"))));
        item->setText(6, q(text_field(entry, "detail", "")));
    }
    if (entries.empty())
        _add_placeholder(_device_table, "No runs recorded yet", "Run a backup set to create the first entry.");
    fit_columns(_device_table, DEVICE_COLUMNS, _app.ui_scale());
}

// Starts one background load at a time: a call made while one is out is dropped, not queued. The
// answer replaces the rows and _records together, so an id in the table always has its record.
void HistoryPage::load_cloud_history() {
    if (_cloud_loading || !_cloud_table) return;
    _cloud_loading = true;
    _cloud_status->setText("Refreshing from Halvane\xe2\x80\xa6");
    _cloud_status->setStyleSheet(QString("color: %1;").arg(COLORS.muted));
    QPointer<HistoryPage> page(this);
    // A page that is gone by the answer drops it.
    HalvaneApp& app = _app;
    app.run_async<ordered_json>(
        [api = app.api()] { return api->backup_history(100); },
        [page](const ordered_json& records, std::exception_ptr error) {
            if (!page) return;
            // Cleared before the error is looked at, or one failed load would block every later
            // one.
            page->_cloud_loading = false;
            // Old rows go even when the load failed, together with their records, so no action can
            // start from a stale row.
            page->_cloud_table->clear();
            page->_records.clear();
            if (error) {
                page->_cloud_status->setText(q("Could not refresh cloud history: " + error_text(error)));
                page->_cloud_status->setStyleSheet(QString("color: %1;").arg(COLORS.orange));
                page->_add_placeholder(page->_cloud_table, "Unavailable", "Halvane will retry automatically.");
                return;
            }
            page->_show_cloud(records);
        });
}

void HistoryPage::_show_cloud(const ordered_json& records) {
    std::size_t count = 0;
    if (records.is_array()) {
        for (const ordered_json& record : records) {
            if (!record.is_object()) continue;
            ++count;
            const std::string id = text_field(record, "id", "");
            auto* item = new QTreeWidgetItem(_cloud_table);
            item->setData(0, SESSION_ID_ROLE, q(id));
            item->setText(0, q(display_timestamp(field(record, "started_at"))));
            item->setText(1, q(text_field(record, "backup_set_name", "Backup set")));
            item->setText(2, q(display_status(field(record, "status"))));
            item->setText(3, q(count_field(record, "total_files")));
            item->setText(4, q(human_bytes(number_field(record, "total_bytes"))));
            item->setText(5, q(human_bytes(number_field(record, "uploaded_bytes"))));
            item->setText(6, q(report_detail(record)));
            // The row keeps only the id; the actions look the whole record up here. With a
            // repeated id both rows lead to the later record.
            _records[id] = record;
        }
    }
    if (count == 0)
        _add_placeholder(_cloud_table, "No cloud sessions yet", "Run a cloud backup to create the first entry.");
    fit_columns(_cloud_table, CLOUD_COLUMNS, _app.ui_scale());
    _cloud_status->setText(
        q("Connected \xc2\xb7 " + std::to_string(count) + " recent cloud session" + (count == 1 ? "" : "s")));
    _cloud_status->setStyleSheet(QString("color: %1;").arg(COLORS.green));
}

void HistoryPage::view_report(QTreeWidget* table) {
    const QList<QTreeWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty()) return;
    // The report is the text of the last column, Details, of the first selected row, so both
    // tables share this method.
    _app.runs().show_report(selected.first()->text(table->columnCount() - 1).toStdString());
}

// Gives the record behind the first selected row, or null without a selection, on a placeholder or
// for an unknown id. The pointer lives in _records, which the next load empties, so a caller must
// copy what it needs before it opens a dialog, where a load can finish.
const ordered_json* HistoryPage::_selected_record() const {
    const QList<QTreeWidgetItem*> selected = _cloud_table->selectedItems();
    if (selected.isEmpty()) return nullptr;
    const QVariant id = selected.first()->data(0, SESSION_ID_ROLE);
    if (!id.isValid()) return nullptr;  // a placeholder row
    const auto found = _records.find(id.toString().toStdString());
    return found == _records.end() ? nullptr : &found->second;
}

void HistoryPage::restore_history_selection() {
    const ordered_json* record = _selected_record();
    if (!record) {
        _app.dialogs().show_info("Restore", "Select a completed backup run first.");
        return;
    }
    const std::string status = text_field(*record, "status", "");
    // Just these three statuses count as restore points; uploading, failed and cancelled runs, and
    // records without a status, are turned away.
    if (status != "partial" && status != "warning" && status != "complete") {
        _app.dialogs().show_info("Restore", "Failed or cancelled runs are not restore points. Select a completed run.");
        return;
    }
    // The id is set first, so it is in place when the Restore page opens. navigate may replace
    // this page, so nothing of it is used afterwards.
    _app.set_restore_session_id(text_field(*record, "id", ""));
    _app.navigate("restore");
}

// Takes a run of any status and leaves the typed confirmation, the saving ticket and the call to
// delete_cloud_backup. Without an on_done, that method reports back through cloud_history_changed,
// which reloads this table.
void HistoryPage::delete_history_selection() {
    const ordered_json* record = _selected_record();
    if (!record) {
        _app.dialogs().show_info("Delete cloud backup", "Select a backup run first.");
        return;
    }
    const std::string label = text_field(*record, "backup_set_name", "Backup") + " \xc2\xb7 " +
                              display_timestamp(field(*record, "started_at"));
    _app.set_editing().delete_cloud_backup(text_field(*record, "id", ""), label);
}

// Cancels an unfinished upload on the server in steps: refuse while a local operation runs,
// require a selected uploading record, confirm, take the saving ticket, then check the status
// again on the worker and cancel. The repeated checks are needed because events go on during the
// confirmation.
void HistoryPage::cancel_history_attempt() {
    static const char* const BUSY_TITLE = "Operation in progress";
    if (_app.running_job() || _app.saving_job() || _app.exit_prompt()) {
        _app.dialogs().show_info(BUSY_TITLE,
                                 "Use Cancel on the current local backup/restore first and wait for it to stop "
                                 "before cancelling a server attempt.");
        return;
    }
    const ordered_json* record = _selected_record();
    if (!record || text_field(*record, "status", "") != "uploading") {
        _app.dialogs().show_info(
            "Cancel server attempt",
            "Select an Uploading attempt in Cloud history. Completed restore points cannot be cancelled; "
            "refresh the list if its status changed.");
        return;
    }
    // Copied before the question, since a load finishing under the dialog empties _records and
    // leaves record dangling.
    const std::string id = text_field(*record, "id", "");
    const std::string set = text_field(*record, "backup_set_name", "this backup set");
    if (!_app.dialogs().ask_yes_no(
            "Cancel this server attempt?",
            "Stop the unfinished server upload for " + set +
                "?\n\nAn uploader on another device may still be working and will receive a "
                "cancellation error. Older completed restore points are kept. This does not delete the "
                "backup set or stop its future schedule. Continue?"))
        return;
    // The save flag keeps every run, store and deletion from starting while the service call is out.
    OperationTicket taken = _app.try_begin(OperationKind::saving);
    // The check at the top may be out of date after the dialog; only the ticket settles who goes
    // first.
    if (!taken) {
        _app.dialogs().show_info(BUSY_TITLE,
                                 "Another operation started during confirmation. Finish or cancel it first.");
        return;
    }
    // The answer may come after the page is gone. The ticket, the messages and the usage refresh
    // still need handling then, so app is held apart from page.
    QPointer<HistoryPage> page(this);
    HalvaneApp& app = _app;
    app.run_async<ordered_json>(
        [api = app.api(), id] {
            // Reads the list again, as the upload may have finished since it was shown. An id that
            // is no longer in the list counts as not uploading.
            const ordered_json records = api->backup_history(100);
            bool uploading = false;
            if (records.is_array())
                for (const ordered_json& record : records)
                    if (record.is_object() && text_field(record, "id", "") == id)
                        uploading = text_field(record, "status", "") == "uploading";
            if (!uploading)
                throw std::runtime_error(
                    "This attempt is no longer uploading. Its data was not changed; refresh "
                    "History to see the latest status.");
            return api->cancel_server_attempt(id);
        },
        [&app, page, ticket = share(std::move(taken))](const ordered_json& answer, std::exception_ptr error) {
            // Released before the messages, which block until closed and would otherwise keep
            // other operations waiting.
            ticket->release();
            app.runs().update_operation_controls();
            if (error)
                app.dialogs().show_info("Could not cancel server attempt", error_text(error));
            else if (answer.is_object() && text_field(answer, "status", "") == "cancelled")
                app.dialogs().show_info(
                    "Server attempt cancelled",
                    "The unfinished upload was stopped. Completed restore points were kept. You can now "
                    "retry removing its set or cloud data.");
            else
                app.dialogs().show_info(
                    "Server attempt already finished",
                    "The server finished this attempt before cancellation. Its completed restore point was "
                    "kept; refresh History to review it.");
            // Checked only now, since the page may have gone while a message was open. The reload
            // runs after a failure too, as the shown status may be old.
            if (page) page->load_cloud_history();
            app.connection().refresh_account_usage();
        });
}

}  // namespace halvane::desktop
