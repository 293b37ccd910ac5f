// The resources of the built halvane.exe as Windows reads them: a window (GUI-subsystem) program, its icon
// group at 16 to 256 px, its version and product name, and the manifest entries that make it per-monitor DPI
// aware (v2), UTF-8 in its code page, on the common controls 6 and run with the user's own rights.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

#ifdef HALVANE_GUI_EXE
const std::wstring GUI_EXE = L"" HALVANE_GUI_EXE;
#endif

struct Module {
    HMODULE handle = nullptr;
    explicit Module(const std::wstring& path)
        : handle(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Module() {
        if (handle) ::FreeLibrary(handle);
    }
    std::string resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = ::FindResourceW(handle, name, type);
        if (!found) return {};
        HGLOBAL loaded = ::LoadResource(handle, found);
        const auto* bytes = static_cast<const char*>(::LockResource(loaded));
        return std::string(bytes, ::SizeofResource(handle, found));
    }
};

// The icon sizes of the group resource (GRPICONDIR: 6 header bytes, then 14 bytes per image; 0 means 256).
std::vector<int> icon_sizes(const std::string& group) {
    std::vector<int> sizes;
    if (group.size() < 6) return sizes;
    const int count = static_cast<unsigned char>(group[4]) | (static_cast<unsigned char>(group[5]) << 8);
    for (int i = 0; i < count && 6 + 14 * (i + 1) <= static_cast<int>(group.size()); ++i) {
        const int width = static_cast<unsigned char>(group[6 + 14 * i]);
        sizes.push_back(width == 0 ? 256 : width);
    }
    return sizes;
}

std::wstring version_string(const std::wstring& path, const wchar_t* name) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<char> data(size);
    if (!size || !::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) return {};
    return std::wstring(value, length ? length - 1 : 0);
}

}  // namespace

TEST(ProgramResources, TheWindowProgramCarriesItsIconVersionAndManifest) {
#ifndef HALVANE_GUI_EXE
    GTEST_SKIP() << "built without the desktop client";
#else
    Module program(GUI_EXE);
    ASSERT_NE(program.handle, nullptr);
    // The subsystem: a window program, so no console window opens when it is started from Explorer.
    const auto* base =
        reinterpret_cast<const unsigned char*>(reinterpret_cast<ULONG_PTR>(program.handle) & ~ULONG_PTR(3));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    const std::vector<int> sizes = icon_sizes(program.resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1)));
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size << " px";

    EXPECT_EQ(version_string(GUI_EXE, L"ProductName"), L"Halvane Backup");
    EXPECT_EQ(version_string(GUI_EXE, L"ProductVersion"), L"" HALVANE_VERSION);

    const std::string manifest = program.resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    for (const char* entry : {">PerMonitorV2<", ">UTF-8</activeCodePage>", "level=\"asInvoker\"",
                              "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""})
        EXPECT_NE(manifest.find(entry), std::string::npos) << entry;
#endif
}
