// Outside tools on Windows: wbadmin in the Windows folder's System32, image targets as the tool takes them, and
// the Firebird tool on the search path or in the Firebird installations below the program folders.
// windows.h first: the other Win32 headers build on its types.
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cwctype>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {
namespace {

std::wstring folded(const std::wstring& text) {
    std::wstring out = text;
    for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
    return out;
}

// Every "<base>\Firebird\Firebird*<tail>" that exists, highest-named first (letter case ignored).
std::vector<std::filesystem::path> installations(const std::filesystem::path& base, const std::wstring& tail) {
    std::vector<std::filesystem::path> found;
    const std::filesystem::path parent = base / L"Firebird";
    std::error_code error;
    for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::wstring name = it->path().filename().native();
        if (!folded(name).starts_with(L"FIREBIRD")) continue;
        const auto candidate = it->path() / tail;
        std::error_code status_error;
        if (std::filesystem::is_regular_file(candidate, status_error)) found.push_back(candidate);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return folded(a.native()) > folded(b.native()); });
    return found;
}

}  // namespace

std::optional<std::filesystem::path> image_tool_path() {
    const auto root = env(L"SystemRoot");
    return std::filesystem::path(root ? *root : std::wstring(L"C:/Windows")) / L"System32" / L"wbadmin.exe";
}

std::filesystem::path image_target_folder(const std::string& target) {
    return std::filesystem::path(wide(target + "\\"));
}

std::string tool_file_name(const std::string& name) { return name + ".exe"; }

bool is_tool_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && folded(path.extension().native()) == L".EXE";
}

std::vector<std::filesystem::path> executable_search_path() {
    std::vector<std::filesystem::path> folders;
    const auto path = env(L"PATH");
    if (!path) return folders;
    std::size_t start = 0;
    while (start <= path->size()) {
        const auto end = std::min(path->find(L';', start), path->size());
        if (end > start) folders.emplace_back(path->substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

std::optional<std::filesystem::path> installed_firebird_tool() {
    for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)"}) {
        const auto base = env(variable);
        if (!base) continue;
        for (const wchar_t* tail : {L"gbak.exe", L"bin\\gbak.exe"}) {
            const auto found = installations(*base, tail);
            if (!found.empty()) return found.front();
        }
    }
    return std::nullopt;
}

}  // namespace halvane::platform
