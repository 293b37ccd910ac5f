// SettingsPage: the settings that are not per backup set: the server origin, starting with the session, the
// explanation of how Windows images can be scheduled, and the account controls (sign out, exit). Changing the
// server signs out first, so the saved sign-in never reaches another server.
#pragma once

#include <QCheckBox>
#include <QLineEdit>

#include "desktop/page_parts.h"

namespace halvane::desktop {

class HalvaneApp;

class SettingsPage : public Page {
    Q_OBJECT

public:
    SettingsPage(HalvaneApp& app, QWidget* parent);

    QLineEdit* server_field() const { return _server; }
    QCheckBox* startup_check() const { return _startup; }
    RoundedButton* save_button() const { return _save; }

public slots:
    // "Save settings".
    void save();
    // "Windows image scheduling…": the report window with the current limits.
    void show_imaging_scheduling();

private:
    HalvaneApp& _app;
    QLineEdit* _server = nullptr;
    QCheckBox* _startup = nullptr;
    RoundedButton* _save = nullptr;
};

// The text of the imaging scheduling explanation.
extern const char* const IMAGING_SCHEDULING_TEXT;

}  // namespace halvane::desktop
