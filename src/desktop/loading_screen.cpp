// The loading screen.
#include "desktop/loading_screen.h"

#include <QVBoxLayout>

#include "desktop/app.h"

namespace halvane::desktop {

// Stacks the app's logo above one muted line of text, both centred horizontally, 220 pixels from
// the top, with the stretch at the end taking the remaining height. The text label is kept in
// _message, so message_label() can hand it out for later changes.
LoadingScreen::LoadingScreen(HalvaneApp& app, QWidget* parent, const std::string& message) : QWidget(parent) {
    fill_background(this, QColor(COLORS.bg));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 220, 0, 0);
    column->setSpacing(0);
    auto* mark = new QLabel(this);
    mark->setPixmap(QPixmap::fromImage(app.logo()));
    mark->setAlignment(Qt::AlignHCenter);
    column->addWidget(mark);
    column->addSpacing(22);
    _message = new QLabel(QString::fromStdString(message), this);
    _message->setFont(ui_font(Face::regular, 11));
    _message->setStyleSheet(QString("color: %1;").arg(COLORS.muted));
    _message->setAlignment(Qt::AlignHCenter);
    column->addWidget(_message);
    column->addStretch(1);
}

}  // namespace halvane::desktop
