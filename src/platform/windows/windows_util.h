// Helpers of the Win32 layer: UTF-8 <-> UTF-16 at the system call, and OsError from a Windows error code.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/errors.h"

namespace halvane::platform {

std::wstring wide(const std::string& text);
std::string narrow(const std::wstring& text);
std::string narrow(const wchar_t* text, size_t length);

// "[WinError N] <system text>: 'path'", the system text without its closing period and line break.
OsError windows_error(DWORD code, const std::optional<std::filesystem::path>& path = std::nullopt);

// UTF-8 text of a path.
std::string path_text(const std::filesystem::path& path);

// The value of an environment variable, or nothing when it is unset or empty.
std::optional<std::wstring> env(const wchar_t* name);

}  // namespace halvane::platform
