// The Settings page: its form, the save with its busy checks and the server change, and the imaging notes.
#include "desktop/settings_page.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/app.h"
#include "desktop/form_parts.h"
#include "util/errors.h"

namespace halvane::desktop {
// The extern declaration in the header gives this constant external linkage; a const pointer at
// namespace scope would otherwise be private to this source file. The adjacent literals join into
// one string, in which only the \n\n pairs break paragraphs, so each piece has to carry its own
// space at the join.
const char* const IMAGING_SCHEDULING_TEXT =
    "Windows image scheduling — current limits\n\n"
    "Ordinary file backups and automatic retries run in your signed-in Windows account without extra administrator "
    "rights. Closing the window keeps the scheduler running in the notification area; the PC must stay awake and "
    "signed in.\n\n"
    "Windows system and volume images and required snapshots need administrator approval. When a scheduled image is "
    "due and the approval is not available, the run waits and is never recorded as successful. Approve the Windows "
    "elevation prompt with the same Windows account, so that your backup settings and saved credentials stay "
    "available.\n\n"
    "This release ships no privileged unattended imaging service, and installs no elevated logon task or service. "
    "Running the whole window application as a highest-privilege scheduled task is not a substitute, because the "
    "ordinary user's settings include configurable tool paths that an elevated process must not trust.\n\n"
    "A future hardened service would need an authenticated, strictly allow-listed interface for imaging only and "
    "independent security and recovery testing. This limitation does not affect local or cloud file backups, "
    "retries or local recovery browsing, and images are Windows recovery archives, not sector-by-sector bootable "
    "disk clones.";

// Nests holder, panel, scroll area and form, then fills the form's column from top to bottom. Only
// the server field, the startup box and the save button are kept as members, because save() or the
// accessors need them later; the other widgets are reached through their Qt parents, which also
// delete them.
SettingsPage::SettingsPage(HalvaneApp& app, QWidget* parent) : Page(parent), _app(app) {
    add_header("Settings", "Connection, Windows startup and account controls.");
    auto* holder = new QWidget(this);
    fill_background(holder, QColor(COLORS.bg));
    auto* holder_column = new QVBoxLayout(holder);
    holder_column->setContentsMargins(38, 0, 38, 20);
    auto* panel = new Panel(holder);
    holder_column->addWidget(panel);
    // layout() returns a plain QLayout, which has no addWidget with a stretch factor. The cast is
    // unchecked, so it relies on Page having installed a QVBoxLayout.
    static_cast<QVBoxLayout*>(layout())->addWidget(holder, 1);

    auto* panel_column = new QVBoxLayout(panel);
    panel_column->setContentsMargins(1, 1, 1, 1);
    auto* scroll = new QScrollArea(panel);
    scroll->setFrameShape(QFrame::NoFrame);
    // The form follows the viewport's width. With the horizontal bar off, a form whose minimum
    // width exceeds the viewport is cut off at the side.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fill_background(scroll->viewport(), QColor(COLORS.panel));
    panel_column->addWidget(scroll);
    set_scroll_area(scroll);  // the wheel over the header or the margins scrolls the form too
    // Created without a parent because setWidget below hands ownership to the scroll area.
    auto* form = new QWidget();
    fill_background(form, QColor(COLORS.panel));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(24, 12, 24, 24);
    column->setSpacing(0);
    scroll->setWidget(form);

    auto* fields = new QWidget(form);
    // Widths grow with the interface scale: at 1.5 the field block may be 960 pixels wide and is
    // at least 630.
    fields->setMaximumWidth(static_cast<int>(640 * app.ui_scale()));
    _server = dialog_entry(fields, "Halvane server URL", QString::fromStdString(app.config().server_url()));
    column->addWidget(fields, 0, Qt::AlignLeft);
    // Reads the maximum set above, so it has to come after it; std::min keeps the minimum from
    // exceeding that maximum.
    fields->setMinimumWidth(std::min(fields->maximumWidth(), static_cast<int>(420 * app.ui_scale())));

    column->addSpacing(18);
    // A stored value that is not a boolean, null for example, shows the box as checked.
    const ordered_json startup = app.config().setting("run_at_startup");
    _startup = new QCheckBox("Start Halvane with Windows to run scheduled backups", form);
    _startup->setChecked(startup.is_boolean() ? startup.get<bool>() : true);
    _startup->setFont(ui_font(Face::regular, 9));
    _startup->setStyleSheet(QString("QCheckBox { background: %1; color: %2; } QCheckBox::indicator { background: %3; "
                                    "border: 1px solid %4; width: 14px; height: 14px; } "
                                    "QCheckBox::indicator:checked { background: %5; border-color: %5; }")
                                .arg(COLORS.panel, COLORS.text, COLORS.panel2, COLORS.line, COLORS.blue2));
    column->addWidget(_startup, 0, Qt::AlignLeft);

    column->addSpacing(12);
    column->addWidget(make_button(
                          this, form, "Windows image scheduling…", [this] { show_imaging_scheduling(); }, true),
                      0, Qt::AlignLeft);
    column->addSpacing(24);
    _save = make_button(this, form, "Save settings", [this] { save(); });
    column->addWidget(_save, 0, Qt::AlignLeft);
    column->addSpacing(35);
    // The sign-out and exit handlers copy this pointer, so they reach the application without
    // reading a member of the page.
    HalvaneApp* controller = &app;
    column->addWidget(
        make_button(
            this, form, "Sign out of this device", [controller] { controller->connection().sign_out(); }, true),
        0, Qt::AlignLeft);
    column->addSpacing(18);
    column->addWidget(make_label(form,
                                 "Closing the window keeps Halvane running near the Windows clock.\nUse the tray menu "
                                 "or Exit below to stop it. The PC must stay awake and signed in.",
                                 ui_font(Face::regular, 9), COLORS.muted));
    column->addSpacing(12);
    column->addWidget(make_button(
                          this, form, "Exit Halvane…", [controller] { controller->exit_app(); }, true),
                      0, Qt::AlignLeft);
    // Takes up the spare height, so the controls stay together at the top of a tall window.
    column->addStretch(1);
}

void SettingsPage::show_imaging_scheduling() { _app.runs().show_report(IMAGING_SCHEDULING_TEXT); }

// Runs every check before the first change, and each early return leaves the configuration and the
// session as they were. The startup choice is then applied on each save, while the sign-out steps
// run only when the server differs.
void SettingsPage::save() {
    HalvaneApp& app = _app;  // the page is gone once the sign-in screen replaces the frame
    if (app.running_job() || app.saving_job()) {
        app.dialogs().show_info("Operation in progress", "Wait for the current operation before changing settings.");
        return;
    }
    std::string origin;
    try {
        // The validated result, not the typed text, is what gets compared and stored below.
        origin = validate_server_url(_server->text().toStdString());
    } catch (const ValueError& failure) {
        app.dialogs().show_warning("Server URL", failure.what());
        return;
    }
    ClientConfig& config = app.config();
    const bool server_changes = origin != config.server_url();
    // Only a server change has to wait for a running check; a save that touches just the startup
    // choice goes ahead.
    if (server_changes && app.connection().connection_check_running()) {
        app.dialogs().show_info("Refreshing connection",
                                "A connection check is in progress. Please try again in a moment.");
        return;
    }
    // Declining abandons the whole save, so a changed startup box is not applied either.
    if (server_changes &&
        !app.dialogs().ask_yes_no(
            "Change server",
            "Changing servers signs you out. Your current token will never be sent to the new server. "
            "Continue?"))
        return;
    const bool start_with_session = _startup->isChecked();
    try {
        // Comes first so that an exception here skips the server change, leaving the token,
        // scheduler and address untouched.
        config.configure_autostart(start_with_session);
        if (server_changes) {
            // Cleared before server_url is replaced, so the configuration never pairs the old
            // token with the new address.
            config.clear_token();
            app.scheduler().stop();
            // The test above ran before the question was put to the user, so it does not show that
            // no check has begun since.
            app.connection().cancel_connection_check();
            app.connection().set_account(std::nullopt);
            app.connection().set_device(std::nullopt);
            // Both ids were issued for the previous server, so they are reset in the same edit
            // that stores the new address.
            config.edit([&origin](ordered_json& document) {
                document["server_url"] = origin;
                document["device_id"] = nullptr;
                document["account_id"] = nullptr;
            });
            // Saving precedes the sign-in screen: if it throws, the screen is not shown and the
            // handler below reports the error.
            config.save();
            app.show_login("Server changed. Sign in to connect to this server.");
        }
        // Reached on both paths; after a server change it must use only the local app, not the
        // page's members.
        app.dialogs().show_info("Settings", "Settings saved.");
    } catch (const std::exception& failure) {
        app.dialogs().show_error("Windows startup", failure.what());
    }
}

}  // namespace halvane::desktop
