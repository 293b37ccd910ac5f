// The local recovery window. Until it is built, its entry point says so.
#include "desktop/app.h"

namespace halvane::desktop {

void HalvaneApp::local_recovery_dialog() {
    show_info("Local recovery", "Use halvane-cli to browse and restore local backups in this version.");
}

}  // namespace halvane::desktop
