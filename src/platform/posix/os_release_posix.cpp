// The release name of the running system, from uname.
#include <sys/utsname.h>

#include "platform/platform.h"

namespace halvane::platform {

std::string os_release() {
    utsname name{};
    if (uname(&name) != 0) return "";
    return name.release;
}

}  // namespace halvane::platform
