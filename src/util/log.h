// A tiny logger: "LEVEL module: message" on standard error. No log file; users never see these lines.
// Secrets (tokens, passwords, keys) must never be passed here.
#pragma once

#include <string_view>

namespace halvane::log {

void info(std::string_view module, std::string_view message);
void warning(std::string_view module, std::string_view message);
void error(std::string_view module, std::string_view message);

}  // namespace halvane::log
