// The instance lock and the show request as session-local kernel objects: a named mutex that is never owned
// (its existence is the whole test) and a named auto-reset event.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {
namespace {

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

NamedMutex::NamedMutex(const std::string& name) {
    const std::wstring wide_name = wide(name);
    // Read the last error at once: it is what tells an existing mutex from a new one.
    ::SetLastError(ERROR_SUCCESS);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide_name.c_str());
    const DWORD code = ::GetLastError();
    if (!mutex) throw windows_error(code);
    _existed = code == ERROR_ALREADY_EXISTS;
    _handle = reinterpret_cast<std::intptr_t>(mutex);
}

NamedMutex::~NamedMutex() {
    if (_handle != -1 && _handle != 0) ::CloseHandle(handle_of(_handle));
}

NamedEvent::NamedEvent(const std::string& name) {
    const std::wstring wide_name = wide(name);
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, wide_name.c_str());
    if (!event) throw windows_error(::GetLastError());
    _handle = reinterpret_cast<std::intptr_t>(event);
}

NamedEvent::~NamedEvent() {
    if (_handle != -1 && _handle != 0) ::CloseHandle(handle_of(_handle));
}

void NamedEvent::signal() {
    if (!::SetEvent(handle_of(_handle))) throw windows_error(::GetLastError());
}

bool NamedEvent::try_consume() { return ::WaitForSingleObject(handle_of(_handle), 0) == WAIT_OBJECT_0; }

}  // namespace halvane::platform
