// The client's version, sent to the service and shown in the sidebar.
#pragma once

namespace halvane {

inline constexpr const char* CLIENT_VERSION = "0.3.2";

}  // namespace halvane
