// The snapshot lease on Windows with a real helper process: one that does not end within its release wait is
// not ended then, and the run's end ends it together with the process it started, through its job object.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>

#include "core/engine/snapshots.h"
#include "util/json_io.h"
#include "windows/windows_support.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool running(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

TEST(WindowsSnapshots, AHelperPastItsReleaseWaitRunsOnUntilTheRunEndsItsProcessTree) {
    TempDir dir;
    const fs::path ids = dir.path() / "ids.txt";
    SnapshotSettings settings;
    settings.helper = [&](const fs::path&) { return platform::Command{probe(), {"snapshot", utf8_text(ids)}}; };
    settings.is_admin = [] { return true; };
    settings.release_timeout = 300ms;
    LateHelpers late;
    std::string failure;
    {
        ShadowLease lease("C:\\", settings, late);
        EXPECT_EQ(lease.path.native(), L"C:\\shadow\\");
        try {
            lease.close();
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
    }
    EXPECT_EQ(failure, "VSS cleanup is still running; check Windows shadow-copy storage");
    ASSERT_EQ(late.size(), 1u);

    unsigned long helper_id = 0, child_id = 0;
    std::istringstream(read_text_file(ids)) >> helper_id >> child_id;
    const HANDLE helper = ::OpenProcess(SYNCHRONIZE, FALSE, helper_id);
    const HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, child_id);
    ASSERT_NE(helper, nullptr) << ::GetLastError();
    ASSERT_NE(child, nullptr) << ::GetLastError();
    // Its input is closed, yet it is not ended: it may still be removing its snapshot.
    EXPECT_TRUE(running(helper));
    EXPECT_TRUE(running(child));

    late.end();  // the run ends
    EXPECT_EQ(::WaitForSingleObject(helper, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(::WaitForSingleObject(child, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ::CloseHandle(helper);
    ::CloseHandle(child);
}

}  // namespace
}  // namespace halvane::testing
