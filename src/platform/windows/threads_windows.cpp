// Thread names on Windows, shown by debuggers and crash dumps.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {

void set_thread_name(const std::string& name) {
    // SetThreadDescription exists from Windows 10 version 1607 on; it is looked up at run time so that the
    // client still starts on systems without it, where threads simply stay unnamed.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (!set_description) return;
    const std::wstring text = wide(name);
    // A name is only a diagnostic aid; a failure changes nothing else.
    (void)set_description(::GetCurrentThread(), text.c_str());
}

}  // namespace halvane::platform
