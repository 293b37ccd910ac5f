// The desktop client's entry point: the command line, the per-session instance lock, the checks of an elevated
// restart, and then the application controller until its window is gone.
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "core/shell/startup.h"
#include "core/shell/version.h"
#include "desktop/app.h"

int main(int argc, char** argv) {
    // The command line is read before any window exists, so that a usage error never touches the lock.
    const halvane::CommandLine line = halvane::parse_command_line(argc, argv);
    if (!line.options) return line.exit_status;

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
