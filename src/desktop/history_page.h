// The history page's pieces that the rest of the client shares: the report window and the timestamp display.
#pragma once

#include <QWidget>
#include <string>

class QPlainTextEdit;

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

}  // namespace halvane::desktop
