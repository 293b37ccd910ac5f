/*
 * Runs the application's modal dialogs and brings them back after the main window was hidden and
 * shown again. The message and question methods build a box through message_box, ask_text builds
 * its own input dialog, and both hand it to run_modal, which blocks in nested event loops until
 * there is an answer. A dialog marked with the property halvane_hidden waits there, listed in
 * _parked, until release_parked or resume_parked ends its wait. Other events run meanwhile, so a
 * dialog may be destroyed under its caller; guarded pointers tell, and the result is then a
 * refusal.
 */
#include "desktop/dialogs.h"

#include <QDialog>
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QVariant>
#include <algorithm>

namespace halvane::desktop {

int Dialogs::run_modal(QDialog& dialog) {
    QPointer<QDialog> guard(&dialog);
    dialog.setWindowModality(Qt::ApplicationModal);
    for (;;) {
        const int answer = dialog.exec();
        if (!guard) return QDialog::Rejected;
        if (!guard->property("halvane_hidden").toBool()) return answer;
        // Hidden with the main window: wait until it is shown again, then run the dialog on.
        QEventLoop wait;
        _parked.emplace_back(guard, &wait);
        QObject::connect(guard.data(), &QObject::destroyed, &wait, &QEventLoop::quit);
        wait.exec();
        // The entry points at the local loop, so it must go before wait leaves scope.
        std::erase_if(_parked, [&wait](const auto& entry) { return entry.second == &wait; });
        if (!guard) return QDialog::Rejected;
        // Left set, this mark would park the dialog again as soon as its next exec returned.
        guard->setProperty("halvane_hidden", false);
    }
}

namespace {

// A message box owned by the window, so that a screen change (clear) closes it with the screen.
int message_box(Dialogs& dialogs, QWidget* owner, QMessageBox::Icon icon, const std::string& title,
                const std::string& message, QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, QString::fromStdString(title), QString::fromStdString(message), buttons, owner);
    QPointer<QMessageBox> guard(box);
    const int answer = dialogs.run_modal(*box);
    const int pressed = guard ? static_cast<int>(guard->standardButton(guard->clickedButton())) : 0;
    if (guard) guard->deleteLater();
    return guard ? pressed : answer;
}

}  // namespace

void Dialogs::show_info(const std::string& title, const std::string& message) {
    message_box(*this, _owner(), QMessageBox::Information, title, message, QMessageBox::Ok);
}

void Dialogs::show_warning(const std::string& title, const std::string& message) {
    message_box(*this, _owner(), QMessageBox::Warning, title, message, QMessageBox::Ok);
}

void Dialogs::show_error(const std::string& title, const std::string& message) {
    message_box(*this, _owner(), QMessageBox::Critical, title, message, QMessageBox::Ok);
}

bool Dialogs::ask_yes_no(const std::string& title, const std::string& message) {
    return message_box(*this, _owner(), QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

std::optional<std::string> Dialogs::ask_text(const std::string& title, const std::string& prompt, bool masked) {
    auto* dialog = new QInputDialog(_owner());
    QPointer<QInputDialog> guard(dialog);
    dialog->setWindowTitle(QString::fromStdString(title));
    dialog->setLabelText(QString::fromStdString(prompt));
    dialog->setInputMode(QInputDialog::TextInput);
    if (masked) {
        dialog->setTextEchoMode(QLineEdit::Password);
        dialog->setStyleSheet("QLineEdit { lineedit-password-character: 8226; }");  // "•"
    }
    const int answer = run_modal(*dialog);
    if (!guard) return std::nullopt;
    std::optional<std::string> text;
    // An accepted empty line gives an empty string, which callers can tell from the nullopt of a
    // cancelled input.
    if (answer == QDialog::Accepted) text = guard->textValue().toStdString();
    guard->deleteLater();
    return text;
}

void Dialogs::release_parked() {
    // quit only asks the loops to end; run_modal erases the entries later, so the list does not
    // change during this pass.
    for (auto& [dialog, loop] : _parked) loop->quit();
}

bool Dialogs::resume_parked(const QWidget* hidden) {
    bool parked = false;
    for (auto& [dialog, loop] : _parked)
        if (dialog == hidden) {
            loop->quit();  // its run_modal shows it again, modal as before
            parked = true;
        }
    return parked;
}

}  // namespace halvane::desktop
