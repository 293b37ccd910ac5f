// LoginScreen: the sign-in screen: the brand panel with the exit button, the form that signs in through the
// controller, an optional error box, and the links to create an account or reset a password on the
// configured server.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <string>

namespace halvane::desktop {

class HalvaneApp;
class RoundedButton;

class LoginScreen : public QWidget {
    Q_OBJECT

public:
    LoginScreen(HalvaneApp& app, QWidget* parent, const std::string& error = {});

    QLineEdit* email_field() const { return _email; }
    QLineEdit* password_field() const { return _password; }
    RoundedButton* sign_in_button() const { return _button; }
    // The error box's label; null when the screen shows no error.
    QLabel* error_label() const { return _error; }

public slots:
    void set_email(const QString& email);
    void set_password(const QString& password);
    // Signs in with what the fields hold; refused with a warning while either is empty, ignored while a
    // sign-in is under way.
    void login();

private:
    QLineEdit* _field(QWidget* parent, const QString& label, bool masked);

    HalvaneApp& _app;
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    RoundedButton* _button = nullptr;
    QLabel* _error = nullptr;
};

}  // namespace halvane::desktop
