// Cloud restores end to end against the real reference server: single files, folders and whole runs restored
// byte for byte with their times; wrong passwords, substituted chunks, damaged download headers, collisions and
// cancels that leave no partial file; the isolation of one account from another; and HTTPS with a certificate
// that the system's store trusts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "cloud_support.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

using namespace testing;

// Expected by two rows of the failure table: a wrong password and an encrypted chunk swapped for
// another raise the same text, so a change of wording has to fit both causes.
const char* const WRONG_PASSWORD =
    "The encryption password is incorrect, or this restore point is damaged. Check the password and retry; the "
    "destination file has not been changed.";

// Replaces the download hash header (set_header would add a second one).
void set_digest(httplib::Response& response, const std::string& value) {
    response.headers.erase("X-Cipher-SHA256");
    response.set_header("X-Cipher-SHA256", value);
}

// Returns a copy, so callers can add or change keys without touching the listing. A missing path
// throws, which fails the test at once instead of passing a null entry on to the engine.
ordered_json only(const ordered_json& files, const std::string& relative) {
    for (const auto& file : files)
        if (file["relative_path"] == relative) return file;
    throw std::runtime_error("no file " + relative);
}

// One encrypted and one plain run of the same sources.
class CloudRestoreTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before anything uses the server.
        if (IsSkipped() || HasFatalFailure()) return;
        start();
        source = dir / "source";
        make_sources(source);
        // Both runs read the same folder, so any difference in how they restore comes from
        // encryption alone. The encrypted set is the one that needs SET_PASSWORD on every restore
        // of file contents.
        secret = backup(make_set("Secret", true, {source}), SET_PASSWORD);
        open = backup(make_set("Open", false, {source}), std::nullopt);
    }

    // Runs `restore` and returns the message of the error it raised ("" when none).
    template <class Call>
    static std::string failure(Call&& restore) {
        // Only the text survives, so callers compare whole messages. A call that wrongly succeeds
        // yields "", which matches none of the expected texts and fails the comparison.
        try {
            restore();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    fs::path source;
    ordered_json secret;
    ordered_json open;
};

TEST_F(CloudRestoreTest, SingleFilesFoldersAndWholeRunsComeBackIdentical) {
    ordered_json notes = only(run_files(secret), "notes.txt");
    // The selection tells files from folders by "kind", which the test adds to the listed entry
    // itself. The folder entry carries only its path, with a trailing slash, and the server side
    // resolves it to the files below.
    notes["kind"] = "file";
    const ordered_json chosen = ordered_json::array({{{"relative_path", "Fotos/"}, {"kind", "folder"}}, notes});
    const ordered_json files = api->selected_files(secret["id"].get<std::string>(), chosen);
    // One file from the folder plus the one named directly. The check is fatal because the status
    // texts below count "1/2" and "2/2" from exactly this list.
    ASSERT_EQ(files.size(), 2u);

    Recorder recorder;
    const fs::path target = dir / "some";
    engine(recorder)->restore_files(files, target, SET_PASSWORD);
    EXPECT_EQ(tree_files(target).size(), 2u);
    for (const char* relative : {"notes.txt", "Fotos/Straße.jpg"}) {
        EXPECT_EQ(read_file(target / path_from_utf8(relative)), read_file(source / path_from_utf8(relative)));
        EXPECT_EQ(modified_ns(target / path_from_utf8(relative)), modified_ns(source / path_from_utf8(relative)));
    }
    // The order follows the selection, folder first, not the alphabet. Each file gives one line
    // when it starts, with its full relative path, and one when it is done, with the bare file
    // name.
    EXPECT_EQ(recorder.statuses, (std::vector<std::string>{"Restoring 1/2: Fotos/Straße.jpg", "Restored Straße.jpg",
                                                           "Restoring 2/2: notes.txt", "Restored notes.txt"}));
    // The value 1.0 arrives four times, so a listener must not take the first 1.0 as the end of
    // the restore.
    EXPECT_EQ(recorder.progress, (std::vector<double>{0.5, 1.0, 1.0, 1.0, 1.0}));

    for (const auto* run : {&secret, &open}) {
        // The comparison becomes 1 or 0, so the encrypted run goes to "whole-1" and the plain one
        // to "whole-0". Separate folders are needed because a restore refuses a folder that
        // already holds one of its files.
        const fs::path whole = dir / ("whole-" + std::to_string(run == &secret));
        Recorder all;
        engine(all)->restore_files(run_files(*run), whole, run == &secret ? std::optional(SET_PASSWORD) : std::nullopt);
        expect_same_tree(source, whole);
    }
}

TEST_F(CloudRestoreTest, FailuresLeaveNoPartialFile) {
    // One row per way to fail: which run is restored, with what password, what the proxy does to
    // the responses, and the exact message expected. A null alter leaves the responses as the
    // server sent them.
    struct Case {
        const char* name;
        bool encrypted;
        std::optional<std::string> password;
        FaultProxy::Alter alter;
        std::string message;
    };
    // Serves the first chunk body it saw for every later chunk, with a matching hash header: the service
    // answering for another content id.
    auto swapped = [] {
        // The state is shared through a pointer because the function object is copied on its way
        // into the table and the proxy, and all copies must remember the same first chunk. Each
        // call of swapped() starts with an empty memory, so the two rows using it do not mix.
        auto first = std::make_shared<std::pair<std::string, std::string>>();
        return FaultProxy::Alter([first](const httplib::Request& request, httplib::Response& response) {
            if (request.path.find("/chunks/") == std::string::npos) return;
            // An empty path means no chunk has been seen yet. A repeated request for that first
            // chunk matches the stored path and passes unchanged, so only a different chunk gets
            // the wrong body.
            if (first->first.empty()) {
                *first = {request.path, response.body};
            } else if (request.path != first->first) {
                response.body = first->second;
                // The hash is taken after the body is replaced. With the old header the download
                // check would stop the restore first, and the later check this row is about would
                // not be reached.
                set_digest(response, sha256_hex(response.body));
            }
        });
    };
    auto rewrite = [](std::function<void(httplib::Response&)> change) {
        return FaultProxy::Alter([change](const httplib::Request& request, httplib::Response& response) {
            if (request.path.find("/chunks/") != std::string::npos) change(response);
        });
    };
    // Rows that call set_digest get past the download check and must be caught further on, by
    // decryption, the chunk size or the hash of the whole file. The row that damages the body
    // leaves the header alone, so the download check itself has to catch it.
    const std::vector<Case> cases{
        {"wrong password", true, std::string("wrong password"), nullptr, WRONG_PASSWORD},
        {"no password", true, std::nullopt, nullptr, "Enter the encryption password used for this backup set."},
        {"chunk of another content id", true, SET_PASSWORD, swapped(), WRONG_PASSWORD},
        {"plain chunk of another content id", false, std::nullopt, swapped(),
         "Restore verification failed. The downloaded file size or hash does not match."},
        {"hash header in capitals", true, SET_PASSWORD, rewrite([](httplib::Response& response) {
             // The body stays intact and only the letters of the hex digest change, as in "ab12"
             // to "AB12". The expected refusal shows that the header is compared exactly, not
             // ignoring case.
             std::string header = response.get_header_value("X-Cipher-SHA256");
             std::transform(header.begin(), header.end(), header.begin(), ::toupper);
             set_digest(response, header);
         }),
         "Download verification failed. No restored file was replaced. Please retry the restore."},
        {"body damaged on the way", false, std::nullopt,
         rewrite([](httplib::Response& response) { response.body[0] ^= 1; }),
         "Download verification failed. No restored file was replaced. Please retry the restore."},
        {"not an encrypted chunk", true, SET_PASSWORD, rewrite([](httplib::Response& response) {
             // Swaps the first four bytes and keeps the length, so the marker at the front is the
             // only thing wrong. The error must name the format rather than blame the password.
             response.body = "HLV0" + response.body.substr(4);
             set_digest(response, sha256_hex(response.body));
         }),
         "This is not a valid Halvane encrypted chunk"},
        {"plain chunk cut short", false, std::nullopt, rewrite([](httplib::Response& response) {
             // Exactly one byte is missing and the hash agrees with the shorter body, so only the
             // comparison with the size in the manifest can notice it.
             response.body.pop_back();
             set_digest(response, sha256_hex(response.body));
         }),
         "Restore verification failed: incorrect chunk size."},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->set_alter(c.alter);
        // Counts up from "failed-1", so every row starts with a folder of its own and leftovers of
        // one row cannot make the next one fail for another reason.
        const fs::path target = dir / ("failed-" + std::to_string(++number));
        Recorder recorder;
        // One connection keeps the order of the downloads, which the swapped answers depend on.
        EngineOptions one;
        one.cloud_connections = 1;
        auto restoring = engine(recorder, one);
        EXPECT_EQ(
            failure([&] { restoring->restore_files(run_files(c.encrypted ? secret : open), target, c.password); }),
            c.message);
        // The message alone is not enough: files finished before the failure and temporary files
        // must be gone too.
        expect_no_files(target);
        // Cleared before the next row lists its files.
        proxy->set_alter(nullptr);
    }
}

TEST_F(CloudRestoreTest, ExistingFilesAndCollidingPathsStopBeforeWriting) {
    const ordered_json files = run_files(secret);
    const fs::path target = dir / "busy";
    put(target / "notes.txt", "mine");
    Recorder recorder;
    // All files of the run are requested but only notes.txt is in the way. That the folder still
    // holds one file afterwards shows the check covers the whole list before the first write.
    EXPECT_EQ(failure([&] { engine(recorder)->restore_files(files, target, SET_PASSWORD); }),
              "Restore destination already contains notes.txt. Choose an empty folder.");
    EXPECT_EQ(tree_files(target).size(), 1u);
    EXPECT_EQ(read_file(target / "notes.txt"), "mine");

    ordered_json colliding = ordered_json::array({only(files, "notes.txt"), only(files, "notes.txt")});
    // The same file twice, with names that differ only in case. They are two files on Linux but
    // one on Windows, so the selection is refused on either system.
    colliding[1]["relative_path"] = "NOTES.txt";
    EXPECT_EQ(failure([&] { engine(recorder)->restore_files(colliding, dir / "collide", SET_PASSWORD); }),
              "This selection contains colliding Windows paths. Select one restore point.");
    ordered_json unsafe = ordered_json::array({only(files, "notes.txt")});
    // Joined to the target, this path would land beside the "unsafe" folder, at dir/escape.txt,
    // which is why that place is checked below as well as the folder itself.
    unsafe[0]["relative_path"] = "../escape.txt";
    EXPECT_THROW(engine(recorder)->restore_files(unsafe, dir / "unsafe", SET_PASSWORD), ValueError);
    expect_no_files(dir / "collide");
    expect_no_files(dir / "unsafe");
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

TEST_F(CloudRestoreTest, CancelBetweenChunksLeavesNothing) {
    const ordered_json file = only(run_files(secret), "deep/data.bin");
    Recorder recorder;
    auto restoring = engine(recorder);
    // The callback runs inside restore_files, while the engine is still owned by the local
    // pointer, so a raw pointer stays valid for as long as it is used.
    BackupEngine* raw = restoring.get();
    recorder.on_progress = [&](double fraction) {
        // The condition keeps the cancel to the middle of a file; at 1.0 there would be no chunk
        // left to interrupt.
        if (fraction < 1.0) raw->cancel();
    };
    const fs::path target = dir / "cancelled";
    EXPECT_THROW(restoring->restore_files(ordered_json::array({file}), target, SET_PASSWORD), BackupCancelled);
    // The first report is a quarter of the file. Having no second one, such as 0.5, shows that the
    // cancel took hold before further progress was made.
    EXPECT_EQ(recorder.progress, std::vector<double>{0.25});
    expect_no_files(target);
}

// The ".halvane-*.part" files under `folder`.
std::vector<fs::path> part_files(const fs::path& folder) {
    std::vector<fs::path> found;
    // With an error code the walk does not throw: a folder that does not exist yet gives an empty
    // result, so callers can poll before the restore has created it. An error midway ends the walk
    // with what was found so far.
    std::error_code error;
    for (fs::recursive_directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
        const std::string name = walk->path().filename().string();
        // Both ends of the name must match. A file such as ".halvane-notes.txt" has the prefix but
        // not the suffix and is not counted.
        if (name.starts_with(".halvane-") && name.ends_with(".part")) found.push_back(walk->path());
    }
    return found;
}

// A restore killed while a file of several chunks is being written leaves its temporary files; the next restore
// (into a folder of its own, as every restore is) removes them from the killed one's folder, and nothing else.
TEST_F(CloudRestoreTest, AKilledRestoreLeavesNoTemporaryFileBehindTheNextOne) {
    // Taken from the plain run, which is why the probe's request below can leave the encryption
    // password null.
    const std::string big_id = only(run_files(open), "deep/data.bin")["id"].get<std::string>();
    std::atomic<int> big_chunks{0};
    std::atomic<bool> released{false};
    // The big file's chunks after its first wait until the probe is gone.
    proxy->set_alter([&](const httplib::Request& request, httplib::Response&) {
        // The counter moves only for chunks of the big file, because the path test comes first.
        // Its first chunk passes, so the restore has something to write, and every later one is
        // held.
        if (request.path.find("/files/" + big_id + "/chunks/") == std::string::npos || ++big_chunks == 1) return;
        while (!released) std::this_thread::sleep_for(5ms);
    });
    const fs::path appdata = dir / "probe-appdata";
    ordered_json request{{"appdata", utf8_text(appdata)}, {"keyring_service", keyring_service},
                         {"origin", proxy->origin()},     {"email", EMAIL},
                         {"password", ACCOUNT_PASSWORD},  {"encryption_password", nullptr},
                         {"restore_run", open["id"]},     {"restore_to", utf8_text(dir / "killed")}};
    {
        platform::ChildProcess probe(test_program("cloud_backup_probe"), {});
        probe.write_input(request.dump());
        probe.close_input();
        // The big file is being written once its temporary file is there (its status line waits for the file
        // before it to reach the disk, so it is no sign).
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The time limit turns a probe that never starts writing into a failed assertion instead
        // of a hang.
        while (part_files(dir / "killed" / "deep").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // Looked up before the kill, so that it describes a restore still at work.
        const bool writing = !part_files(dir / "killed" / "deep").empty();
        probe.kill();
        probe.wait_for(10s);
        // Set before the assertion, which leaves the function when it fails: held requests would
        // otherwise go on waiting on a flag that lives in this function.
        released = true;
        ASSERT_TRUE(writing);
    }
    // Without a leftover here, the check at the end that none remain would pass without proving
    // anything.
    ASSERT_FALSE(part_files(dir / "killed").empty());
    // Two files the cleanup must spare: one with an ordinary name beside the temporary file, and
    // one that shares only the temporary files' prefix.
    put_file(dir / "killed" / "deep" / "mine.txt", "not the restore's");
    put_file(dir / "killed" / ".halvane-notes.txt", "not a temporary file either");

    proxy->set_alter(nullptr);
    // Only the destination changes. The application data folder stays the same, as it is what the
    // two probe processes have in common besides the account.
    request["restore_to"] = utf8_text(dir / "second");
    platform::ChildProcess next(test_program("cloud_backup_probe"), {});
    next.write_input(request.dump());
    next.close_input();
    std::string last;
    while (auto line = next.read_line()) last = *line;
    // The source has four files: notes.txt, Fotos/Straße.jpg, deep/data.bin and empty.txt. The
    // last line counts, because status lines come before it.
    EXPECT_EQ(last, "restored: 4");
    next.wait_for(30s);
    expect_same_tree(source, dir / "second");
    EXPECT_TRUE(part_files(dir / "killed").empty());
    EXPECT_EQ(read_file(dir / "killed" / "deep" / "mine.txt"), "not the restore's");
    EXPECT_EQ(read_file(dir / "killed" / ".halvane-notes.txt"), "not a temporary file either");
    // is_empty throws for a missing path, so this also requires that the folder was created, and
    // that neither the killed restore nor the finished one has an entry left in it.
    EXPECT_TRUE(fs::is_empty(appdata / "Halvane" / "restores"));
}

TEST_F(CloudRestoreTest, SingleFileRestoresOverwriteOnlyWhenAskedAndShareKeys) {
    const ordered_json files = run_files(secret);
    const std::string notes = only(files, "notes.txt")["id"].get<std::string>();
    const std::string data = only(files, "deep/data.bin")["id"].get<std::string>();
    Recorder recorder;
    auto restoring = engine(recorder);
    // Neither "one" nor "inner" exists yet, so the restore has to create the parent folders.
    const fs::path target = dir / "one" / "inner" / "notes.txt";

    BackupEngine::KeyCache keys;
    EXPECT_EQ(restoring->restore_file(notes, target, SET_PASSWORD, true, &keys), target);
    EXPECT_EQ(read_file(target), "hello cloud\n");
    // Different content makes the second restore provable; had it skipped the existing file,
    // "changed" would still be there.
    write_file(target, "changed");
    restoring->restore_file(notes, target, SET_PASSWORD, true, &keys);
    EXPECT_EQ(read_file(target), "hello cloud\n");
    restoring->restore_file(data, dir / "one" / "data.bin", SET_PASSWORD, true, &keys);
    // Three restores of two files leave one entry, so files of the same set share a key and it
    // need not be derived for each file.
    EXPECT_EQ(keys.size(), 1u);
    // Replacing notes.txt must leave no temporary file beside it; only the two restored files
    // count.
    EXPECT_EQ(tree_files(dir / "one").size(), 2u);

    // A file that turns up while the chunks download is never replaced.
    const fs::path late = dir / "late" / "notes.txt";
    // Runs while a chunk is being answered, so the destination is free when the restore starts and
    // taken before it can finish. The exists test keeps a later chunk from writing the file again.
    proxy->set_alter([&](const httplib::Request& request, httplib::Response&) {
        if (request.path.find("/chunks/") != std::string::npos && !fs::exists(late)) put(late, "theirs");
    });
    EXPECT_EQ(failure([&] { restoring->restore_file(notes, late, SET_PASSWORD, false); }),
              "Restore destination appeared while downloading: notes.txt");
    EXPECT_EQ(read_file(late), "theirs");
    // Only the foreign file remains, so the refused restore has also removed its own temporary
    // file.
    EXPECT_EQ(tree_files(dir / "late").size(), 1u);
    proxy->set_alter(nullptr);

    // An encrypted file without chunks needs no password.
    const fs::path empty = dir / "empty" / "empty.txt";
    restoring->restore_file(only(files, "empty.txt")["id"].get<std::string>(), empty, std::nullopt);
    EXPECT_EQ(read_file(empty), "");
    EXPECT_EQ(modified_ns(empty), modified_ns(source / "empty.txt"));
}

TEST_F(CloudRestoreTest, AnotherAccountCannotSeeOrTouchTheFirstOnesData) {
    const ordered_json files = run_files(secret);
    const std::string session = secret["id"].get<std::string>();
    const ordered_json notes = only(files, "notes.txt");
    const std::string file_id = notes["id"].get<std::string>();
    // All ids are collected while the first account is signed in. The other account then tries
    // real ids, so a refusal cannot come from an id that does not exist.
    const ordered_json manifest = api->file_manifest(file_id);
    const std::string content_id = manifest["chunks"][0]["content_id"].get<std::string>();
    const ordered_json sets = api->backup_sets();
    const std::string set_id = sets[0]["id"].get<std::string>();
    const ordered_json open_manifest = api->file_manifest(only(run_files(open), "notes.txt")["id"].get<std::string>());
    const std::string plain_id = open_manifest["chunks"][0]["content_id"].get<std::string>();

    server->add_user("mallory@example.com");
    api->login("mallory@example.com", ACCOUNT_PASSWORD);
    // The configuration still holds the first account's device id. Dropping it before
    // ensure_device keeps the second account from carrying on with a device that is not its own.
    config->edit([](ordered_json& document) { document.erase("device_id"); });
    api->ensure_device();
    // Listings answer with nothing rather than an error, unlike the calls with foreign ids below.
    EXPECT_TRUE(api->files().empty());
    EXPECT_TRUE(api->backup_sets().empty());
    EXPECT_TRUE(api->backup_history().empty());

    // The calls capture by reference and run only in the loop below, under the second account's
    // login.
    const std::vector<std::pair<const char*, std::function<void()>>> refused{
        {"browse", [&] { api->browse_directory(session); }},
        {"session files", [&] { api->session_files(session); }},
        {"manifest", [&] { api->file_manifest(file_id); }},
        {"chunk", [&] { api->restore_chunk(file_id, content_id); }},
        {"session state", [&] { api->session_state(session); }},
        {"open a session in the set", [&] { api->start_session(set_id); }},
        {"plan in the session", [&] { api->plan_chunks(session, {content_id}); }},
        {"upload into the session", [&] { api->upload_chunk(session, sha256_hex("x"), "x", false, sha256_hex("x")); }},
        {"delete the run", [&] { api->delete_cloud_backup(session); }},
        {"delete the set's data", [&] { api->delete_cloud_set(set_id); }},
        {"delete the set", [&] { api->delete_backup_set(set_id); }},
        {"change the set",
         [&] {
             api->update_backup_set(set_id, {{"name", "Mine now"}});
         }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        try {
            call();
            // Not fatal, so one accepted call does not hide the results of the rest.
            ADD_FAILURE() << "accepted";
        } catch (const ApiError& error) {
            // The client words a 404 from the folder listing as an update hint and keeps no status for it.
            const int status = error.status_code.value_or(0);
            const bool browse_hint = std::string(error.what()).rfind("Update the Halvane server to 0.3.0", 0) == 0;
            EXPECT_TRUE(status == 404 || status == 403 || browse_hint) << status << " " << error.what();
        }
    }

    // In a session of its own, the other account learns nothing of the first one's chunks, and a body it
    // sends under the same content id does not reach the first one's restores.
    const ordered_json own = api->create_backup_set(
        {{"device_id", config->setting("device_id")}, {"name", "Own"}, {"encryption_mode", "client"}});
    const std::string own_session = api->start_session(own["id"].get<std::string>())["id"].get<std::string>();
    // Both chunks are already stored for the first account, yet both are reported back. A shorter
    // answer would tell this account that someone else holds that content.
    EXPECT_EQ(api->plan_chunks(own_session, {content_id, plain_id}).size(), 2u);
    // It has the encrypted chunk's marker and a hash header that matches, so the upload is
    // accepted as a body; 44 bytes that could not decrypt to the first account's data.
    const std::string forged = "HLV1" + std::string(40, 'f');
    api->upload_chunk(own_session, content_id, forged, true, sha256_hex(forged));
    api->cancel_session(own_session);

    api->login(EMAIL, ACCOUNT_PASSWORD);
    // Both sets are still there, so the refused deletions had no effect. The full restore that
    // follows shows the same for the run and its chunks.
    EXPECT_EQ(api->backup_sets().size(), 2u);
    const fs::path target = dir / "after";
    Recorder recorder;
    engine(recorder)->restore_files(run_files(secret), target, SET_PASSWORD);
    expect_same_tree(source, target);
}

// A self-signed certificate for 127.0.0.1 and localhost; false when openssl is missing.
bool make_certificate(const fs::path& folder) {
    if (!fs::exists("/usr/bin/openssl")) return false;
    platform::ChildProcess openssl(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                             (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()});
    // Output is drained before waiting; a child blocked on a full pipe would never exit.
    openssl.read_rest();
    // A timeout gives no exit code, which compares unequal to 0 and so counts as failure.
    return openssl.wait_for(60s) == 0;
}

// A fixture of its own, so the two backups over the ordinary server in CloudRestoreTest's SetUp
// are not made here.
class CloudHttpsTest : public CloudTest {};

TEST_F(CloudHttpsTest, BackupAndRestoreOverHttpsWithATrustedCertificate) {
    const fs::path tls = dir / "tls";
    fs::create_directories(tls);
    if (!make_certificate(tls)) GTEST_SKIP() << "openssl is not installed";
    server = std::make_unique<ServerProcess>(
        dir / "server", std::vector<std::string>{"--max-chunk-bytes", "1088", "--cert", (tls / "cert.pem").string(),
                                                 "--key", (tls / "key.pem").string()});
    // Makes sure the server really speaks TLS; over plain HTTP the rest would say nothing about
    // certificates.
    ASSERT_EQ(server->origin.rfind("https://127.0.0.1:", 0), 0u) << server->origin;
    server->add_user(EMAIL);

    // Without the certificate in the trusted store, the client refuses the server.
    connect(server->origin);
    try {
        api->login(EMAIL, ACCOUNT_PASSWORD);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const ApiError& error) {
        // The refusal must come from the connection, not from an answer of the server, so the
        // login was turned down before any HTTP status existed.
        EXPECT_TRUE(error.connection_error) << error.what();
    }

    // The client trusts what the system's store trusts. The probe runs in a mount namespace of its own where
    // the system's bundle also holds the test certificate; nothing outside that process sees the change.
    const fs::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (!fs::exists(system_bundle)) GTEST_SKIP() << "no system certificate bundle";
    const fs::path bundle = tls / "bundle.pem";
    // The line break keeps the certificate's BEGIN line on a line of its own even if the system
    // bundle does not end with one.
    write_file(bundle, read_file(system_bundle) + "\n" + read_file(tls / "cert.pem"));
    const fs::path sources = dir / "source";
    make_sources(sources);
    // Holds both a job and a restore target, so one probe process does the backup and the restore
    // under the same trust settings.
    const ordered_json request{{"appdata", utf8_text(dir / "probe-appdata")},
                               {"keyring_service", keyring_service},
                               {"origin", server->origin},
                               {"email", EMAIL},
                               {"password", ACCOUNT_PASSWORD},
                               {"job",
                                {{"name", "Over TLS"},
                                 {"kind", "files"},
                                 {"destination", "cloud"},
                                 {"sources", {utf8_text(sources)}},
                                 {"encryption_mode", "client"},
                                 {"salt", new_salt()},
                                 {"snapshot_mode", "off"}}},
                               {"encryption_password", SET_PASSWORD},
                               {"restore_to", utf8_text(dir / "restored")}};
    std::vector<std::string> arguments{"-m"};
    // Mounting needs root. For other users, -r maps the caller to root inside a new user
    // namespace, which is enough for a bind mount there.
    if (::geteuid() != 0) arguments = {"-r", "-m"};
    // The word after the script becomes $0, so the bundle is $1, the system's path $2 and the
    // probe $3. Passing paths as arguments spares them shell quoting, and exec lets the probe take
    // over the shell's input and exit code.
    arguments.insert(arguments.end(), {"sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", bundle.string(),
                                       system_bundle.string(), test_program("cloud_backup_probe").string()});
    platform::ChildProcess probe("/usr/bin/unshare", arguments);
    probe.write_input(request.dump());
    probe.close_input();
    const std::string output = probe.read_rest();
    const auto code = probe.wait_for(120s);
    // With neither kind of line the probe did not get to run, as on systems that forbid these
    // namespaces. If it ran and reported an error, the checks below still fail.
    if (output.find("status: ") == std::string::npos && output.find("error: ") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here (exit " << code.value_or(-1) << ")";
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("result: {"), std::string::npos) << output;
    EXPECT_NE(output.find("\"status\":\"complete\""), std::string::npos) << output;
    // The line break is part of the match, so a count such as 40 would not pass for 4.
    EXPECT_NE(output.find("restored: 4\n"), std::string::npos) << output;
    expect_same_tree(sources, dir / "restored");
}

}  // namespace
}  // namespace halvane
