// PlaceholderPage: the page of a navigation key whose page arrives in a later release: its real header and a
// short note instead of its content.
#pragma once

#include "desktop/page_parts.h"

namespace halvane::desktop {

class PlaceholderPage : public Page {
    Q_OBJECT

public:
    PlaceholderPage(QWidget* parent, const QString& title, const QString& description, const char* icon);
};

}  // namespace halvane::desktop
