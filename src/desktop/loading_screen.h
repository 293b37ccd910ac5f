// LoadingScreen: the logo and one line of text, shown while the client connects or waits to reconnect.
#pragma once

#include <QLabel>
#include <QWidget>
#include <string>

namespace halvane::desktop {

class HalvaneApp;

class LoadingScreen : public QWidget {
    Q_OBJECT

public:
    LoadingScreen(HalvaneApp& app, QWidget* parent, const std::string& message);
    QLabel* message_label() const { return _message; }

private:
    QLabel* _message = nullptr;
};

}  // namespace halvane::desktop
