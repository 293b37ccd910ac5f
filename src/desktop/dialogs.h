// Dialogs: the controller's part for modal dialogs over the main window (messages, questions, a line of text,
// and any QDialog run to its end). A dialog survives the window being hidden into the notification area: one
// hidden with the window is parked, waiting in a loop of its own, and comes back, modal as before, when the window
// is shown again.
//
// Threads: the user-interface thread only.
#pragma once

#include <QPointer>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QDialog;
class QEventLoop;
class QWidget;

namespace halvane::desktop {

class Dialogs {
public:
    // `owner` gives the window that owns the dialogs (null once it is gone).
    explicit Dialogs(std::function<QWidget*()> owner) : _owner(std::move(owner)) {}

    void show_info(const std::string& title, const std::string& message);
    void show_warning(const std::string& title, const std::string& message);
    void show_error(const std::string& title, const std::string& message);
    bool ask_yes_no(const std::string& title, const std::string& message);
    // A one-line text input; nullopt when cancelled. `masked` hides the typed characters.
    std::optional<std::string> ask_text(const std::string& title, const std::string& prompt, bool masked);
    // Runs a modal dialog to its end, across hiding and showing of the window.
    int run_modal(QDialog& dialog);

    // For the window: a screen change ends every parked dialog's wait (the dialogs go with the screen).
    void release_parked();
    // The window is shown again with `hidden`: when it is a parked dialog, its run_modal shows it again (true).
    bool resume_parked(const QWidget* hidden);

private:
    std::function<QWidget*()> _owner;
    // Dialogs hidden with the window while they ran modally, each waiting in its own loop to be shown again.
    std::vector<std::pair<QPointer<QDialog>, QEventLoop*>> _parked;
};

}  // namespace halvane::desktop
