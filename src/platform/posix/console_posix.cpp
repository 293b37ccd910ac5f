// A window program's console on POSIX: a program started from a terminal writes to it already.
#include "platform/platform.h"

namespace halvane::platform {

bool attach_parent_console() { return true; }

}  // namespace halvane::platform
