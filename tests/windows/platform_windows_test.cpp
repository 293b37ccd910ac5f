// The platform layer's Win32 side on the real system calls: child processes without a console, command-line
// quoting as CommandLineToArgvW reads it back, the session's single-instance mutex and show event across
// processes, file status and identity, links and junctions, and wide-character file opening.
// windows.h first: the other Win32 headers build on its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>
// clang-format on
#include <gtest/gtest.h>

#include <cstring>

#include "core/paths/paths.h"
#include "util/errors.h"
#include "util/file_open.h"
#include "util/json_io.h"
#include "util/tempfiles.h"
#include "util/text.h"
#include "windows/windows_support.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;

// ---- Child processes -------------------------------------------------------------------------------------

TEST(WindowsChildProcess, RunsWithoutAConsoleAndWithItsErrorOutputDiscarded) {
    // The probe prints its two lines in a fixed order, so one comparison covers both facts. A
    // write to the discarded error output must still succeed, or the probe would print "stderr
    // failed".
    const Finished run = run_program(probe(), {"console"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "no console\nstderr ok\n");
}

TEST(WindowsChildProcess, PipesCarryUnicodeTextBothWaysAndTheEndOfInput) {
    ChildProcess child(probe(), {"echo"});
    // The line goes out with \r\n, but the expected reply has no \r, so line ends must not leak
    // into the text.
    child.write_input("h\u00e9llo \u4e16\u754c \U0001F600\r\n");
    EXPECT_EQ(child.read_line(), "got: h\u00e9llo \u4e16\u754c \U0001F600");
    child.write_input("second\n");
    EXPECT_EQ(child.read_line(), "got: second");
    child.close_input();
    // A repeated close must do no harm.
    child.close_input();
    EXPECT_EQ(child.read_line(), "eof");
    // After the probe exits, nothing can write to the pipe any more. The end of output is then
    // nullopt, which stays distinct from an empty line.
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.wait_for(30s), 3);
}

TEST(WindowsChildProcess, ExitCodesPassThrough) {
    // Windows exit codes are wider than a byte. Cut to 8 bits, 4000 would come back as 160.
    for (const int code : {0, 1, 7, 255, 4000})
        EXPECT_EQ(run_program(probe(), {"exit", std::to_string(code)}).code, code);
}

TEST(WindowsChildProcess, KillEndsARunningChildAndClosesItsOutput) {
    ChildProcess child(probe(), {"sleep"});
    // Reading this line first proves that the probe has reached its endless sleep, so the checks
    // below do not race its start.
    ASSERT_EQ(child.read_line(), "sleeping");
    // A wait that runs out gives nullopt and leaves the child running, so the kill below still has
    // something to end.
    EXPECT_EQ(child.wait_for(50ms), std::nullopt);
    child.kill();
    EXPECT_TRUE(child.wait_for(30s).has_value());
    EXPECT_EQ(child.read_line(), std::nullopt);
    // Killing a child that has already ended must do no harm.
    child.kill();
}

TEST(WindowsChildProcess, KillEndsTheProcessesTheChildStartedToo) {
    ChildProcess child(probe(), {"tree"});
    // The probe's tree mode starts a child of its own and passes on that process's id, so this is
    // the grandchild's id.
    const auto id = child.read_line();
    ASSERT_TRUE(id);
    // The handle is opened before the kill. It keeps the process object and its id reserved, so
    // the later wait cannot hit another process that was given the same number.
    const HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(*id)));
    ASSERT_NE(grandchild, nullptr) << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    child.kill();
    EXPECT_TRUE(child.wait_for(30s).has_value());
    // The grandchild sleeps forever by itself. If the kill reached only the direct child, this
    // wait would run out after 30 seconds.
    EXPECT_EQ(::WaitForSingleObject(grandchild, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ::CloseHandle(grandchild);
}

TEST(WindowsChildProcess, DestroyingTheObjectLeavesTheChildRunning) {
    DWORD id = 0;
    {
        ChildProcess child(probe(), {"pid"});
        // If no line arrives, the id becomes 0, which OpenProcess refuses, so the assertion below
        // fails rather than the conversion throwing on missing text.
        id = static_cast<DWORD>(std::stoul(child.read_line().value_or("0")));
    }
    // PROCESS_TERMINATE is asked for because the probe never ends by itself once its owner object
    // is gone; the test has to end it.
    const HANDLE still = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    ASSERT_NE(still, nullptr);
    // The 200 ms give a termination started by the destructor time to show.
    EXPECT_EQ(::WaitForSingleObject(still, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(still, 1);
    ::CloseHandle(still);
}

TEST(WindowsChildProcess, AMissingProgramIsAnOsError) {
    const std::string message = error_of<OsError>([] { ChildProcess child("C:\\no\\such\\program.exe", {}); });
    EXPECT_NE(message.find("[WinError "), std::string::npos) << message;
}

// ---- Command-line quoting --------------------------------------------------------------------------------

const std::vector<std::string> HOSTILE_ARGUMENTS = {
    "",
    " ",
    "plain",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"",
    "\"\"",
    "\"leading and trailing\"",
    "back\\slash",
    "trailing\\",
    "trailing two\\\\",
    "\\\"",
    "a\\\\\"b c",
    "C:\\Program Files\\Halvane\\",
    "\\\\server\\share\\",
    "%PATH% !x! ^& | < > ( )",
    "--flag=\"v a\"",
    "new\nline",
    UNICODE_NAME,
};

TEST(WindowsCommandLine, HostileArgumentsRoundTripThroughCommandLineToArgvW) {
    for (const auto& argument : HOSTILE_ARGUMENTS) {
        const std::wstring line = L"program.exe " + to_wide(windows_command_line({argument, "next"}));
        int count = 0;
        wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::string> got;
        // Index 0 is the program name and is skipped. The wide text is compared as UTF-8, the
        // encoding of the argument list.
        for (int i = 1; i < count; ++i) got.push_back(utf8_text(fs::path(parsed[i])));
        ::LocalFree(parsed);
        EXPECT_EQ(got, (std::vector<std::string>{argument, "next"})) << "argument: [" << argument << "]";
    }
}

TEST(WindowsCommandLine, AChildReceivesEveryHostileArgumentUnchanged) {
    const Finished run = run_program(probe(), [] {
        // The first item picks the probe's mode and is not echoed: the probe lists its arguments
        // from the one after the mode.
        std::vector<std::string> arguments{"args"};
        arguments.insert(arguments.end(), HOSTILE_ARGUMENTS.begin(), HOSTILE_ARGUMENTS.end());
        return arguments;
    }());
    ASSERT_EQ(run.code, 0);
    // JSON keeps the borders between arguments visible, so an empty one or one with a newline
    // inside can be told apart from its neighbours.
    const auto parsed = parse_json(run.out);
    ASSERT_TRUE(parsed) << run.out;
    EXPECT_EQ(parsed->get<std::vector<std::string>>(), HOSTILE_ARGUMENTS);
}

// ---- One copy per session --------------------------------------------------------------------------------

TEST(WindowsInstance, ASecondCopyIsNotPrimaryAndSignalsTheFirstOnce) {
    ChildProcess first(probe(), {"instance"});
    // Waiting for this answer makes sure the first copy holds the lock before another one starts.
    ASSERT_EQ(first.read_line(), "primary");
    first.write_input("check\n");
    EXPECT_EQ(first.read_line(), "show no");

    // run_program returns only after the second copy has ended, so its request has been made
    // before the next check is sent.
    const Finished second = run_program(probe(), {"instance"});
    EXPECT_EQ(second.out, "secondary\n");
    EXPECT_EQ(second.code, 0);
    // Two checks follow one request: the first uses it up, and the second must find nothing.
    first.write_input("check\ncheck\n");
    EXPECT_EQ(first.read_line(), "show yes");
    EXPECT_EQ(first.read_line(), "show no");

    // Two requests between checks are consumed by one check.
    EXPECT_EQ(run_program(probe(), {"instance"}).out, "secondary\n");
    EXPECT_EQ(run_program(probe(), {"instance"}).out, "secondary\n");
    first.write_input("check\ncheck\n");
    EXPECT_EQ(first.read_line(), "show yes");
    EXPECT_EQ(first.read_line(), "show no");

    // The end of input stops the primary's loop, and it exits with 0.
    first.close_input();
    EXPECT_EQ(first.wait_for(30s), 0);
    // The mutex went with its holder: the next copy is primary.
    ChildProcess third(probe(), {"instance"});
    EXPECT_EQ(third.read_line(), "primary");
    third.close_input();
    EXPECT_EQ(third.wait_for(30s), 0);
}

TEST(WindowsInstance, TheMutexIsSeenInTheSameProcessToo) {
    const std::string name = "Local\\HalvaneTest." + std::to_string(::GetCurrentProcessId());
    platform::NamedMutex first(name);
    EXPECT_FALSE(first.already_existed());
    // The first object must still be alive here: a named mutex disappears with its last handle,
    // and the second would then count as new.
    platform::NamedMutex second(name);
    EXPECT_TRUE(second.already_existed());
    platform::NamedEvent event(name + ".Show");
    EXPECT_FALSE(event.try_consume());
    event.signal();
    // The second signal adds nothing to an event that is already set, so a single consume clears
    // both.
    event.signal();
    EXPECT_TRUE(event.try_consume());
    EXPECT_FALSE(event.try_consume());
}

// ---- Files -----------------------------------------------------------------------------------------------

class WindowsFiles : public ::testing::Test {
protected:
    // The folder must be declared before root, whose initializer uses it; members are initialized
    // in the order of their declaration.
    TempDir dir;
    fs::path root = dir.path() / path_from_utf8(UNICODE_NAME);
    void SetUp() override { fs::create_directories(root); }
};

TEST_F(WindowsFiles, StatusGivesTheVolumeAndFileIdentityAndTimes) {
    const fs::path a = root / path_from_utf8("donn\u00e9es \u6570\u636e \U0001F5C2.txt");
    const fs::path b = root / "b.txt";
    const fs::path twin = root / "twin.txt";
    write_file(a, "12345");
    write_file(b, "x");
    // A hard link is a second name for the same file, so the twin must report the same identity,
    // while b.txt, on the same volume, must not.
    ASSERT_TRUE(::CreateHardLinkW(twin.c_str(), a.c_str(), nullptr));

    const auto status_a = platform::file_status(a);
    const auto status_b = platform::file_status(b);
    EXPECT_EQ(status_a.size, 5u);
    EXPECT_EQ(status_a.volume, status_b.volume);
    EXPECT_NE(status_a.file_id, status_b.file_id);
    EXPECT_EQ(platform::file_status(twin).file_id, status_a.file_id);

    // Windows keeps 100-nanosecond ticks.
    const std::int64_t modified = 1700000000123456700LL;
    // The time is a multiple of 100 ns and so comes back exactly; finer digits would be lost. The
    // two times passed differ by one second, so mixing them up would show.
    platform::set_file_times(a, modified - 1000000000LL, modified);
    EXPECT_EQ(platform::file_status(a).modified_ns, modified);

    platform::InputFile input(a);
    // The status taken through the open file must agree with the one taken by path.
    EXPECT_EQ(input.status(), platform::file_status(a));
    char buffer[16] = {};
    // The buffer is larger than the file: the result is the number of bytes read, 5, not the
    // buffer's size.
    EXPECT_EQ(input.read(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "12345");
    // A source being read never blocks its program: it may still be renamed and deleted.
    fs::rename(b, root / "moved.txt");
    // The file is deleted while this object holds it open, and closing it afterwards, even twice,
    // must do no harm.
    platform::InputFile open_b(root / "moved.txt");
    fs::remove(root / "moved.txt");
    open_b.close();
    open_b.close();

    const std::string missing = error_of<OsError>([&] { platform::file_status(root / "missing.txt"); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Error 2 means that the file is missing although its folder exists.
    EXPECT_EQ(missing.rfind("[WinError 2] ", 0), 0u) << missing;
}

TEST_F(WindowsFiles, FilesOpenByTheirWideNamesWithExclusiveCreation) {
    const fs::path path = root / path_from_utf8("\u65e5\u672c\u8a9e \U0001F389.json");
    std::FILE* created = open_new_file(path);
    ASSERT_NE(created, nullptr);
    std::fputs("{\"name\": \"\u00e9\"}", created);
    std::fclose(created);
    // The name on disk is the wide name, not its ANSI rendering.
    bool found = false;
    for (const auto& entry : fs::directory_iterator(root)) found |= entry.path().filename() == path.filename();
    EXPECT_TRUE(found);
    EXPECT_EQ(read_text_file(path), "{\"name\": \"\u00e9\"}");

    // errno is cleared first so that a value left by an earlier call cannot satisfy the check
    // below.
    errno = 0;
    // Exclusive creation refuses a name that is already taken instead of emptying the existing
    // file.
    EXPECT_EQ(open_new_file(path), nullptr);
    EXPECT_EQ(errno, EEXIST);

    fs::path temporary;
    // The chosen path comes back through the last argument, since the caller supplies only the
    // folder, the prefix and the suffix.
    std::FILE* unique = create_unique_file(root, ".\u00e9t\u00e9-", ".part", temporary);
    ASSERT_NE(unique, nullptr);
    std::fclose(unique);
    EXPECT_EQ(temporary.parent_path(), root);
    EXPECT_TRUE(fs::exists(temporary));
    const std::string message = error_of<OsError>([&] { read_text_file(root / path_from_utf8("\u00e9 missing")); });
    EXPECT_NE(message.find("\u00e9 missing"), std::string::npos) << message;
}

// Makes `link` a directory junction to `target`, as mklink /J does.
bool make_junction(const fs::path& link, const fs::path& target) {
    // A junction is an empty directory with reparse data attached, so the directory has to exist
    // first.
    fs::create_directory(link);
    // Backup semantics are needed to open a directory at all. The reparse flag opens the directory
    // itself rather than following a link.
    const HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).native();
    const std::wstring print = fs::absolute(target).native();
    // Sizes are in bytes and include both terminating nulls. For the target C:\t the names have 8
    // and 4 characters, so this is (8 + 1 + 4 + 1) * 2 = 28 and the whole buffer is 44 bytes.
    const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // Eight bytes hold the tag, the data length and a reserved field, and eight more hold the
    // offsets and lengths of the two names. The vector starts zeroed, so the reserved field stays
    // 0.
    std::vector<unsigned char> buffer(8 + 8 + names);
    auto put16 = [&](size_t at, size_t value) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(buffer.data() + at, &v, 2);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // The data length leaves out the first 8 bytes: 36 of the 44 in the C:\t example.
    put16(4, 8 + names);
    put16(8, 0);
    // The name lengths leave out the terminating null, but the next offset has to step over it.
    // With C:\t the substitute length is 16 and the print name starts at 18, both offsets counting
    // from byte 16 of the buffer.
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL done = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    ::CloseHandle(handle);
    return done;
}

TEST_F(WindowsFiles, LinksAndJunctionsAreDetectedAndRefusedOnTheWayToARestore) {
    fs::create_directories(root / "real");
    write_file(root / "real" / "f.txt", "f");
    EXPECT_FALSE(platform::is_link_or_junction(root / "real"));
    EXPECT_FALSE(platform::is_link_or_junction(root / "real" / "f.txt"));
    // A path that does not exist, even below a missing folder, is answered with false and not with
    // an exception.
    EXPECT_FALSE(platform::is_link_or_junction(root / "missing"));
    EXPECT_FALSE(platform::is_link_or_junction(root / "missing" / "deeper"));
    EXPECT_FALSE(platform::known_free_of_links(root));

    const fs::path link = root / "link";
    ASSERT_TRUE(::CreateSymbolicLinkW(link.c_str(), (root / "real").c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        << ::GetLastError();
    // This query describes the link itself, not the folder it points to. Skipping here also leaves
    // out the junction checks below.
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system shows symbolic links as no reparse point (Wine maps them to the host's links)";
    EXPECT_TRUE(platform::is_link_or_junction(link));
    EXPECT_EQ(error_of<ValueError>([&] { safe_output(link, "a/b.txt"); }),
              std::string(LINK_IN_DESTINATION) + utf8_text(link));

    const fs::path junction = root / "junction";
    if (!make_junction(junction, root / "real")) GTEST_SKIP() << "no junctions here: " << ::GetLastError();
    EXPECT_TRUE(platform::is_link_or_junction(junction));
    // The folder "sub" does not exist; the error must name the junction above it, the part that
    // redirects.
    EXPECT_EQ(error_of<ValueError>([&] { safe_output(junction / "sub", "b.txt"); }),
              std::string(LINK_IN_DESTINATION) + utf8_text(junction));
    // An ordinary folder is accepted, even though x does not exist there yet.
    EXPECT_EQ(safe_output(root / "real", "x/y.txt"), root / "real" / "x" / "y.txt");
}

TEST(WindowsLinks, RootsOfDrivesAndSharesAreNeverLinks) {
    // The attribute query fails on a server's root ("\\server\"); neither it nor a share's root can redirect.
    EXPECT_FALSE(platform::is_link_or_junction("C:\\"));
    EXPECT_FALSE(platform::is_link_or_junction("\\\\server\\"));
    EXPECT_FALSE(platform::is_link_or_junction("\\\\server\\share"));
    EXPECT_FALSE(platform::is_link_or_junction("\\\\server\\share\\"));
}

TEST(WindowsPathForms, ASharesRootSurvivesAbsoluteNormalAndResolvedForms) {
    struct Case {
        const wchar_t* path;
        const wchar_t* normal;
    };
    const Case cases[] = {
        {L"\\\\server\\share\\docs\\a.txt", L"\\\\server\\share\\docs\\a.txt"},
        {L"\\\\server\\share\\docs\\..\\other\\.\\b.txt", L"\\\\server\\share\\other\\b.txt"},
        {L"//server/share/docs//a.txt", L"\\\\server\\share\\docs\\a.txt"},
        {L"\\\\server\\share\\", L"\\\\server\\share\\"},
        {L"C:\\Users\\.\\me\\..\\you", L"C:\\Users\\you"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8_text(fs::path(c.path)));
        EXPECT_EQ(platform::normal_path(c.path).native(), c.normal);
        // Every case is already absolute, so making it absolute first must not change the result.
        EXPECT_EQ(platform::normal_path(platform::absolute_path(c.path)).native(), c.normal);
    }
    // A share is absolute as it stands, never a folder of the current drive.
    EXPECT_EQ(platform::absolute_path(L"\\\\server\\share\\x").native(), L"\\\\server\\share\\x");
    std::error_code error;
    // Resolving collapses a\.. and keeps the share's root, without reporting an error.
    EXPECT_EQ(platform::resolved_path(L"\\\\server\\share\\a\\..\\b", error).native(), L"\\\\server\\share\\b");
    EXPECT_FALSE(error);
    // A relative path lands in the working folder, on its drive.
    EXPECT_EQ(platform::absolute_path(L"rel\\x.txt"), fs::current_path() / L"rel" / L"x.txt");
}

}  // namespace
}  // namespace halvane::testing
