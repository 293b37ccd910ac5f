// Stable file capture on real files: chunking, manifests, the cache layout, and files that grow, change, are
// replaced, cannot be opened, or meet a full disk while they are read. Files of at least 1 MiB go through the
// worker pipeline, smaller ones through the single-threaded path; both are covered.
#include "core/capture/capture.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "core/capture/operations.h"
#include "support/process_threads.h"
#include "support/test_support.h"
#include "util/hashing.h"
#include "util/timestamps.h"

// Captures real temporary files and holds the manifest, the chunk offsets and the cache bytes
// against values worked out here from the content. The CaptureTest fixture records what
// capture_file tells its callbacks in one Calls object, and the cancel callback doubles as a hook
// with which a test alters the source at an exact point of the read. Successful captures mostly
// end in expect_capture_of, failures in expect_failure or a try block that tells a fault of the
// source from one of the cache. Leak checks compare descriptor and thread counts, so their
// baselines have to be taken before the capture starts.
extern char** environ;

namespace halvane {
namespace {

using halvane::testing::threads_settled_at;
using halvane::testing::threads_when_idle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

// The generator's sequence is fixed by the C++ standard, so a size and a seed give the same bytes
// on each run, while two seeds give files of equal size and different content, as the replacement
// test needs.
std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : out) c = static_cast<char>(random() & 0xff);
    return out;
}

// Reads on from the cache's current position and does not rewind. After direct writes the caller
// has to rewind first; a finished capture is read as it comes, so these tests also require
// capture_file to hand its cache over positioned at the start.
std::string read_cache(platform::AnonymousFile& cache) {
    std::string out(cache.size(), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t got = cache.read(out.data() + done, out.size() - done);
        // A cache that ends before its stated size stops the loop here, and the resize below keeps
        // only what arrived, so the fault shows as a mismatch and not as an endless loop.
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return out;
}

// Sets access and modification time alike. The kernel still moves the file's change time to now,
// which a caller cannot set. A failed ASSERT only leaves this helper, so the test that called it
// goes on.
void set_times(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void append(const std::filesystem::path& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// The directory iterator has a descriptor of its own open while it counts, so the result is one
// too high. That cancels out as long as it is only compared with another result of this function.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::size_t capture_files_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    // rfind with start position 0 can match only at the beginning of the name, which makes this a
    // prefix test; other files in the folder are not counted.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(CAPTURE_CACHE_PREFIX, 0) == 0) ++count;
    return count;
}

// What one capture saw of its callbacks.
struct Calls {
    std::vector<std::string> statuses;
    // Seconds asked for before each retry. An empty list shows that no second attempt was made,
    // one entry that there were two attempts.
    std::vector<double> waits;
    int cancels = 0;  // in the current attempt (the wait callback starts a new one)
    // Goes up when a retry wait is asked for, so a hook sees the number of the attempt that is
    // running.
    int attempt = 1;
    std::function<void(int attempt, int call)> on_cancel;  // call 1 starts an attempt, call 2 precedes chunk 0...
};

class CaptureTest : public ::testing::Test {
protected:
    // Runs capture_file with callbacks that record and return at once, so retries cost the tests
    // no real time. The relative path is fixed, which is why messages and manifests name
    // docs/file.bin whatever the source is called. An exception thrown by on_cancel passes through
    // the cancel callback into the capture, which is how a test cancels.
    FileCapture capture(const std::filesystem::path& path, const std::optional<ChunkKey>& key = std::nullopt,
                        const std::optional<std::string>& salt = std::nullopt,
                        std::optional<std::size_t> chunk_size = std::nullopt, int attempts = CAPTURE_ATTEMPTS,
                        std::unique_ptr<platform::AnonymousFile> recycled = nullptr) {
        return capture_file(path, "docs/file.bin",
                            {.key = key,
                             .salt = salt,
                             .cancel =
                                 [&] {
                                     // Counted before the hook runs, so the first call of an
                                     // attempt reaches the hook as 1.
                                     ++calls.cancels;
                                     if (calls.on_cancel) calls.on_cancel(calls.attempt, calls.cancels);
                                 },
                             .status = [&](const std::string& text) { calls.statuses.push_back(text); },
                             .retry_wait =
                                 [&](double seconds) {
                                     calls.waits.push_back(seconds);
                                     ++calls.attempt;
                                     // Starting again from 0 makes a call number mean the same
                                     // place in each attempt; without it, a hook waiting for call
                                     // 3 would fire in the first attempt only.
                                     calls.cancels = 0;
                                 },
                             .attempts = attempts,
                             .chunk_size = chunk_size,
                             .cache_folder = cache_dir(),
                             .recycled = std::move(recycled)});
    }

    // Creating a folder that exists is no error, so this may be called any number of times.
    // Sources lie outside the folder, which lets a test take an empty folder as proof that no
    // cache file has a name.
    std::filesystem::path cache_dir() {
        const auto folder = dir / "cache";
        std::filesystem::create_directories(folder);
        return folder;
    }

    std::filesystem::path source(const std::string& content, const std::string& name = "source.bin") {
        const auto path = dir / name;
        testing::write_file(path, content);
        return path;
    }

    // Catches SourceReadError alone; another exception leaves the helper and fails the test as
    // unexpected. If nothing is thrown, the failure is recorded and a placeholder returned, so the
    // caller's later checks still run.
    SourceReadError expect_failure(const std::function<void()>& run) {
        try {
            run();
        } catch (const SourceReadError& error) {
            return error;
        }
        ADD_FAILURE() << "the capture did not fail with a SourceReadError";
        return SourceReadError("none");
    }

    testing::TempDir dir;
    Calls calls;
};

// Checks a capture against the file's content, computed here chunk by chunk.
void expect_capture_of(FileCapture& result, const std::string& content, std::size_t chunk,
                       const std::optional<ChunkKey>& key, const std::optional<std::string>& salt) {
    const auto& manifest = result.manifest();
    EXPECT_EQ(manifest["size_bytes"], content.size());
    EXPECT_EQ(manifest["file_hash"], sha256_hex(content));
    EXPECT_EQ(manifest["encrypted"], key.has_value());
    // Rounds up: 2500 bytes in chunks of 1000 give 3499 / 1000 = 3, and 2000 bytes give 2. An
    // empty file gives 0 chunks, not one empty chunk.
    const std::size_t count = (content.size() + chunk - 1) / chunk;
    // Both counts have to stop the check when they differ, because the loop below indexes the two
    // lists up to this count.
    ASSERT_EQ(manifest["chunks"].size(), count);
    ASSERT_EQ(result.offsets().size(), count);
    const std::string cache = read_cache(result.cache());
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string plain = content.substr(i * chunk, chunk);
        const auto& entry = manifest["chunks"][i];
        // The id is derived from the hash of the plain chunk together with the key, or without one
        // for an unencrypted capture. It is recomputed here, so the later decryption does not
        // depend on the manifest's own entry.
        const std::string id = content_id(sha256(plain.data(), plain.size()), key);
        EXPECT_EQ(entry["content_id"], id) << i;
        EXPECT_EQ(entry["index"], i);
        EXPECT_EQ(entry["size"], plain.size());
        EXPECT_EQ(entry.contains("salt"), salt.has_value());
        if (salt) {
            EXPECT_EQ(entry["salt"], *salt);
        }
        const auto [at, length] = result.offsets()[i];
        // Each chunk has to begin where the one before it ended, so the cache has neither gaps nor
        // overlaps.
        EXPECT_EQ(at, position) << i;
        // With a key, a stored chunk is 32 bytes longer than its plaintext: 1000 bytes take 1032.
        // The manifest's size remains the plain 1000, so the stored length is found only in the
        // offsets.
        EXPECT_EQ(length, plain.size() + (key ? 32 : 0)) << i;
        ASSERT_LE(at + length, cache.size());
        const std::string stored = cache.substr(at, length);
        if (key) {
            const auto decrypted = decrypt_chunk(stored.data(), stored.size(), *key, id);
            EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), plain) << i;
        } else {
            EXPECT_EQ(stored, plain) << i;
        }
        position += length;
    }
    // Bytes left behind the last chunk, for example from an earlier attempt that was not cleared
    // away, would fail here.
    EXPECT_EQ(cache.size(), position);
}

// Gives the same key on each call, so a test may capture with one call and check with another. The
// bytes run 1, 8, 15 up to 31 * 7 + 1 = 218 and fit an unsigned char without wrapping.
ChunkKey test_key() {
    std::array<unsigned char, 32> bytes{};
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return ChunkKey(bytes);
}

// Compares with literal values, so changing a constant fails here even if all code that uses it
// still agrees with itself. The order of the suffixes counts too.
TEST(CaptureConstants, AreTheStoredValues) {
    EXPECT_EQ(CHUNK_SIZE, 4194304u);
    EXPECT_THAT(DATABASE_SUFFIXES,
                ElementsAre(".db", ".fdb", ".gdb", ".ldf", ".mdb", ".mdf", ".accdb", ".sqlite", ".sqlite3"));
}

TEST(Fingerprint, FullAndShortForms) {
    const platform::FileStatus status{7, 42, 1000, 1'700'000'000'123'456'789, 1'700'000'001'000'000'000};
    const Fingerprint full = fingerprint(status);
    EXPECT_EQ(full.volume, 7u);
    EXPECT_EQ(full.file_id, 42u);
    EXPECT_EQ(full.size, 1000u);
    EXPECT_EQ(full.modified_ns, 1'700'000'000'123'456'789);
    EXPECT_EQ(full.changed_ns, 1'700'000'001'000'000'000);
    auto other = status;
    // One nanosecond of change time tells two full fingerprints apart, but not two short ones: the
    // short form leaves the change time out. The file id below does count in the short form.
    other.changed_ns += 1;
    EXPECT_FALSE(fingerprint(other) == full);
    EXPECT_TRUE(short_fingerprint(other) == short_fingerprint(full));
    other.file_id += 1;
    EXPECT_FALSE(short_fingerprint(other) == short_fingerprint(full));
}

// source_call marks an error as the source's own. Only OsError is converted, keeping its text and
// number and deciding whether a retry makes sense: a missing file and Windows error 32 are
// retryable, denied access is not. Arguments and the return value pass straight through.
TEST(SourceCall, TurnsOperatingSystemErrorsIntoSourceReadErrors) {
    try {
        source_call([] { throw OsError::from_errno(ENOENT, std::filesystem::path("/gone")); });
        FAIL();
    } catch (const SourceReadError& error) {
        EXPECT_STREQ(error.what(), "[Errno 2] No such file or directory: '/gone'");
        EXPECT_EQ(error.errno_value, ENOENT);
        EXPECT_EQ(error.winerror, std::nullopt);
        EXPECT_TRUE(error.retryable);
    }
    try {
        source_call([](int value) { throw OsError::from_errno(value, std::filesystem::path("/x")); }, EACCES);
        FAIL();
    } catch (const SourceReadError& error) {
        EXPECT_EQ(error.errno_value, EACCES);
        EXPECT_FALSE(error.retryable);
    }
    try {
        source_call([] { throw OsError::windows(32, "The process cannot access the file", std::string("C:\\a")); });
        FAIL();
    } catch (const SourceReadError& error) {
        EXPECT_EQ(error.errno_value, std::nullopt);
        EXPECT_EQ(error.winerror, 32);
        EXPECT_TRUE(error.retryable);
    }
    EXPECT_EQ(source_call([](int a, int b) { return a + b; }, 2, 3), 5);
    // An exception that is not an OsError comes out with its type unchanged, so it cannot be
    // mistaken for a failure of the source file.
    EXPECT_THROW(source_call([] { throw std::runtime_error("cache"); }), std::runtime_error);
}

TEST_F(CaptureTest, AnonymousCacheHasNoNameAndCanBeEmptiedAndReadAtOffsets) {
    const std::size_t descriptors = open_descriptors();
    {
        platform::AnonymousFile file(cache_dir(), CAPTURE_CACHE_PREFIX);
        // The folder is empty although the file is open, so the cache has no directory entry and
        // its space is freed when the descriptor closes, even if the process dies.
        EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
        EXPECT_EQ(open_descriptors(), descriptors + 1);
        EXPECT_GT(file.available_space(), 0u);
        file.write("hello world", 11);
        EXPECT_EQ(file.size(), 11u);
        char part[5] = {};
        // Takes its own offset: the write left the position at 11, yet offset 6 still finds
        // "world".
        EXPECT_EQ(file.read_at(6, part, 5), 5u);
        EXPECT_EQ(std::string(part, 5), "world");
        file.rewind();
        EXPECT_EQ(read_cache(file), "hello world");
        file.clear();
        EXPECT_EQ(file.size(), 0u);
        // Clearing keeps the same descriptor, so one file can serve many captures in turn.
        EXPECT_EQ(open_descriptors(), descriptors + 1);
        file.write("again", 5);
        file.rewind();
        EXPECT_EQ(read_cache(file), "again");
        // An offset past the end gives 0 bytes and no error, like reading at the end of a file.
        EXPECT_EQ(file.read_at(100, part, 5), 0u);
        file.flush();
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
}

TEST_F(CaptureTest, EmptyFileHasNoChunksAndTheDigestOfNothing) {
    const auto path = source("");
    set_times(path, 1'700'000'000, 0);
    auto result = capture(path);
    // Compared as text, so the order of the keys, the spacing and a time without a fraction for a
    // whole second are all fixed by this check.
    EXPECT_EQ(dump_line(result.manifest()),
              "{\"relative_path\": \"docs/file.bin\", \"size_bytes\": 0, \"modified_at\": "
              "\"2023-11-14T22:13:20+00:00\", \"file_hash\": "
              "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\", \"encrypted\": false, "
              "\"chunks\": []}");
    EXPECT_TRUE(result.offsets().empty());
    EXPECT_EQ(result.cache().size(), 0u);
    EXPECT_TRUE(calls.waits.empty());
}

TEST_F(CaptureTest, ManifestKeysAndModificationTimeWithMicroseconds) {
    const auto path = source("hello");
    // The nanoseconds are cut, not rounded, to microseconds: 123456789 becomes .123456, where
    // rounding would give .123457.
    set_times(path, 1'700'000'000, 123'456'789);
    const ChunkKey key = test_key();
    auto result = capture(path, key, std::string("AAECAwQFBgcICQoLDA0ODw=="));
    const auto& manifest = result.manifest();
    std::vector<std::string> keys;
    for (const auto& item : manifest.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("relative_path", "size_bytes", "modified_at", "file_hash", "encrypted", "chunks"));
    EXPECT_EQ(manifest["modified_at"], "2023-11-14T22:13:20.123456+00:00");
    std::vector<std::string> entry_keys;
    for (const auto& item : manifest["chunks"][0].items()) entry_keys.push_back(item.key());
    EXPECT_THAT(entry_keys, ElementsAre("content_id", "index", "size", "salt"));
}

TEST_F(CaptureTest, ExactlyTwoDefaultChunks) {
    // Two times 4194304 bytes. A file that ends exactly on a chunk boundary must not gain an empty
    // third chunk.
    const std::string content = pattern(8388608);
    auto result = capture(source(content));
    const auto& chunks = result.manifest()["chunks"];
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]["index"], 0);
    EXPECT_EQ(chunks[1]["index"], 1);
    EXPECT_EQ(chunks[0]["size"], 4194304);
    EXPECT_EQ(chunks[1]["size"], 4194304);
    EXPECT_FALSE(chunks[0].contains("salt"));
    using Offsets = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(result.offsets(), (Offsets{{0, 4194304}, {4194304, 4194304}}));
    expect_capture_of(result, content, CHUNK_SIZE, std::nullopt, std::nullopt);
}

TEST_F(CaptureTest, SmallEncryptedChunksAndTheirCacheLayout) {
    const std::string content = pattern(2500);
    const ChunkKey key = test_key();
    const std::string salt = "_____________________g==";
    auto result = capture(source(content), key, salt, 1000);
    const auto& chunks = result.manifest()["chunks"];
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]["size"], 1000);
    EXPECT_EQ(chunks[1]["size"], 1000);
    EXPECT_EQ(chunks[2]["size"], 500);
    using Offsets = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Each offset is the sum of the stored lengths before it: 1000 + 32 = 1032, then 2 * 1032 =
    // 2064, and the last chunk takes 500 + 32 = 532.
    EXPECT_EQ(result.offsets(), (Offsets{{0, 1032}, {1032, 1032}, {2064, 532}}));
    EXPECT_EQ(result.manifest()["encrypted"], true);
    expect_capture_of(result, content, 1000, key, salt);
}

// Each shape is checked in full against its content. Of 9 MiB + 5 bytes the default chunk size
// makes 4 MiB, 4 MiB and 1 MiB + 5. The last shape, one byte under 1 MiB, falls to the
// single-threaded path, so both sides of that limit are held to the same layout.
TEST_F(CaptureTest, PipelineMatchesTheContentInEveryShape) {
    const ChunkKey key = test_key();
    struct Shape {
        std::size_t size;
        std::size_t chunk;
        bool encrypted;
    };
    // Chunks smaller than, equal to, not a multiple of, and larger than the pipeline's pieces; files that end on
    // and off a chunk boundary.
    for (const Shape shape :
         {Shape{3 * MiB + 17, 1000, false}, Shape{3 * MiB + 17, 1000, true}, Shape{5 * MiB, 512 * 1024, true},
          Shape{5 * MiB + 1, 1'000'003, false}, Shape{5 * MiB + 1, 1'000'003, true},
          Shape{9 * MiB + 5, CHUNK_SIZE, true}, Shape{MiB, 3 * MiB, true}, Shape{MiB - 1, 300, true}}) {
        SCOPED_TRACE(std::to_string(shape.size) + " bytes in chunks of " + std::to_string(shape.chunk) +
                     (shape.encrypted ? ", encrypted" : ""));
        const std::string content = pattern(shape.size, static_cast<unsigned>(shape.size));
        const std::optional<ChunkKey> chunk_key = shape.encrypted ? std::optional<ChunkKey>(key) : std::nullopt;
        const std::optional<std::string> salt =
            shape.encrypted ? std::optional<std::string>("AAECAwQFBgcICQoLDA0ODw==") : std::nullopt;
        auto result = capture(source(content), chunk_key, salt, shape.chunk);
        expect_capture_of(result, content, shape.chunk, chunk_key, salt);
    }
}

TEST_F(CaptureTest, CacheIsDeletedWithTheCaptureAndLeavesNothingOpen) {
    const auto path = source(pattern(2 * MiB));
    const std::size_t descriptors = open_descriptors();
    const std::size_t threads = threads_settled_at(threads_when_idle());
    {
        auto result = capture(path, test_key(), std::nullopt, 100000);
        // The one descriptor more is the cache; the source must be closed by the time the capture
        // returns.
        EXPECT_EQ(open_descriptors(), descriptors + 1);
        EXPECT_EQ(threads_settled_at(threads), threads);
        // Moving has to hand over the cache as well. Both objects are destroyed at the end of this
        // block, and the count must then be back at the baseline.
        FileCapture moved = std::move(result);
        EXPECT_EQ(moved.manifest()["size_bytes"], 2 * MiB);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(capture_files_in(cache_dir()), 0u);
}

TEST_F(CaptureTest, ARecycledCacheHoldsOnlyTheLatestCaptureAndStaysOneFile) {
    const std::size_t descriptors = open_descriptors();
    // The first capture is the largest, so bytes it left in the cache would show in the smaller
    // captures that follow.
    auto previous = capture(source(pattern(3 * MiB, 7), "big.bin"), std::nullopt, std::nullopt, 100000);
    std::unique_ptr<platform::AnonymousFile> cache = previous.release_cache();
    struct Case {
        std::size_t size;
        bool encrypted;
    };
    for (const Case& test : {Case{1000, false}, Case{0, false}, Case{250000, true}, Case{2 * MiB, false}}) {
        SCOPED_TRACE(test.size);
        const std::string content = pattern(test.size, 3);
        const auto key = test.encrypted ? std::optional<ChunkKey>(test_key()) : std::nullopt;
        auto result = capture(source(content), key, std::nullopt, 100000, 3, std::move(cache));
        const std::string cached = read_cache(result.cache());
        if (test.encrypted) {
            // 250000 bytes in chunks of 100000 make three chunks, hence three times the overhead.
            EXPECT_EQ(cached.size(), test.size + 3 * CHUNK_OVERHEAD);
        } else {
            EXPECT_EQ(cached, content);
        }
        EXPECT_EQ(result.cache().size(), cached.size());
        // Ownership goes round: the cache was moved into the capture above and has to be taken
        // back before the result is destroyed, or the next round would have nothing to recycle.
        cache = result.release_cache();
        EXPECT_EQ(open_descriptors(), descriptors + 1);
    }
    cache.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(capture_files_in(cache_dir()), 0u);
}

// The appending side of the race: a second thread that appends to the file whenever the capture hands over,
// and hands back when the data is on disk.
class Appender {
public:
    explicit Appender(std::filesystem::path path) : _path(std::move(path)), _thread([this] { loop(); }) {}
    // The flag is set under the lock and announced before the join; otherwise the thread would go
    // on waiting and the join would not return.
    ~Appender() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _thread.join();
    }

    // Hands one append to the thread and returns when it has been made. The wait gives up the
    // mutex, which lets the loop run, and the condition guards against stray wake-ups, as one
    // condition variable serves both directions.
    void append_and_wait(const std::string& data) {
        std::unique_lock lock(_mutex);
        _pending = data;
        _requested = true;
        _changed.notify_all();
        _changed.wait(lock, [&] { return !_requested; });
    }

    int appends = 0;

private:
    void loop() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _changed.wait(lock, [&] { return _stop || _requested; });
            // Stopping comes before a request that is still pending, which is then dropped.
            if (_stop) return;
            append(_path, _pending);
            ++appends;
            _requested = false;
            _changed.notify_all();
        }
    }

    std::filesystem::path _path;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::string _pending;
    bool _requested = false;
    bool _stop = false;
    // Declared last because members are constructed in this order: the thread starts in loop() at
    // once and uses the mutex, the condition variable and the flags above.
    std::thread _thread;
};

TEST_F(CaptureTest, FileAppendedToWhileReadIsRetriedAndReportedAfterThreeAttempts) {
    for (const std::size_t size : {std::size_t{2500}, 3 * MiB + 100}) {
        SCOPED_TRACE(size);
        // Both sizes run in one test, so the counters and lists of the first would otherwise be
        // added to those of the second.
        calls = Calls();
        const auto path = source(pattern(size));
        Appender appender(path);
        // Call 3 of an attempt comes before its second chunk: the first chunk has been read.
        calls.on_cancel = [&](int, int call) {
            // Runs in each attempt, so no attempt finds the file at rest: three attempts, three
            // appends. Both chunk sizes give at least three chunks, so the read is still under way
            // at call 3.
            if (call == 3) appender.append_and_wait(std::string(4096, 'x'));
        };
        const std::size_t chunk = size < MiB ? 1000 : MiB;
        const auto error = expect_failure([&] { (void)capture(path, std::nullopt, std::nullopt, chunk); });
        EXPECT_STREQ(error.what(), "docs/file.bin: File grew while being captured (after 3 attempts)");
        EXPECT_TRUE(error.retryable);
        EXPECT_EQ(error.errno_value, std::nullopt);
        // The wait grows by a second per retry, and there is none after the last attempt.
        EXPECT_THAT(calls.waits, ElementsAre(1.0, 2.0));
        EXPECT_THAT(calls.statuses, ElementsAre("Retrying busy or changing file docs/file.bin (2/3)",
                                                "Retrying busy or changing file docs/file.bin (3/3)"));
        EXPECT_EQ(appender.appends, 3);
        EXPECT_TRUE(retryable_failure(error));
    }
}

TEST_F(CaptureTest, TouchedModificationTimeIsRetriedThoughTheContentIsTheSame) {
    for (const std::size_t size : {std::size_t{2500}, 2 * MiB}) {
        SCOPED_TRACE(size);
        calls = Calls();
        const std::string content = pattern(size);
        const auto path = source(content);
        set_times(path, 1'600'000'000, 0);
        calls.on_cancel = [&](int attempt, int call) {
            // Only the first attempt is disturbed, so the second succeeds and its manifest has to
            // carry the new time, ending in 12:26:41, not the one read first.
            if (attempt == 1 && call == 3) set_times(path, 1'600'000'001, 0);
        };
        const std::size_t chunk = size < MiB ? 1000 : MiB / 2;
        auto result = capture(path, test_key(), std::nullopt, chunk);
        EXPECT_THAT(calls.waits, ElementsAre(1.0));
        EXPECT_THAT(calls.statuses, ElementsAre("Retrying busy or changing file docs/file.bin (2/3)"));
        EXPECT_EQ(result.manifest()["modified_at"], "2020-09-13T12:26:41+00:00");
        expect_capture_of(result, content, chunk, test_key(), std::nullopt);
    }
}

TEST_F(CaptureTest, ChangedTimeTwiceFailsAfterTheLastAttemptWithTheChangeMessage) {
    const auto path = source(pattern(2500));
    calls.on_cancel = [&](int attempt, int call) {
        // Adding the attempt number gives a new time in each attempt, ...001 and then ...002; a
        // fixed value would leave the modification time unchanged in the second.
        if (call == 3) set_times(path, 1'600'000'000 + attempt, 0);
    };
    const auto error = expect_failure([&] { (void)capture(path, std::nullopt, std::nullopt, 1000, 2); });
    EXPECT_STREQ(error.what(), "docs/file.bin: File changed while being captured (after 2 attempts)");
    EXPECT_TRUE(error.retryable);
    EXPECT_THAT(calls.waits, ElementsAre(1.0));
}

TEST_F(CaptureTest, FileReplacedBySameSizeAndTimeIsCaughtByItsIdentity) {
    for (const std::size_t size : {std::size_t{2500}, 2 * MiB}) {
        SCOPED_TRACE(size);
        calls = Calls();
        const auto path = source(pattern(size, 1));
        set_times(path, 1'600'000'000, 500);
        const std::string replacement = pattern(size, 2);
        platform::FileStatus original{}, replaced{};
        calls.on_cancel = [&](int attempt, int call) {
            if (attempt != 1 || call != 3) return;
            original = platform::file_status(path);
            const auto other = dir / "replacement.bin";
            testing::write_file(other, replacement);
            // The rename puts a different file at the path while the capture may still have the
            // old one open. The time is set again afterwards, down to the 500 nanoseconds, so that
            // it gives nothing away.
            std::filesystem::rename(other, path);
            set_times(path, 1'600'000'000, 500);
            replaced = platform::file_status(path);
        };
        const std::size_t chunk = size < MiB ? 1000 : MiB / 2;
        auto result = capture(path, std::nullopt, std::nullopt, chunk);
        // Same size and modification time: only the file identity tells the two apart.
        EXPECT_EQ(replaced.size, original.size);
        EXPECT_EQ(replaced.modified_ns, original.modified_ns);
        EXPECT_NE(replaced.file_id, original.file_id);
        EXPECT_THAT(calls.waits, ElementsAre(1.0));
        expect_capture_of(result, replacement, chunk, std::nullopt, std::nullopt);
    }
}

TEST_F(CaptureTest, MissingFileIsRetriedAsTransientAndKeepsItsErrorNumber) {
    const auto path = dir / "missing.bin";
    const auto error = expect_failure([&] { (void)capture(path); });
    EXPECT_EQ(std::string(error.what()),
              "docs/file.bin: [Errno 2] No such file or directory: '" + path.string() + "' (after 3 attempts)");
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.errno_value, ENOENT);
    EXPECT_THAT(calls.waits, ElementsAre(1.0, 2.0));
}

// Starts the capture probe on `file` and returns its one line of output.
std::string run_probe(const std::filesystem::path& file, const std::filesystem::path& cache_folder) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the probe; the copy made on its
    // standard output does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string program = testing::test_program("capture_probe").string();
    std::vector<std::string> arguments{program, file.string(), cache_folder.string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which must therefore stay unchanged until
    // the spawn; the list has to end with a null pointer.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    if (started == 0) {
        char buffer[4096];
        // Ends when the last write end is closed. The parent's copy is closed above for that
        // reason; while it was open, this read would wait forever.
        for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    }
    ::close(pipe_fds[0]);
    if (started != 0) throw std::runtime_error("cannot start " + program);
    return output;
}

TEST_F(CaptureTest, AccessDeniedOnOpenIsReportedAfterOneAttemptWithoutWaiting) {
    // Root reads any file whatever its bits, so as root the probe drops to an unprivileged user first and the
    // file stays root's own with no access for others; otherwise the file gets no permission at all.
    const auto folder = dir / "locked";
    std::filesystem::create_directories(folder);
    // The probe must be able to pass through both folders, so that the refusal comes from the file
    // itself and not from the way to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const auto path = folder / "locked.txt";
    testing::write_file(path, "secret");
    const auto cache = dir / "probe-cache";
    std::filesystem::create_directories(cache);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
    } else {
        ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    }
    const auto line = run_probe(path, cache);
    const auto report = parse_json(line);
    ASSERT_TRUE(report) << line;
    // Confirms that the probe did not run as root, for whom the file would have opened and the
    // test would prove nothing.
    EXPECT_NE((*report)["euid"], 0) << line;
    EXPECT_EQ((*report)["outcome"], "error") << line;
    EXPECT_EQ((*report)["message"],
              "locked.txt: [Errno 13] Permission denied: '" + path.string() + "' (after 1 attempts)");
    EXPECT_EQ((*report)["retryable"], false);
    EXPECT_EQ((*report)["errno"], EACCES);
    EXPECT_EQ((*report)["waits"], 0);
    EXPECT_EQ((*report)["retries"], 0);
    EXPECT_EQ(capture_files_in(cache), 0u);
}

TEST_F(CaptureTest, CancelDuringTheWaitRaisesAtOnceAndLeavesNoCache) {
    for (const std::size_t size : {std::size_t{2500}, 2 * MiB}) {
        SCOPED_TRACE(size);
        const auto path = source(pattern(size));
        const std::size_t descriptors = open_descriptors();
        const std::size_t threads = threads_settled_at(threads_when_idle());
        OperationControl control;
        int attempt = 1, call = 0, waits = 0;
        const auto started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration waited{};
        try {
            CaptureOptions options;
            options.key = test_key();
            options.cancel = [&] {
                control.checkpoint();
                // Changing the time during the first attempt forces a retry, and with it the wait
                // in which the cancel arrives.
                if (++call == 3 && attempt == 1) set_times(path, 1'600'000'000, 0);
            };
            options.retry_wait = [&](double seconds) {
                ++waits;
                // The engine's cancellable wait, ten times longer than asked; the user cancels during it.
                std::thread user([&] {
                    std::this_thread::sleep_for(50ms);
                    control.cancel();
                });
                const auto begin = std::chrono::steady_clock::now();
                // One second asked for becomes 10000 ms here, so a wait that ended within the 2
                // seconds checked below was cut short by the cancel.
                control.wait_cancelled(std::chrono::milliseconds(static_cast<int>(seconds * 10000)));
                waited = std::chrono::steady_clock::now() - begin;
                // Joined before the checkpoint, which throws once cancelled: destroying a thread
                // that is still joinable would end the process.
                user.join();
                control.checkpoint();
                ++attempt;
                call = 0;
            };
            options.chunk_size = size < MiB ? 1000 : MiB / 2;
            options.cache_folder = cache_dir();
            (void)capture_file(path, "docs/file.bin", std::move(options));
            FAIL() << "the capture was not cancelled";
        } catch (const BackupCancelled& error) {
            EXPECT_STREQ(error.what(), CANCELLED_MESSAGE);
        }
        EXPECT_EQ(waits, 1);
        EXPECT_LT(waited, 2s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(threads_settled_at(threads), threads);
        EXPECT_EQ(capture_files_in(cache_dir()), 0u);
    }
}

TEST_F(CaptureTest, CancelBetweenChunksStopsThePipeline) {
    const auto path = source(pattern(4 * MiB));
    const std::size_t descriptors = open_descriptors();
    const std::size_t threads = threads_settled_at(threads_when_idle());
    calls.on_cancel = [&](int, int call) {
        // Call 2 comes before chunk 0, so call 5 stops the capture before chunk 3 of 16, with the
        // pipeline in full work.
        if (call == 5) throw BackupCancelled(CANCELLED_MESSAGE);
    };
    EXPECT_THROW((void)capture(path, test_key(), std::nullopt, MiB / 4), BackupCancelled);
    EXPECT_TRUE(calls.waits.empty());
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(threads_settled_at(threads), threads);
}

TEST_F(CaptureTest, TooLittleFreeSpaceEndsTheRunInsteadOfSkippingTheFile) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
    // Blocks free to ordinary users times the fragment size gives bytes; blocks kept back for root
    // are not counted.
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    const auto path = dir / "sparse.bin";
    testing::write_file(path, "");
    // A sparse file takes no space of its own, and is larger than all the space there is.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(available + 1024 * MiB)), 0);
    try {
        (void)capture(path);
        FAIL() << "the capture went on";
    } catch (const SourceReadError& error) {
        FAIL() << "a full cache volume must not be a file's failure: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Not enough free space for the verified capture cache. Free temporary space or choose a larger "
                     "disk-image staging drive. Existing backups are unchanged.");
    }
    EXPECT_TRUE(calls.waits.empty());
    EXPECT_EQ(capture_files_in(cache_dir()), 0u);
}

// Makes writes beyond `limit` bytes fail with EFBIG for the whole process while it lives.
class FileSizeLimit {
public:
    // Going over the limit raises SIGXFSZ, which ends the process by default; only with the signal
    // ignored does the write return EFBIG. The soft limit alone is lowered, so the destructor can
    // raise it again without privileges.
    explicit FileSizeLimit(rlim_t limit) {
        _old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &_old);
        struct rlimit lower = _old;
        lower.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        ::signal(SIGXFSZ, _old_handler);
    }

private:
    struct rlimit _old {};
    void (*_old_handler)(int) = nullptr;
};

TEST_F(CaptureTest, CacheWriteFailureEndsTheRunOnEveryPath) {
    for (const bool encrypted : {false, true}) {
        for (const std::size_t size : {std::size_t{300000}, 3 * MiB}) {
            SCOPED_TRACE(std::to_string(size) + (encrypted ? " encrypted" : ""));
            const auto path = source(pattern(size));
            const std::size_t descriptors = open_descriptors();
            const std::size_t threads = threads_settled_at(threads_when_idle());
            try {
                // Set after the source is written, because the limit applies to every file the
                // process writes. Half the source's size lets the capture start and then fail
                // midway. Leaving the try block restores the limit before a handler runs.
                FileSizeLimit limit(size / 2);
                (void)capture(path, encrypted ? std::optional<ChunkKey>(test_key()) : std::nullopt, std::nullopt,
                              size < MiB ? 1000 : MiB / 2);
                ADD_FAILURE() << "the cache took more than the limit";
            } catch (const SourceReadError& error) {
                ADD_FAILURE() << "a cache failure must not be a file's failure: " << error.what();
            } catch (const OsError& error) {
                // The error keeps its type and number on both paths, encrypted or not, and no
                // retry follows.
                EXPECT_EQ(error.errno_value, EFBIG);
            }
            EXPECT_TRUE(calls.waits.empty());
            EXPECT_EQ(open_descriptors(), descriptors);
            EXPECT_EQ(threads_settled_at(threads), threads);
        }
    }
}

TEST_F(CaptureTest, RefusesNonsenseArguments) {
    const auto path = source("x");
    EXPECT_THROW((void)capture(path, std::nullopt, std::nullopt, 0), ValueError);
    EXPECT_THROW((void)capture(path, std::nullopt, std::nullopt, std::nullopt, 0), ValueError);
}

// The error number is the same ENOENT a missing source gives, so only the exception's type tells
// the two apart. capture_file is called directly because the fixture's helper would create the
// folder.
TEST_F(CaptureTest, MissingCacheFolderIsARunError) {
    const auto path = source("x");
    try {
        (void)capture_file(path, "x", {.cache_folder = dir / "no-such"});
        FAIL();
    } catch (const SourceReadError&) {
        FAIL() << "the cache folder is not the source";
    } catch (const OsError& error) {
        EXPECT_EQ(error.errno_value, ENOENT);
    }
}

// The ledger of captures side by side on one volume: a claim fits when the free space holds it, what the other
// claims still have to write and the reserve; what a claim's cache holds already is in the free space itself.
TEST(CaptureSpace, AClaimCountsWhatTheOthersStillWrite) {
    constexpr std::uint64_t MiB = 1ULL << 20;
    CaptureSpace space;
    std::uint64_t free_space = 60 * MiB;
    // Asked for the free space at each claim. Nothing is written in this test, so it lowers
    // free_space itself wherever a claim reports bytes as written.
    const auto available = [&free_space] { return free_space; };
    auto first = space.claim(20 * MiB, available);
    // Leaves 16 of the 20 MiB to come. The second claim then needs 20 + 16 + 16 = 52 of the 56 MiB
    // free; a third would need 20 + 16 + 20 + 16 = 72.
    first->wrote(4 * MiB);
    free_space -= 4 * MiB;
    // 56 MiB free hold a second 20 MiB beside the first one's 16 still to come and the 16 MiB reserve …
    auto second = space.claim(20 * MiB, available);
    // … but not a third.
    EXPECT_THROW(
        {
            try {
                space.claim(20 * MiB, available);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), CAPTURE_SPACE_MESSAGE);
                // Thrown on so that EXPECT_THROW around the block sees it after the message has
                // been checked.
                throw;
            }
        },
        std::runtime_error);
    // Once the first is written in full and has given its claim back, its bytes count only as used space.
    first->wrote(16 * MiB);
    free_space -= 16 * MiB;
    first.reset();
    second->wrote(20 * MiB);
    free_space -= 20 * MiB;
    second.reset();
    EXPECT_THROW(space.claim(20 * MiB, available), std::runtime_error);  // 20 MiB free, 36 needed
    free_space += 16 * MiB;
    // Now exactly the 36 MiB needed are free, so a claim that fits to the byte is granted. It also
    // shows that the two refused claims left nothing behind in the ledger.
    EXPECT_NO_THROW(space.claim(20 * MiB, available));
}

}  // namespace
}  // namespace halvane
