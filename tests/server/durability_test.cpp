// What a commit's answer waits for: the chunk bodies it names on the disk (one sync of the data folder's file
// system) and its own record with every record before it (a sync of the database's log). The syncs are counted
// through SQLite's own seam for file systems (a VFS that passes every call on to the real one) and the file
// store's count of its syncs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>

#include "server/chunks.h"
#include "server_fixture.h"

namespace halvane::testing {
namespace {

const std::string SESSIONS = "/api/v1/backups/sessions/";

// The default VFS with a count of the syncs of write-ahead logs and of database files. Installed as the
// default while it lives, so a Service opened meanwhile uses it.
class CountingVfs {
public:
    CountingVfs() {
        _base = sqlite3_vfs_find(nullptr);
        _vfs = *_base;
        _vfs.zName = "counting";
        _vfs.szOsFile = static_cast<int>(sizeof(File)) + _base->szOsFile;
        _vfs.pAppData = this;
        _vfs.xOpen = &CountingVfs::_open;
        sqlite3_vfs_register(&_vfs, 1);
    }
    ~CountingVfs() {
        sqlite3_vfs_unregister(&_vfs);
        sqlite3_vfs_register(_base, 1);
    }

    std::atomic<int> log_syncs{0};
    std::atomic<int> database_syncs{0};

private:
    struct File {
        sqlite3_file header;
        CountingVfs* owner;
        bool log;
        const sqlite3_io_methods* real_methods;
        sqlite3_io_methods methods;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

    static int _open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        auto* self = static_cast<CountingVfs*>(vfs->pAppData);
        File* wrapped = of(file);
        wrapped->owner = self;
        wrapped->log = (flags & SQLITE_OPEN_WAL) != 0;
        wrapped->header.pMethods = nullptr;
        const int rc = self->_base->xOpen(self->_base, name, wrapped->real(), flags, out_flags);
        if (wrapped->real()->pMethods) {
            // The real file's own table, so that its version (and with it the calls SQLite makes) is kept.
            wrapped->real_methods = wrapped->real()->pMethods;
            wrapped->methods = *wrapped->real_methods;
            wrapped->methods.xClose = [](sqlite3_file* f) { return call(f)->xClose(of(f)->real()); };
            wrapped->methods.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
                return call(f)->xRead(of(f)->real(), p, n, o);
            };
            wrapped->methods.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
                return call(f)->xWrite(of(f)->real(), p, n, o);
            };
            wrapped->methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
                return call(f)->xTruncate(of(f)->real(), n);
            };
            wrapped->methods.xSync = [](sqlite3_file* f, int flags) {
                ++(of(f)->log ? of(f)->owner->log_syncs : of(f)->owner->database_syncs);
                return call(f)->xSync(of(f)->real(), flags);
            };
            wrapped->methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
                return call(f)->xFileSize(of(f)->real(), n);
            };
            wrapped->methods.xLock = [](sqlite3_file* f, int l) { return call(f)->xLock(of(f)->real(), l); };
            wrapped->methods.xUnlock = [](sqlite3_file* f, int l) { return call(f)->xUnlock(of(f)->real(), l); };
            wrapped->methods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
                return call(f)->xCheckReservedLock(of(f)->real(), r);
            };
            wrapped->methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
                return call(f)->xFileControl(of(f)->real(), op, arg);
            };
            wrapped->methods.xSectorSize = [](sqlite3_file* f) { return call(f)->xSectorSize(of(f)->real()); };
            wrapped->methods.xDeviceCharacteristics = [](sqlite3_file* f) {
                return call(f)->xDeviceCharacteristics(of(f)->real());
            };
            wrapped->methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
                return call(f)->xShmMap(of(f)->real(), page, size, extend, out);
            };
            wrapped->methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return call(f)->xShmLock(of(f)->real(), offset, n, flags);
            };
            wrapped->methods.xShmBarrier = [](sqlite3_file* f) { call(f)->xShmBarrier(of(f)->real()); };
            wrapped->methods.xShmUnmap = [](sqlite3_file* f, int remove) {
                return call(f)->xShmUnmap(of(f)->real(), remove);
            };
            wrapped->methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return call(f)->xFetch(of(f)->real(), o, n, p);
            };
            wrapped->methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return call(f)->xUnfetch(of(f)->real(), o, p);
            };
            wrapped->header.pMethods = &wrapped->methods;
        }
        return rc;
    }
    static const sqlite3_io_methods* call(sqlite3_file* file) { return of(file)->real_methods; }

    sqlite3_vfs* _base = nullptr;
    sqlite3_vfs _vfs{};
};

TEST(ServerDurability, CommitAnswerFollowsTheSyncOfItsBodiesAndItsRecord) {
    CountingVfs counting;
    RunningServer server;
    Api alice = server.account("alice@example.com");
    std::string set_id;
    const std::string session = open_session(alice, &set_id);
    const Chunk a = plain_chunk("first body"), b = plain_chunk("second body"), c = plain_chunk("third body");
    for (const Chunk* chunk : {&a, &b, &c}) ASSERT_EQ(alice.put_chunk(session, chunk->id, chunk->body).status, 200);
    const ordered_json commit = send_catalogue(alice, session, catalogue({manifest("a.txt", {a, b, c})}));

    server::FileStore& files = server.service->files;
    const std::uint64_t file_syncs = files.syncs();
    const int log_syncs = counting.log_syncs.load();
    ASSERT_EQ(alice.post(SESSIONS + session + "/commit", commit).status, 200);
    const std::uint64_t new_bodies_file_syncs = files.syncs() - file_syncs;
    const int new_bodies_log_syncs = counting.log_syncs.load() - log_syncs;
    EXPECT_EQ(new_bodies_file_syncs, 1u);
    EXPECT_GE(new_bodies_log_syncs, 1);

    // A run that uploads nothing new names only bodies that an earlier commit synced: the record's sync is
    // all it needs.
    const std::string again =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    const ordered_json second = send_catalogue(alice, again, catalogue({manifest("a.txt", {a, b, c})}));
    const std::uint64_t file_syncs_before = files.syncs();
    const int log_syncs_before = counting.log_syncs.load();
    ASSERT_EQ(alice.post(SESSIONS + again + "/commit", second).status, 200);
    EXPECT_EQ(files.syncs() - file_syncs_before, 0u);
    EXPECT_GE(counting.log_syncs.load() - log_syncs_before, 1);
    std::printf(
        "syncs per commit: %ju of the file system and %d of the database log with new bodies; %ju and %d "
        "without\n",
        static_cast<std::uintmax_t>(new_bodies_file_syncs), new_bodies_log_syncs,
        static_cast<std::uintmax_t>(files.syncs() - file_syncs_before), counting.log_syncs.load() - log_syncs_before);

    // Chunk uploads themselves wait for no sync: they are made durable by the commit that names them.
    const int before_uploads = counting.log_syncs.load();
    const std::string third =
        alice.post("/api/v1/backups/sessions", {{"backup_set_id", set_id}}).json["id"].get<std::string>();
    for (int i = 0; i < 20; ++i) {
        const Chunk chunk = plain_chunk("upload " + std::to_string(i));
        ASSERT_EQ(alice.put_chunk(third, chunk.id, chunk.body).status, 200);
    }
    EXPECT_LT(counting.log_syncs.load() - before_uploads, 5);
}

// A body written before a sync began but moved into place after it ended is not covered by that sync: the
// next request for durability must sync again.
TEST(ServerDurability, RenameAfterASyncIsSyncedByTheNextOne) {
    TempDir dir;
    server::FileStore files(dir / "data");
    const std::string body = "a body renamed late";
    const auto temporary = files.write_temporary(body);
    files.make_durable();
    ASSERT_EQ(files.syncs(), 1u);
    files.publish(temporary, files.chunk_path(sha256_hex(body), sha256_hex(body)));
    files.make_durable();
    EXPECT_EQ(files.syncs(), 2u);
}

}  // namespace
}  // namespace halvane::testing
