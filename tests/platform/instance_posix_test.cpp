// The POSIX instance lock and show-request FIFO: file names, the private runtime folder, lock semantics
// between open files and processes, and the coalescing of show requests.
#include "platform/posix/instance_posix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/platform.h"
#include "support/test_support.h"
#include "util/errors.h"

namespace halvane::platform {
namespace {

namespace testing = halvane::testing;

// Uses lstat, so a symbolic link is reported as the link itself and not as what it points to. The
// result holds both the file type and the permission bits; callers test it with the S_IS macros or
// mask it with 07777 or 077. A missing path throws, which fails the test.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
    return info.st_mode;
}

TEST(InstanceFileNames, TheProductNameHasTheWellKnownFiles) {
    EXPECT_EQ(lock_file_name(INSTANCE_NAME), "halvane-instance.lock");
    EXPECT_EQ(event_file_name(std::string(INSTANCE_NAME) + ".Show"), "halvane-instance.show");
}

// An event name ending in ".Show" loses that suffix and gets the extension ".show"; any other
// event name gets ".event". Characters unfit for a file name become % and two hex digits, so "a
// b/c%" turns into "a%20b%2Fc%25".
TEST(InstanceFileNames, OtherNamesMapToTheirOwnFiles) {
    EXPECT_EQ(lock_file_name("Local\\Test.A"), "halvane-instance-Test.A.lock");
    EXPECT_EQ(event_file_name("Local\\Test.A.Show"), "halvane-instance-Test.A.show");
    EXPECT_EQ(event_file_name("Local\\Test.A"), "halvane-instance-Test.A.event");
    EXPECT_EQ(lock_file_name("Local\\a b/c%"), "halvane-instance-a%20b%2Fc%25.lock");
    // An unprefixed name lives in the session namespace on Windows too, so both spell the same lock.
    EXPECT_EQ(lock_file_name("Test.A"), lock_file_name("Local\\Test.A"));

    // Names picked to collide under a careless mapping. If % itself were not escaped, "a b" and
    // "a%20b" would both give "a%20b"; dropping every prefix would merge "Global\a" with "a".
    const std::vector<std::string> names = {"a b",
                                            "a_b",
                                            "a%20b",
                                            "a/b",
                                            "a\\b",
                                            "Global\\a",
                                            "a",
                                            "A",
                                            "",
                                            std::string(INSTANCE_NAME) + "x",
                                            "halvane-instance"};
    std::set<std::string> files;
    for (const auto& name : names) {
        files.insert(lock_file_name(name));
        files.insert(event_file_name(name + ".Show"));
        files.insert(event_file_name(name));
        EXPECT_EQ(lock_file_name(name).find('/'), std::string::npos) << name;
    }
    files.insert(lock_file_name(INSTANCE_NAME));
    files.insert(event_file_name(std::string(INSTANCE_NAME) + ".Show"));
    // Each of the 11 names adds three files and the product name two more, so 35 are expected. The
    // set drops duplicates, so two names sharing one file would make it smaller.
    EXPECT_EQ(files.size(), names.size() * 3 + 2);
}

class PrivateDirTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path target = dir / "halvane-1000";

    // Needs `target` to be in place already. The errno tells the reasons apart: ENOTDIR for the
    // wrong kind of object, EACCES for wrong permissions or a wrong owner.
    void expect_refused(int errno_value) {
        try {
            ensure_private_dir(target);
            FAIL() << "accepted " << target;
        } catch (const OsError& error) {
            EXPECT_EQ(error.errno_value, errno_value) << error.what();
        }
    }
};

TEST_F(PrivateDirTest, CreatesAMissingFolderForTheOwnerOnly) {
    // Under this umask a plain mkdir with 0700 would give 0500, so the exact 0700 expected below
    // shows that the mode does not depend on the umask.
    const mode_t old_umask = ::umask(0277);  // even a umask that takes owner bits away
    ensure_private_dir(target);
    ::umask(old_umask);
    EXPECT_TRUE(S_ISDIR(mode_of(target)));
    EXPECT_EQ(mode_of(target) & 07777, 0700u);
    ensure_private_dir(target);  // an existing private folder is fine
}

TEST_F(PrivateDirTest, RefusesALink) {
    std::filesystem::create_directory(dir / "real");
    // The folder behind the link would pass by itself, which leaves the link as the only reason to
    // refuse.
    std::filesystem::permissions(dir / "real", std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(dir / "real", target);
    expect_refused(ENOTDIR);
}

TEST_F(PrivateDirTest, RefusesAFileOrAFifo) {
    testing::write_file(target, "x");
    expect_refused(ENOTDIR);
    std::filesystem::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0700), 0);
    expect_refused(ENOTDIR);  // and does not hang opening it
}

TEST_F(PrivateDirTest, RefusesAFolderOthersCanReach) {
    // Group access, access for others, and search permission alone (0701) must each be enough for
    // a refusal. The mode is set with chmod because the umask could strip bits at creation.
    for (const mode_t mode : {0750, 0705, 0701, 0777}) {
        std::filesystem::create_directory(target);
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        expect_refused(EACCES);
        std::filesystem::remove(target);
    }
}

TEST_F(PrivateDirTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    std::filesystem::create_directory(target);
    // With mode 0700 the owner is the only thing wrong. Root could open the folder regardless, so
    // the refusal has to come from comparing owners.
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    expect_refused(EACCES);
}

TEST(RuntimeDir, UsesAnAbsoluteXdgRuntimeDir) {
    testing::TempDir dir;
    testing::EnvGuard runtime("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(runtime_dir(), dir.path());
}

TEST(RuntimeDir, FallsBackToAPrivateTmpFolder) {
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("rel")}) {
        testing::EnvGuard runtime("XDG_RUNTIME_DIR", value);
        const auto path = runtime_dir();
        EXPECT_EQ(path, std::filesystem::path("/tmp/halvane-" + std::to_string(::geteuid())));
        EXPECT_EQ(mode_of(path) & 07777, 0700u);
    }
}

class InstanceObjectsTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: `dir` must precede `runtime` and
    // both paths, and `name` must precede the paths built from it.
    testing::TempDir dir;
    testing::EnvGuard runtime{"XDG_RUNTIME_DIR", dir.path().string()};
    const std::string name = "Local\\HalvaneTest.Objects";
    std::filesystem::path lock_file = dir / lock_file_name(name);
    std::filesystem::path fifo = dir / event_file_name(name + ".Show");
};

TEST_F(InstanceObjectsTest, MutexFilesArePrivateAndTheLockIsHeldPerOpening) {
    auto first = std::make_unique<NamedMutex>(name);
    EXPECT_FALSE(first->already_existed());
    EXPECT_TRUE(S_ISREG(mode_of(lock_file)));
    EXPECT_EQ(mode_of(lock_file) & 077, 0u);
    {
        // Both openings are in one process. A lock owned by the process, like a classic fcntl
        // record lock, would be granted again here.
        NamedMutex second(name);
        EXPECT_TRUE(second.already_existed());
    }
    EXPECT_TRUE(NamedMutex("Local\\HalvaneTest.Other").already_existed() == false);
    first.reset();
    NamedMutex third(name);
    EXPECT_FALSE(third.already_existed());
}

TEST_F(InstanceObjectsTest, AKilledHolderReleasesTheLock) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        NamedMutex held(name);
        const char state = held.already_existed() ? 'n' : 'y';
        // The byte is sent only after the lock attempt, so once the parent has read it the lock is
        // known to be held. If the child dies earlier, the parent's read returns 0 and the
        // assertion fails instead of blocking.
        if (::write(ready[1], &state, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(state, 'y');
    EXPECT_TRUE(NamedMutex(name).already_existed());
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping comes before the last check because kill only sends the signal; the child may still
    // hold the lock when it returns. SIGKILL runs no destructors, so the release is the kernel's
    // work.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(NamedMutex(name).already_existed());
}

TEST_F(InstanceObjectsTest, EventIsAPrivateFifoAndCoalescesSignals) {
    NamedEvent primary(name + ".Show");
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    EXPECT_EQ(mode_of(fifo) & 077, 0u);
    EXPECT_FALSE(primary.try_consume());
    for (int i = 0; i < 3; ++i) {
        // Each launch opens, signals and goes; its byte stays in the pipe the primary holds open.
        NamedEvent launch(name + ".Show");
        launch.signal();
    }
    // One call must drain all three bytes, or the next would report a request that was already
    // handled.
    EXPECT_TRUE(primary.try_consume());
    EXPECT_FALSE(primary.try_consume());
}

TEST_F(InstanceObjectsTest, AFullPipeIsAPendingRequestNotAnError) {
    NamedEvent primary(name + ".Show");
    NamedEvent launch(name + ".Show");
    // Far more than a pipe holds: with Linux's default of 65536 bytes, at one byte a signal, the
    // later ones find it full. They must neither block nor throw, since a request is already
    // pending.
    for (int i = 0; i < 200000; ++i) launch.signal();
    EXPECT_TRUE(primary.try_consume());
    EXPECT_FALSE(primary.try_consume());
    // Once drained, the pipe must take new requests again.
    launch.signal();
    EXPECT_TRUE(primary.try_consume());
}

TEST_F(InstanceObjectsTest, RefusesForeignObjectsInTheirPlace) {
    // The link's target does not exist, so an open that followed it could create a file elsewhere.
    std::filesystem::create_symlink(dir / "elsewhere", lock_file);
    EXPECT_THROW(NamedMutex{name}, OsError);
    std::filesystem::remove(lock_file);
    std::filesystem::create_directory(lock_file);
    EXPECT_THROW(NamedMutex{name}, OsError);

    testing::write_file(fifo, "");
    try {
        NamedEvent event(name + ".Show");
        FAIL() << "a regular file was taken for the FIFO";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, EACCES);
    }
    std::filesystem::remove(fifo);
    std::filesystem::create_symlink(dir / "elsewhere", fifo);
    EXPECT_THROW(NamedEvent{name + ".Show"}, OsError);
    std::filesystem::remove(fifo);
    if (::geteuid() == 0) {
        // Type and mode are right here, so only the owner can cause the refusal. Giving the FIFO
        // away needs root, hence the condition.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
        EXPECT_THROW(NamedEvent{name + ".Show"}, OsError);
    }
}

TEST_F(InstanceObjectsTest, MissingRuntimeFolderIsAnOsError) {
    // Overrides the fixture's value until the test ends. The path is absolute but was never
    // created, and the constructors must report that.
    testing::EnvGuard missing("XDG_RUNTIME_DIR", (dir / "missing").string());
    EXPECT_THROW(NamedMutex{name}, OsError);
    EXPECT_THROW(NamedEvent{name}, OsError);
}

TEST(SamePath, LetterCaseCountsHere) {
    EXPECT_TRUE(same_path("/a/b/config.json", "/a/b/config.json"));
    EXPECT_FALSE(same_path("/a/b/config.json", "/a/B/config.json"));
    // A comparison of only the shorter path's length would take these two as equal.
    EXPECT_FALSE(same_path("/a/b/config.json", "/a/b/config.json2"));
}

}  // namespace
}  // namespace halvane::platform
