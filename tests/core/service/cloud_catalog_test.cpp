// Catalogue browsing against a scripted server that answers what a wrong or old service could: listings of
// other folders, entries two levels down, Windows collisions, files of other runs, bad download hashes.
#include "core/service/cloud_catalog.h"

#include <gtest/gtest.h>

#include "core/capture/crypto.h"
#include "support/service_fixture.h"
#include "util/hashing.h"

namespace halvane {
namespace {

using testing::detail_body;
using testing::Reply;
using testing::Seen;

// Drives the client's catalogue, download and deletion calls over HTTP and checks both what it
// returns or throws and what it sent. A test first scripts replies for an exact path or installs a
// handler that computes pages, then calls api, and last reads the server's record of requests. The
// builders below produce well-formed answers, so a refusal test has to spoil just one thing.
// Scripting a path again replaces its replies, which lets one test run many cases on the same
// address.
const std::string BROWSE = "/api/v1/backups/sessions/run-1/browse";

// The search for the last slash starts one character before the end, so a folder's own trailing
// slash is passed over: "Docs/a/" gives the name "a/", "Docs/b.txt" gives "b.txt", and "Docs/"
// finds no slash and keeps the whole path.
ordered_json entry(const std::string& path, const std::string& kind) {
    const std::string name = path.substr(path.find_last_of('/', path.size() - 2) + 1);
    ordered_json item{{"relative_path", path}, {"name", name}, {"kind", kind}, {"size_bytes", 1}, {"encrypted", false}};
    if (kind == "file") item["id"] = "id-" + path;
    return item;
}

// The defaults echo exactly what browse_with asks for by default: run-1, "Docs/", offset 0. Change
// one argument and the answer belongs to a different request.
ordered_json listing(const std::vector<ordered_json>& entries, const std::string& prefix = "Docs/",
                     long long offset = 0, const std::string& session = "run-1") {
    return {{"session_id", session}, {"prefix", prefix},  {"offset", offset}, {"entries", ordered_json(entries)},
            {"has_more", false},     {"encrypted", false}};
}

// Ids derive from the path alone, so the same path built twice yields the same id. The selection
// test relies on this for its duplicates.
ordered_json file_record(const std::string& path, const std::string& session = "run-1") {
    return {{"id", "id-" + path},
            {"session_id", session},
            {"relative_path", path},
            {"size_bytes", 1},
            {"encrypted", false}};
}

class CatalogTest : public testing::ServiceTest {
protected:
    // Each call scripts its answer afresh, so calls in a row within one test don't see each
    // other's replies.
    ordered_json browse_with(const ordered_json& answer, const std::string& prefix = "Docs/", long long offset = 0) {
        server.script("GET", BROWSE, {Reply{200, answer.dump()}});
        return api->browse_directory("run-1", prefix, offset);
    }

    // Returns the text "accepted" when nothing was thrown, so a missing refusal shows up as a
    // readable mismatch against the expected message. Only ApiError is caught; another exception
    // type leaves the helper, and such cases need EXPECT_THROW instead.
    std::string browse_error(const ordered_json& answer) {
        try {
            browse_with(answer);
        } catch (const ApiError& error) {
            return error.what();
        }
        return "accepted";
    }

    // A run of `count` files under "Big/", served in pages as asked.
    void serve_run(std::size_t count, const std::string& folder = "Big/") {
        // The captures are copies because the handler outlives this call and runs while the server
        // answers. A request without offset or limit makes stoul throw, so the client has to send
        // both.
        server.handle("GET", "/api/v1/files", [count, folder](const Seen& seen) {
            const std::size_t offset = std::stoul(seen.param("offset"));
            const std::size_t limit = std::stoul(seen.param("limit"));
            // Starts as an array so that a page past the end is sent as [] and not null. With 500
            // files, offset 500 and limit 500 the loop runs zero times.
            ordered_json page = ordered_json::array();
            for (std::size_t i = offset; i < std::min(count, offset + limit); ++i)
                page.push_back(file_record(folder + std::to_string(i)));
            return Reply{200, page.dump()};
        });
    }
};

TEST_F(CatalogTest, ListingEntriesMustBeDirectChildrenOfTheRightKind) {
    const ordered_json good = listing({entry("Docs/a/", "folder"), entry("Docs/b.txt", "file")});
    // The answer must come back unchanged, including fields the checks have no interest in.
    EXPECT_EQ(browse_with(good), good);
    const Seen seen = server.seen("GET", BROWSE).at(0);
    EXPECT_EQ(seen.param("prefix"), "Docs/");
    EXPECT_EQ(seen.param("offset"), "0");
    EXPECT_EQ(seen.param("limit"), "100");

    struct Case {
        const char* name;
        ordered_json entry;
    };
    // Entries written out by hand omit or mistype fields that entry() would always fill in.
    const std::vector<Case> invalid{
        {"two levels down", entry("Docs/a/b.txt", "file")},
        {"file with a trailing slash", entry("Docs/b.txt/", "file")},
        {"folder without one", entry("Docs/a", "folder")},
        {"outside the folder", entry("Other/b.txt", "file")},
        {"the folder itself", {{"relative_path", "Docs/"}, {"kind", "folder"}}},
        {"unknown kind", entry("Docs/link", "symlink")},
        {"no path", {{"kind", "file"}}},
        {"path not text", {{"relative_path", 7}, {"kind", "file"}}},
    };
    // The bad entry follows a good one, so checking the first entry alone would not be enough to
    // pass.
    for (const Case& item : invalid)
        EXPECT_EQ(browse_error(listing({entry("Docs/ok.txt", "file"), item.entry})), INVALID_ENTRY_MESSAGE)
            << item.name;
    ordered_json not_a_list = listing({});
    not_a_list["entries"] = ordered_json::object();
    EXPECT_EQ(browse_error(not_a_list), INVALID_ENTRY_MESSAGE) << "entries not a list";

    // An unsafe name ends the listing with the safe-path rule's own error.
    server.script("GET", BROWSE, {Reply{200, listing({entry("Docs/../x.txt", "file")}).dump()}});
    EXPECT_THROW(api->browse_directory("run-1", "Docs/"), ValueError);
    // CON is a reserved device name on Windows, so a file of that name can't be restored there as
    // an ordinary file.
    server.script("GET", BROWSE, {Reply{200, listing({entry("Docs/CON", "file")}).dump()}});
    EXPECT_THROW(api->browse_directory("run-1", "Docs/"), ValueError);
}

TEST_F(CatalogTest, ListingTopOfTheRun) {
    const ordered_json top = listing({entry("Docs/", "folder"), entry("a.txt", "file")}, "");
    EXPECT_EQ(browse_with(top, ""), top);
    // With an empty prefix every path lies inside the folder, so only the depth check can refuse
    // "Docs/a.txt". The call is written out because browse_error asks for "Docs/".
    server.script("GET", BROWSE, {Reply{200, listing({entry("Docs/a.txt", "file")}, "").dump()}});
    try {
        api->browse_directory("run-1", "");
        FAIL() << "an entry two levels down was accepted";
    } catch (const ApiError& error) {
        EXPECT_EQ(std::string(error.what()), INVALID_ENTRY_MESSAGE);
    }
}

TEST_F(CatalogTest, CollidingNamesAreRefused) {
    EXPECT_EQ(browse_error(listing({entry("Docs/Readme.txt", "file"), entry("Docs/README.TXT", "file")})),
              COLLIDING_FOLDER_MESSAGE);
    // Full folding turns ß into ss, so both names become "strasse". Lowercasing character by
    // character would leave them different and miss the collision.
    EXPECT_EQ(browse_error(listing({entry("Docs/Straße", "file"), entry("Docs/STRASSE", "file")})),
              COLLIDING_FOLDER_MESSAGE)
        << "full case folding";
    // The folder's trailing slash must not take part in the comparison: "a/" and "A" still claim
    // the same name on disk.
    EXPECT_EQ(browse_error(listing({entry("Docs/a/", "folder"), entry("Docs/A", "file")})), COLLIDING_FOLDER_MESSAGE)
        << "a folder and a file of one name";
}

TEST_F(CatalogTest, ListingOfAnotherFolderIsRefused) {
    // The lists are empty here, so no entry check can be the cause of the refusal; only the echoed
    // offset, prefix or session differs.
    EXPECT_EQ(browse_error(listing({}, "Docs/", 100)), DIFFERENT_FOLDER_MESSAGE);
    EXPECT_EQ(browse_error(listing({}, "Doc/")), DIFFERENT_FOLDER_MESSAGE);
    EXPECT_EQ(browse_error(listing({}, "Docs/", 0, "run-2")), DIFFERENT_FOLDER_MESSAGE);
    // A missing offset must not be read as 0, although 0 is what was asked for.
    ordered_json no_echo = listing({});
    no_echo.erase("offset");
    EXPECT_EQ(browse_error(no_echo), DIFFERENT_FOLDER_MESSAGE);
}

TEST_F(CatalogTest, BrowseErrors) {
    // A 404 on browsing is reported with the update message, while the 500 below has to keep its
    // status code for the caller.
    server.script("GET", BROWSE, {Reply{404, detail_body("Not Found")}});
    try {
        api->browse_directory("run-1", "Docs/");
        FAIL() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(std::string(error.what()), BROWSE_UPDATE_MESSAGE);
    }
    server.script("GET", BROWSE, {Reply{500}});
    try {
        api->browse_directory("run-1", "Docs/");
        FAIL() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.status_code, 500);
    }
}

TEST_F(CatalogTest, FilesSendsItsQuery) {
    // The single scripted reply answers both calls, since the last reply of a script repeats.
    server.script("GET", "/api/v1/files", {Reply{200, "[]"}});
    api->files(0, "");
    api->files(100, "tax 2024", 100, "run-1", "Docs/");
    const auto requests = server.seen("GET", "/api/v1/files");
    ASSERT_EQ(requests.size(), 2u);
    // Whole maps are compared, so an extra parameter fails too. An empty search text is still sent
    // as q, whereas an empty prefix and session are left out.
    EXPECT_EQ(requests[0].params,
              (std::multimap<std::string, std::string>{{"limit", "100"}, {"offset", "0"}, {"q", ""}}));
    EXPECT_EQ(
        requests[1].params,
        (std::multimap<std::string, std::string>{
            {"limit", "100"}, {"offset", "100"}, {"q", "tax 2024"}, {"prefix", "Docs/"}, {"session_id", "run-1"}}));
}

TEST_F(CatalogTest, FolderResolvesInPagesOfFiveHundred) {
    // Exactly one full page: the client can't tell from 500 records that the run has ended, so it
    // needs the empty second page to stop.
    serve_run(500);
    std::vector<std::size_t> counts;
    const ordered_json files = api->session_files("run-1", "Big/", [&](std::size_t n) { counts.push_back(n); });
    EXPECT_EQ(files.size(), 500u);
    const auto requests = server.seen("GET", "/api/v1/files");
    ASSERT_EQ(requests.size(), 2u) << "a full page asks once more";
    EXPECT_EQ(requests[1].param("offset"), "500");
    EXPECT_EQ(requests[1].param("limit"), "500");
    EXPECT_EQ(requests[1].param("prefix"), "Big/");
    EXPECT_EQ(requests[1].param("session_id"), "run-1");
    // The callback gets the running total after each page, and the empty page reports 500 again.
    EXPECT_EQ(counts, (std::vector<std::size_t>{500, 500}));
}

TEST_F(CatalogTest, FolderResolutionDistrustsTheService) {
    struct Case {
        const char* name;
        ordered_json page;
        std::string message;
    };
    // In two cases a valid record comes first, so every record has to be checked. "Bigger/b"
    // begins with the letters of "Big" but not with "Big/", which shows that the slash counts in
    // the comparison.
    const std::vector<Case> cases{
        {"another run", {file_record("Big/a"), file_record("Big/b", "run-2")}, RUN_MISMATCH_MESSAGE},
        {"no run at all", {{{"id", "x"}, {"relative_path", "Big/x"}}}, RUN_MISMATCH_MESSAGE},
        {"outside the folder", {file_record("Big/a"), file_record("Bigger/b")}, OUTSIDE_FOLDER_MESSAGE},
    };
    for (const Case& item : cases) {
        server.script("GET", "/api/v1/files", {Reply{200, item.page.dump()}});
        try {
            api->session_files("run-1", "Big/");
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test at the first.
            ADD_FAILURE() << item.name;
        } catch (const ApiError& error) {
            EXPECT_EQ(std::string(error.what()), item.message) << item.name;
        }
    }
}

TEST_F(CatalogTest, OversizedRestorePointIsRefused) {
    // The run must be longer than the point where the client stops. At 500 a page, 200 pages hold
    // exactly 100,000 files, which is still allowed; page 201 brings 100,500 and ends it, though
    // 500 more files remain.
    serve_run(MAX_RESOLVED_FILES + 1000);
    try {
        api->session_files("run-1", "Big/");
        FAIL() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(std::string(error.what()), CATALOGUE_SIZE_MESSAGE);
    }
    EXPECT_EQ(server.count("GET", "/api/v1/files"), 201u) << "stops after the page that passes 100,000";
}

TEST_F(CatalogTest, SelectionResolvesOuterFoldersAndLooseFiles) {
    server.handle("GET", "/api/v1/files", [](const Seen& seen) {
        ordered_json page = ordered_json::array();
        // Later pages are empty for any prefix, so a client that asked again would end normally
        // and be caught by the request list below.
        if (seen.param("offset") != "0") return Reply{200, page.dump()};
        if (seen.param("prefix") == "Photos/")
            page = {file_record("Photos/a.jpg"), file_record("Photos/2024/b.jpg"), file_record("Photos/Zeta.jpg")};
        if (seen.param("prefix") == "Docs/") page = {file_record("Docs/\xc3\x84rger.txt"), file_record("Docs/z.txt")};
        return Reply{200, page.dump()};
    });
    // The overlaps are deliberate: Photos/2024/ lies inside Photos/, a.jpg is also found through
    // its folder, and copy.mp3 carries the id of Docs/z.txt under another path. Two files from
    // Docs/, three from Photos/ and b.mp3 remain, six in all.
    const ordered_json selections = {
        {{"relative_path", "Photos/2024/"}, {"kind", "folder"}},
        {{"relative_path", "Photos/"}, {"kind", "folder"}},
        {{"relative_path", "Docs/"}, {"kind", "folder"}},
        {{"relative_path", "Photos/a.jpg"}, {"kind", "file"}, {"id", "id-Photos/a.jpg"}},
        {{"relative_path", "Music/b.mp3"}, {"kind", "file"}, {"id", "m1"}, {"size_bytes", 4}},
        {{"relative_path", "Music/copy.mp3"}, {"kind", "file"}, {"id", "id-Docs/z.txt"}},
    };
    std::vector<std::size_t> counts;
    const ordered_json files = api->selected_files("run-1", selections, [&](std::size_t n) { counts.push_back(n); });
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file["relative_path"]);
    // Code points put digits before capitals and capitals before small letters, hence 2024, Zeta,
    // a.jpg. Ä is U+00C4, above z, so it sorts last within Docs/.
    EXPECT_EQ(paths, (std::vector<std::string>{"Docs/z.txt", "Docs/\xc3\x84rger.txt", "Music/b.mp3",
                                               "Photos/2024/b.jpg", "Photos/Zeta.jpg", "Photos/a.jpg"}))
        << "code-point order; a file id that came twice counts once";
    // The selection for b.mp3 names no session; the resolved record gets the requested run's id
    // and keeps the size it came with.
    EXPECT_EQ(files[2]["session_id"], "run-1");
    EXPECT_EQ(files[2]["size_bytes"], 4);

    std::vector<std::string> prefixes;
    for (const auto& seen : server.seen("GET", "/api/v1/files")) prefixes.push_back(seen.param("prefix"));
    EXPECT_EQ(prefixes, (std::vector<std::string>{"Docs/", "Photos/"})) << "shortest first; Photos/2024/ is covered";
    // Totals run on across folders: 2 after Docs/, then 2 + 3 = 5 after Photos/. The loose file
    // triggers no callback. Each folder took one request, because a short page ends it.
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 5}));
}

TEST_F(CatalogTest, TopOfTheRunCoversEverySelection) {
    // An empty folder name gives the paths "0", "1" and "2". x.txt is not among them, so a total
    // of 3 shows that the loose file was dropped as covered, not merged by id.
    serve_run(3, "");
    const ordered_json selections = {{{"relative_path", "Photos/"}, {"kind", "folder"}},
                                     {{"relative_path", ""}, {"kind", "folder"}},
                                     {{"relative_path", "x.txt"}, {"kind", "file"}, {"id", "x"}}};
    EXPECT_EQ(api->selected_files("run-1", selections).size(), 3u);
    const auto requests = server.seen("GET", "/api/v1/files");
    ASSERT_EQ(requests.size(), 1u);
    // Looks in params directly because param() returns an empty string both for a missing prefix
    // and for an empty one.
    EXPECT_EQ(requests[0].params.count("prefix"), 0u);
}

TEST_F(CatalogTest, InvalidSelectedFoldersAreRefused) {
    // In turn: no trailing slash, a step up to the parent, a backslash, and a drive letter.
    for (const char* prefix : {"Photos", "../x/", "a\\b/", "C:/"}) {
        const ordered_json selections = {{{"relative_path", prefix}, {"kind", "folder"}}};
        try {
            api->selected_files("run-1", selections);
            ADD_FAILURE() << prefix;
        } catch (const ApiError& error) {
            EXPECT_EQ(std::string(error.what()), INVALID_SELECTED_FOLDER) << prefix;
        }
    }
    // The refusal has to come before any request goes out.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(CatalogTest, ChunkDownloadIsChecked) {
    const std::string path = "/api/v1/files/f1/chunks/" + std::string(64, 'c');
    // The explicit length keeps the zero byte and what follows it; without it the string would end
    // at "chunk". 5 + 1 + 5 makes 11.
    const std::string body = std::string("chunk\0bytes", 11);
    auto download = [&](const std::vector<std::pair<std::string, std::string>>& headers) {
        server.script("GET", path, {Reply{200, body, "application/octet-stream", headers}});
        return api->restore_chunk("f1", std::string(64, 'c'));
    };
    EXPECT_EQ(download({{"X-Cipher-SHA256", sha256_hex(body)}}), body);

    std::string upper = sha256_hex(body);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The three refusals are the right digest in capitals, the digest of other data, and no header
    // at all. The comparison is therefore exact on lowercase hex, and a missing digest does not
    // count as a match.
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"X-Cipher-SHA256", upper}}, {{"X-Cipher-SHA256", sha256_hex("other")}}, {}}) {
        try {
            download(headers);
            ADD_FAILURE() << "accepted";
        } catch (const ApiError& error) {
            EXPECT_EQ(std::string(error.what()), DOWNLOAD_FAILED_MESSAGE);
        }
    }
}

TEST_F(CatalogTest, ChunkOfAnotherContentIdPassesTheDownloadButNotDecryption) {
    std::array<unsigned char, CHUNK_KEY_BYTES> bytes{};
    bytes.fill(3);
    const ChunkKey key(bytes);
    ChunkCipher cipher(key);
    const std::string plain_a = "first chunk", plain_b = "second chunk";
    // The ids are derived from each plain text's hash together with the key, so A and B get
    // different ids under one key.
    const std::string id_a = content_id(sha256(plain_a.data(), plain_a.size()), &key);
    const std::string id_b = content_id(sha256(plain_b.data(), plain_b.size()), &key);
    // The encrypted form is 32 bytes longer than the text: "second chunk" has 12 bytes, so the
    // body has 44, and the output buffer below goes back to 12.
    std::string body_b(plain_b.size() + 32, '\0');
    cipher.encrypt(plain_b.data(), plain_b.size(), id_b, reinterpret_cast<unsigned char*>(body_b.data()));

    // The service answers chunk A's request with chunk B, correctly hashed.
    server.script("GET", "/api/v1/files/f1/chunks/" + id_a,
                  {Reply{200, body_b, "application/octet-stream", {{"X-Cipher-SHA256", sha256_hex(body_b)}}}});
    const std::string received = api->restore_chunk("f1", id_a);
    EXPECT_EQ(received, body_b) << "returned as received";
    std::string out(received.size() - 32, '\0');
    // The header digest covers only the bytes sent, so it can't tell which chunk they are.
    // Decryption is given the id that was asked for, and that mismatch is what exposes the swap.
    EXPECT_THROW(cipher.decrypt(received.data(), received.size(), id_a, reinterpret_cast<unsigned char*>(out.data())),
                 ChunkAuthenticationError);
}

TEST_F(CatalogTest, ManifestAndDeletions) {
    server.script("GET", "/api/v1/files/f1/manifest", {Reply{200, R"({"chunks":[],"encrypted":false})"}});
    EXPECT_EQ(api->file_manifest("f1")["encrypted"], false);

    // The client has to repeat the DELETE by itself after the 503 to reach the second reply; the
    // test calls it once.
    server.script("DELETE", "/api/v1/backups/sessions/run-1", {Reply{503}, Reply{200, R"({"cleanup_pending":true})"}});
    EXPECT_EQ(api->delete_cloud_backup("run-1")["cleanup_pending"], true) << "retry-safe";
    server.script("DELETE", "/api/v1/backup-sets/set-1/cloud-data", {Reply{200, R"({"cleanup_pending":false})"}});
    EXPECT_EQ(api->delete_cloud_set("set-1")["cleanup_pending"], false);
    server.script("DELETE", "/api/v1/backup-sets/set-2/cloud-data", {Reply{404}});
    try {
        api->delete_cloud_set("set-2");
        FAIL() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.status_code, 404) << "the caller turns it into an update hint";
    }
}

}  // namespace
}  // namespace halvane
