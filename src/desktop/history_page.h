// The history page's pieces that the rest of the client shares: the report window and the timestamp display.
#pragma once

#include <QWidget>
#include <string>

#include "util/json_io.h"

namespace halvane::desktop {

inline constexpr const char* REPORT_TITLE = "Backup report \xe2\x80\x94 review warnings and skipped files";

// Opens the report window (not modal, above `parent`, 720 × 460) with `detail`; returns it.
QWidget* show_report(QWidget* parent, const std::string& detail);

// A stored ISO 8601 time as "YYYY-MM-DD HH:MM ZONE" in this computer's zone; "—" for an empty or absent
// value; an unparsable text with "T" made blank, cut after 16 characters.
std::string display_timestamp(const ordered_json& value);

}  // namespace halvane::desktop
