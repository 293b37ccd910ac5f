// The backup set editor. Until it is built, its entry points say so.
#include "desktop/app.h"

namespace halvane::desktop {

void HalvaneApp::new_job_dialog() {
    show_info("Backup set editor", "Use halvane-cli to create backup sets in this version.");
}

void HalvaneApp::edit_job_dialog(const std::string&) {
    show_info("Backup set editor", "Use halvane-cli to change backup sets in this version.");
}

}  // namespace halvane::desktop
