// The credential store on the Windows Credential Manager: one generic credential per (service, user), named
// "<service>:<user>", its secret kept as UTF-16 text as the Credential Manager shows it.
// windows.h first: the other Win32 headers build on its types.
// clang-format off
#include <windows.h>

#include <wincred.h>
// clang-format on

#include <stdexcept>

#include "platform/platform.h"
#include "platform/windows/windows_util.h"

namespace halvane::platform {
namespace {

std::wstring target_name(const std::string& service, const std::string& user) { return wide(service + ":" + user); }

[[noreturn]] void fail(DWORD code, const char* what) {
    throw std::runtime_error(std::string("The system credential store could not ") + what + " the secret (" +
                             windows_error(code).what() + ").");
}

}  // namespace

std::optional<std::string> credential_get(const std::string& service, const std::string& user) {
    PCREDENTIALW credential = nullptr;
    const std::wstring target = target_name(service, user);
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NOT_FOUND) return std::nullopt;
        fail(code, "read");
    }
    const auto* blob = reinterpret_cast<const wchar_t*>(credential->CredentialBlob);
    std::string secret = narrow(blob, credential->CredentialBlobSize / sizeof(wchar_t));
    ::CredFree(credential);
    return secret;
}

void credential_set(const std::string& service, const std::string& user, const std::string& secret) {
    std::wstring target = target_name(service, user);
    std::wstring user_name = wide(user);
    std::wstring blob = wide(secret);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user_name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&credential, 0)) fail(::GetLastError(), "save");
}

void credential_delete(const std::string& service, const std::string& user) {
    const std::wstring target = target_name(service, user);
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_NOT_FOUND) fail(code, "delete");
    }
}

}  // namespace halvane::platform
