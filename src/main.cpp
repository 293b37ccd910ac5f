// The desktop client's entry point: the command line, the per-session instance lock, the checks of an elevated
// restart, and then the application controller until its window is gone.
#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <iostream>
#include <sstream>

#include "core/shell/startup.h"
#include "core/shell/version.h"
#include "desktop/app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    // The command line is read before any window exists, so that a usage error never touches the lock.
    std::ostringstream out;
    std::ostringstream err;
    const halvane::CommandLine line = halvane::parse_command_line(argc, argv, out, err);
    if (!line.options) {
        // The help or the usage error goes to the console this program was started from, else into a box.
        if (halvane::platform::attach_parent_console()) {
            std::cout << out.str() << std::flush;
            std::cerr << err.str() << std::flush;
        } else {
            QApplication application(argc, argv);
            QWidget owner;
            const QString title = QStringLiteral("Halvane Backup");
            if (line.exit_status == 0) {
                QMessageBox::information(&owner, title, QString::fromStdString(out.str()));
            } else {
                QMessageBox::critical(&owner, title, QString::fromStdString(err.str()));
            }
        }
        return line.exit_status;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName("Halvane Backup");
    QApplication::setApplicationVersion(halvane::CLIENT_VERSION);

    halvane::StartupHooks hooks;
    hooks.show_error = [](const std::string& title, const std::string& message) {
        QWidget owner;  // an invisible owner, made for this box alone
        QMessageBox::critical(&owner, QString::fromStdString(title), QString::fromStdString(message));
    };
    hooks.run_app = [](bool background, halvane::SingleInstance& instance,
                       const std::optional<std::string>& resume_job) {
        halvane::desktop::HalvaneApp app(background, &instance, resume_job);
        app.run();
    };
    return halvane::run_client(*line.options, hooks);
}
