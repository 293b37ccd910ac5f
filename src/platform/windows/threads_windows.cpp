// Thread names on Windows, shown by debuggers and crash dumps, and cleanups at a thread's end.
#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The calling thread's cleanups, in the order they were registered.
using Cleanups = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI run_cleanups(void* value) {
    if (!value) return;
    std::unique_ptr<Cleanups> cleanups(static_cast<Cleanups*>(value));
    for (auto it = cleanups->rbegin(); it != cleanups->rend(); ++it) it->first(it->second);
}

// A fiber-local slot, whose callback the system calls as each thread ends with the value the thread left there.
// Winpthreads' own key destructors would do as well, but this keeps the Win32 side on Win32 calls.
DWORD cleanup_slot() {
    static const DWORD slot = [] {
        const DWORD made = ::FlsAlloc(run_cleanups);
        if (made == FLS_OUT_OF_INDEXES) throw std::runtime_error("No fiber-local slot is left");
        return made;
    }();
    return slot;
}

}  // namespace

void at_thread_exit(void (*destroy)(void*), void* object) {
    const DWORD slot = cleanup_slot();
    auto* cleanups = static_cast<Cleanups*>(::FlsGetValue(slot));
    if (!cleanups) {
        auto made = std::make_unique<Cleanups>();
        if (!::FlsSetValue(slot, made.get())) throw std::runtime_error("No fiber-local slot is left");
        cleanups = made.release();
    }
    cleanups->emplace_back(destroy, object);
}

}  // namespace halvane::platform
