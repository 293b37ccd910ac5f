// The installer test's user: run from the installed folder, so that it loads the installed Qt DLLs, platform
// and style plugins and assets, it builds the same client as halvane.exe (the real APPDATA, credential store
// and timings) and uses it through its window as a new user would: signs in, makes a local backup set with
// "+ New backup set", runs it with "Run now" until its card says it is protected, and exits through the
// exit question. With a screenshot folder it also saves the sign-in screen, the overview and the Backup sets
// page as PNG files. Exit status 0 when every step was seen, 1 with the failed step on standard error.
//   drive_installed_client EMAIL PASSWORD SOURCE-FOLDER TARGET-FOLDER [SCREENSHOT-FOLDER]
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/shell/version.h"
#include "desktop/app.h"
#include "desktop/login_screen.h"
#include "desktop/main_window.h"
#include "desktop/set_editor.h"
#include "desktop/sets_page.h"
#include "desktop/ui/ui_theme.h"
#include "platform/platform.h"

using halvane::desktop::HalvaneApp;
using halvane::desktop::SetEditor;
using halvane::desktop::SetsPage;
using namespace std::chrono_literals;

namespace {

struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the event loop until `condition` holds; a step that does not come within `limit` fails the drive.
void wait_for(const std::string& step, const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) throw Failed("not seen in time: " + step);
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(10ms);
    }
}

void check(bool condition, const std::string& what) {
    if (!condition) throw Failed(what);
}

SetsPage* sets_page(HalvaneApp& app) {
    return app.main_window() ? qobject_cast<SetsPage*>(app.main_window()->page()) : nullptr;
}

// Answers the next modal window with `action` as soon as it is up.
void when_modal(std::function<void(QWidget*)> action) {
    auto* timer = new QTimer(QApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        action(modal);
    });
    timer->start(50);
}

void save_screenshot(QWidget* window, const QString& folder, const QString& name) {
    if (folder.isEmpty()) return;
    QApplication::processEvents();
    check(window->grab().save(folder + "/" + name), "screenshot " + name.toStdString() + " saved");
}

void drive(HalvaneApp& app, const QString& email, const QString& password, const QString& source, const QString& target,
           const QString& shots) {
    wait_for("the sign-in screen", [&] { return app.login_screen() != nullptr; });
    // The first window is shown whole on the screen and active, so that typing reaches the e-mail field, also
    // with no window manager to place and activate it.
    const QRect screen = app.window()->screen()->availableGeometry();
    wait_for("the first window on screen", [&] { return app.window()->isVisible(); });
    check(screen.contains(app.window()->frameGeometry()), "the first window lies within the screen");
    wait_for("the first window active", [&] { return app.window()->isActiveWindow(); });
    app.login_screen()->set_email(email);
    app.login_screen()->set_password(password);
    save_screenshot(app.window(), shots, "50-windows-sign-in.png");
    app.login_screen()->sign_in_button()->click();
    wait_for("the overview after signing in",
             [&] { return app.main_window() != nullptr && app.connection().account() != nullptr; });
    wait_for("the overview page", [&] { return app.current_page() == "overview" && app.workers_idle(); });
    save_screenshot(app.window(), shots, "51-windows-overview.png");

    app.main_window()->nav_button("jobs")->click();
    wait_for("the Backup sets page", [&] { return sets_page(app) != nullptr; });
    bool filled = false;
    when_modal([&](QWidget* modal) {
        auto* editor = qobject_cast<SetEditor*>(modal);
        if (!editor) return;
        auto folders = std::make_shared<QStringList>(QStringList{source, target});
        editor->pickers.folder = [folders](QWidget*, const QString&) {
            return folders->isEmpty() ? QString() : folders->takeFirst();
        };
        editor->name_field()->setText("Documents");
        editor->destination_choice()->setCurrentText("Local folder");
        editor->add_folder();
        editor->browse_local_target();
        editor->snapshot_choice()->setCurrentText("Checked file capture only");
        filled = true;
        editor->save_button()->click();
    });
    sets_page(app)->new_button()->click();
    wait_for("the set saved", [&] {
        return filled && !QApplication::activeModalWidget() && !app.saving_job() && app.workers_idle() &&
               app.active_jobs().size() == 1;
    });
    const std::string id = app.active_jobs().front().id();
    wait_for("the new set's card", [&] { return sets_page(app) && sets_page(app)->card(id); });

    const std::size_t entries = app.active_history().size();
    sets_page(app)->card(id)->run->click();
    wait_for(
        "the run's end", [&] { return !app.running_job() && app.active_history().size() > entries; }, 120s);
    app.main_window()->nav_button("jobs")->click();
    wait_for("the card after the run", [&] { return sets_page(app) && sets_page(app)->card(id); });
    const QString status = sets_page(app)->card(id)->status->text();
    check(status.startsWith("Last backup protected successfully"), "the card says protected: " + status.toStdString());
    save_screenshot(app.window(), shots, "52-windows-backup-sets.png");

    // "Exit" answers the exit question with Yes; the window goes and run() returns.
    when_modal([](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Yes)->click();
    });
    app.exit_app();
    check(app.closing(), "the client is closing after the exit question");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: drive_installed_client EMAIL PASSWORD SOURCE TARGET [SCREENSHOTS]\n";
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("Halvane Backup");
    QApplication::setApplicationVersion(halvane::CLIENT_VERSION);
    const auto arguments = halvane::platform::program_arguments(argc, argv);
    auto text = [&](std::size_t index) {
        return index < arguments.size() ? QString::fromStdString(arguments[index]) : QString();
    };
    try {
        HalvaneApp app(false, nullptr, std::nullopt);
        drive(app, text(1), text(2), text(3), text(4), text(5));
        app.run();
    } catch (const std::exception& error) {
        std::cerr << "drive_installed_client: " << error.what() << "\n";
        return 1;
    }
    std::cout << "signed in, backed up and exited\n";
    return 0;
}
