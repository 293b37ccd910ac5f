// The report window and the timestamp display that the history page shares with the rest of the client.
#include "desktop/history_page.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>

#include "desktop/ui_theme.h"
#include "platform/platform.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::desktop {

// Puts a report's text into a small tool window and, independently of that, turns stored times
// into short local text. show_report builds the window, whose constructor fills the view once, and
// then brings it to the front. The window deletes itself when closed, so a pointer to it must not
// be used after that. The time conversion keeps no state between calls apart from a constant dash.
ReportWindow::ReportWindow(QWidget* parent, const std::string& detail) : QWidget(parent, Qt::Tool) {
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
    // Set as plain text, so angle brackets in a file name or message appear literally instead of
    // being read as markup.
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

std::string display_timestamp(const ordered_json& value) {
    static const std::string dash = "\xe2\x80\x94";
    if (value.is_null()) return dash;
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.empty()) return dash;
    // A time without an offset is taken as UTC, not as local time.
    if (const auto instant = parse_iso(text, MissingOffset::utc)) {
        using namespace std::chrono;
        // Flooring drops the seconds instead of rounding: 10:59:59 shows as 10:59. It also rounds
        // downwards for times before 1970, which keeps the clock part below from going negative.
        const auto local = floor<minutes>(utc_to_local(*instant));
        const auto day = floor<days>(local);
        const year_month_day date{day};
        const hh_mm_ss clock{local - day};
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
        // The zone name is asked for the instant being shown, not for now.
        const std::string zone = platform::local_zone_name(floor<seconds>(*instant).time_since_epoch().count());
        return zone.empty() ? std::string(buffer) : std::string(buffer) + " " + zone;
    }
    for (char& character : text)
        if (character == 'T') character = ' ';
    // For example, "2024-99-01T10:20:30" ends up as "2024-99-01 10:20".
    return cut_code_points(text, 16);
}

}  // namespace halvane::desktop
