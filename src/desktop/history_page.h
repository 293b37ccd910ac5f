// The History page (HistoryPage): the account's cloud sessions as the service lists them, with the report, the
// way into the Restore page, the deletion of a restore point and the cancellation of an unfinished upload; and
// this device's log of backup attempts. Also the pieces the rest of the client shares: the report window and the
// timestamp display.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <string>

class QBoxLayout;
class QLabel;
class QPlainTextEdit;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

#include "desktop/page_parts.h"
#include "util/json_io.h"

namespace halvane::desktop {

inline constexpr const char* REPORT_TITLE = "Backup report \xe2\x80\x94 review warnings and skipped files";

// The report of one run in a window of its own: read-only text, wrapped at the window's width. A tool window of
// `parent`'s window: it stays above it, is hidden and destroyed with it, and does not block it.
class ReportWindow : public QWidget {
    Q_OBJECT

public:
    ReportWindow(QWidget* parent, const std::string& detail);
    QPlainTextEdit* text_view() const { return _text; }
    QString text() const;

private:
    QPlainTextEdit* _text = nullptr;
};

// Opens the report window (not modal, above `parent`, 720 × 460) with `detail`; returns it.
ReportWindow* show_report(QWidget* parent, const std::string& detail);

// A stored ISO 8601 time as "YYYY-MM-DD HH:MM ZONE" in this computer's zone; "—" for an empty or absent
// value; an unparsable text with "T" made blank, cut after 16 characters.
std::string display_timestamp(const ordered_json& value);

// A status word as shown in the tables: "unknown" when absent, each word with a capital first letter.
std::string display_status(const ordered_json& value);

class HalvaneApp;

class HistoryPage : public Page {
    Q_OBJECT

public:
    HistoryPage(HalvaneApp& app, QWidget* parent);

    QTabWidget* tabs() const { return _tabs; }
    QTreeWidget* cloud_table() const { return _cloud_table; }
    QTreeWidget* device_table() const { return _device_table; }
    QLabel* cloud_status() const { return _cloud_status; }
    bool cloud_loading() const { return _cloud_loading; }
    // The row of the cloud table that carries session `id`; null when none does.
    QTreeWidgetItem* cloud_row(const std::string& id) const;

public slots:
    // (Re)loads the cloud table on a worker; nothing while a load is in flight.
    void load_cloud_history();
    void restore_history_selection();
    void delete_history_selection();
    void cancel_history_attempt();
    // Opens the report window with the "Details" text of the first selected row of `table`.
    void view_report(QTreeWidget* table);

private:
    // The footer under `table` with "View report" at the right of its button row; returns that row.
    QBoxLayout* history_controls(QWidget* panel, QTreeWidget* table, QBoxLayout* column);
    // The loaded record of the first selected cloud row; null for none or a placeholder.
    const ordered_json* _selected_record() const;
    void _fill_device_log();
    void _show_cloud(const ordered_json& records);
    void _add_placeholder(QTreeWidget* table, const char* set_text, const char* detail);

    HalvaneApp& _app;
    QTabWidget* _tabs = nullptr;
    QTreeWidget* _cloud_table = nullptr;
    QTreeWidget* _device_table = nullptr;
    QLabel* _cloud_status = nullptr;
    std::map<std::string, ordered_json> _records;  // by session id
    bool _cloud_loading = false;
};

}  // namespace halvane::desktop
