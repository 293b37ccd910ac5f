// The placeholder of a page still to come.
#include "desktop/placeholder_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "desktop/ui/icons.h"

namespace halvane::desktop {

// Shows a page with a real header and one bordered note, an icon beside wrapped text, in place of
// content.
PlaceholderPage::PlaceholderPage(QWidget* parent, const QString& title, const QString& description, const char* icon)
    : Page(parent) {
    add_header(title, description);
    QWidget* body = add_scrolling_body();
    auto* note = new Panel(body);
    auto* inside = new QHBoxLayout(note);
    inside->setContentsMargins(24, 22, 24, 22);
    inside->setSpacing(16);
    auto* mark = new QLabel(note);
    mark->setPixmap(icon_image(mark, icon, 32, QColor(COLORS.blue2)).pixmap(32, 32));
    inside->addWidget(mark, 0, Qt::AlignVCenter);
    inside->addWidget(make_label(note, "This page arrives in a later release of Halvane.", ui_font(Face::regular, 10),
                                 COLORS.muted, true),
                      1, Qt::AlignVCenter);
    // The cast relies on add_scrolling_body giving its frame a QVBoxLayout. The stretch added last
    // takes the spare height, so the note keeps its own height at the top instead of growing with
    // the window.
    auto* holder = static_cast<QVBoxLayout*>(body->layout());
    holder->setContentsMargins(38, 0, 38, 22);
    holder->addWidget(note);
    holder->addStretch(1);
}

}  // namespace halvane::desktop
