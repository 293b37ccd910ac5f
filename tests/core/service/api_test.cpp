// The request routine against a scripted server: retries and their waits, the error sentences and reference
// line, the sign-in token rules, the operation control, and the account-level calls.
#include "core/service/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/service_fixture.h"
#include "util/ids.h"

namespace halvane {
namespace {

using namespace std::chrono_literals;
using testing::detail_body;
using testing::Reply;

// The ending of an error message for a request the server answered. Failures without an answer do
// not have it, as the test for the unreachable server shows.
std::string reference(const std::string& tail) { return "\n\nReference: HTTP " + tail; }

// Adds nothing to the shared fixture, which supplies `server`, `api`, `config` and `waits`; it
// only gives these tests their own suite name.
class ApiTest : public testing::ServiceTest {};

TEST_F(ApiTest, GetRetriesBusyAnswersThenReturnsTheSuccess) {
    // The replies are handed out in order, one per request, so the third attempt is the one that
    // succeeds.
    server.script("GET", "/api/v1/account",
                  {Reply{503, detail_body("busy")}, Reply{503, detail_body("busy")},
                   Reply{200, R"({"id":"acc-1","email":"a@example.com"})"}});
    const ordered_json account = api->account();
    EXPECT_EQ(account["id"], "acc-1");
    EXPECT_EQ(server.count("GET", "/api/v1/account"), 3u);
    // Two waits lie between three attempts. Without a Retry-After header the wait equals the
    // number of the attempt that failed, so 1 and then 2 seconds.
    EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 2}));
}

TEST_F(ApiTest, PostMeetingABusyAnswerFailsAtOnce) {
    // The second reply would make a repeated request succeed, so an unwanted retry would show up
    // as a missing error. A create sent twice could leave two sets on the server.
    server.script("POST", "/api/v1/backup-sets", {Reply{503, detail_body("busy")}, Reply{200}});
    const ApiError error = api_error([&] { api->create_backup_set({{"name", "Docs"}}); });
    EXPECT_EQ(std::string(error.what()),
              std::string(SERVER_UNAVAILABLE_MESSAGE) + reference("503 · POST /api/v1/backup-sets"));
    EXPECT_EQ(error.status_code, 503);
    // A busy answer is marked as a connection error although the server did reply; the status code
    // is set as well.
    EXPECT_TRUE(error.connection_error);
    EXPECT_EQ(server.count("POST", "/api/v1/backup-sets"), 1u);
    EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(ApiTest, RetryAfterDecidesTheWait) {
    struct Case {
        std::string header;
        double expected;
    };
    // Seconds from the header are kept between 1 and 10: "120" becomes 10, "0" and "-4" become 1,
    // and the fraction in "2.5" survives. The date form is not a number, so the wait is that of
    // the first attempt, 1.
    const std::vector<Case> cases{{"120", 10}, {"0", 1}, {"3", 3}, {"2.5", 2.5}, {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
                                  {"-4", 1}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.header);
        server.script("GET", "/api/v1/account",
                      {Reply{429, "{}", "application/json", {{"Retry-After", item.header}}}, Reply{200}});
        // The recorded waits add up over the whole test, so they are emptied for each case.
        waits.clear();
        api->account();
        EXPECT_EQ(recorded_waits(), std::vector<double>{item.expected});
    }
    // The attempt's number stands in for a header that is absent or not a number, still within 1..10.
    EXPECT_EQ(retry_delay(std::nullopt, 2), 2);
    EXPECT_EQ(retry_delay("Wed, 21 Oct 2015 07:28:00 GMT", 2), 2);
    // Spaces around the number do not matter.
    EXPECT_EQ(retry_delay(" 7 ", 1), 7);
}

TEST_F(ApiTest, EveryBusyStatusIsRetriedAndOthersAreNot) {
    // Two replies for each status: the busy one and the success that the retry must reach.
    for (int status : {423, 429, 502, 503, 504}) {
        server.script("GET", "/api/v1/account", {Reply{status}, Reply{200}});
        EXPECT_NO_THROW(api->account()) << status;
    }
    // The 200 must stay unused here, since reaching it would mean that the status was retried. The
    // next `script` call for the same path replaces what is left over.
    for (int status : {500, 404, 409}) {
        server.script("GET", "/api/v1/account", {Reply{status}, Reply{200}});
        EXPECT_THROW(api->account(), ApiError) << status;
    }
    // The last attempt's busy answer ends the loop with its own error.
    server.script("GET", "/api/v1/account", {Reply{504}});
    const ApiError error = api_error([&] { api->account(); });
    EXPECT_EQ(error.status_code, 504);
    // The count runs over the whole test: five busy statuses with two requests each, three refused
    // ones with one each, and three attempts for the last 504, whose single reply is repeated.
    EXPECT_EQ(server.count("GET", "/api/v1/account"), 5u * 2 + 3u + 3u);
}

TEST_F(ApiTest, ValidationListsAreWrittenOutField_by_field) {
    // The first part of a location is dropped and the rest joined with dots, so body, retention,
    // 0, days reads "retention.0.days". The entry that is plain text is passed over. The one with
    // only "query" keeps an empty path and gets the default wording, which gives ": Invalid
    // value".
    const ordered_json body = {
        {"detail", ordered_json::array({{{"loc", {"body", "name"}}, {"msg", "field required"}},
                                        "not an object",
                                        {{"loc", {"body", "retention", 0, "days"}}, {"msg", "must be positive"}},
                                        {{"loc", {"query"}}},
                                        {{"loc", {"body", "a"}}, {"msg", "fourth"}},
                                        {{"loc", {"body", "b"}}, {"msg", "fifth is left out"}}})}};
    server.script("POST", "/api/v1/backup-sets", {Reply{422, body.dump()}});
    const ApiError error = api_error([&] { api->create_backup_set({{"name", ""}}); });
    EXPECT_EQ(std::string(error.what()),
              "name: field required; retention.0.days: must be positive; : Invalid value; a: fourth" +
                  reference("422 · POST /api/v1/backup-sets"));
    EXPECT_EQ(error.status_code, 422);
    // A refused input is not a connection problem, so callers can tell it from an unreachable
    // server.
    EXPECT_FALSE(error.connection_error);
}

TEST_F(ApiTest, DetailTextRules) {
    const std::string long_detail(2000, 'x');
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string detail;
    };
    // The status is looked at first: 401 and the 5xx range have fixed sentences that ignore the
    // body, and 413 depends only on whether the detail mentions a quota. For the others the
    // server's own detail is shown, cut to 700 characters, unless it is missing, not text, or an
    // HTML page, which all give the general sentence.
    const std::vector<Case> cases{
        {"plain detail", 404, detail_body("Backup set not found"), "Backup set not found"},
        {"html page from a proxy, 5xx", 502, "<html><body>Bad gateway</body></html>", SERVER_UNAVAILABLE_MESSAGE},
        {"html page, 404", 404, "<!DOCTYPE html><html>nope</html>", REQUEST_FAILED_MESSAGE},
        {"html inside a JSON detail", 400, detail_body("<!DocType html><p>x</p>"), REQUEST_FAILED_MESSAGE},
        {"detail not text", 400, R"({"detail":{"code":7}})", REQUEST_FAILED_MESSAGE},
        {"body a JSON list", 400, R"(["detail"])", REQUEST_FAILED_MESSAGE},
        {"no detail member", 400, R"({"error":"x"})", REQUEST_FAILED_MESSAGE},
        {"quota in any case", 413, detail_body("Storage QUOTA exceeded"), QUOTA_FULL_MESSAGE},
        {"too large without quota", 413, detail_body("Payload too large"), REQUEST_TOO_LARGE_MESSAGE},
        {"too large from a proxy page", 413, "<html>413 Request Entity Too Large</html>", REQUEST_TOO_LARGE_MESSAGE},
        {"401 whatever the detail", 401, detail_body("bad token"), SIGN_IN_EXPIRED_MESSAGE},
        {"500 hides the detail", 500, detail_body("Traceback: secret"), SERVER_UNAVAILABLE_MESSAGE},
        {"2000 characters", 400, detail_body(long_detail), long_detail.substr(0, 700)},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        server.script("DELETE", "/api/v1/backup-sets/s1", {Reply{item.status, item.body}});
        // No case here checks a wait, so waiting is replaced by doing nothing.
        api->sleep_override = [](double) {};
        const ApiError error = api_error([&] { api->delete_backup_set("s1"); });
        EXPECT_EQ(std::string(error.what()),
                  item.detail + reference(std::to_string(item.status) + " · DELETE /api/v1/backup-sets/s1"));
        EXPECT_EQ(error.status_code, item.status);
        // From 500 upwards an answer counts as a connection error; below that it is the request
        // that was refused.
        EXPECT_EQ(error.connection_error, item.status >= 500);
    }
    // Cutting counts characters: 701 "é" keep 700 of them, 1400 bytes.
    std::string accents;
    for (int i = 0; i < 701; ++i) accents += "\xc3\xa9";
    // A cut at 700 bytes would keep only 350 of these two-byte characters.
    EXPECT_EQ(error_detail(400, detail_body(accents)), accents.substr(0, 1400));
}

TEST_F(ApiTest, ReferenceLineNamesThePathWithoutOriginOrQuery) {
    // Nothing is scripted for this path, so the server answers 404 by itself. The call sends a
    // limit, an offset and a flag as its query, none of which may appear in the message.
    const ApiError error = api_error([&] { api->backup_history(5, 10, true); });
    const std::string message = error.what();
    EXPECT_EQ(message, "Not Found" + reference("404 · GET /api/v1/backups/sessions"));
}

TEST_F(ApiTest, UnreachableServerIsAConnectionErrorAfterBoundedRetries) {
    // Port 1 on the local machine normally has no listener, so connecting fails without any
    // answer.
    config->put("server_url", "http://127.0.0.1:1");
    const ApiError get_error = api_error([&] { api->account(); });
    EXPECT_EQ(std::string(get_error.what()), CONNECTION_FAILED_MESSAGE);
    // No answer means no status, and the message has no reference line either.
    EXPECT_EQ(get_error.status_code, std::nullopt);
    EXPECT_TRUE(get_error.connection_error);
    // The same limit as for busy answers: three attempts with two waits between them.
    EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 2}));

    waits.clear();
    const ApiError post_error = api_error([&] { api->create_backup_set({{"name", "x"}}); });
    EXPECT_EQ(std::string(post_error.what()), CONNECTION_FAILED_MESSAGE);
    EXPECT_TRUE(recorded_waits().empty()) << "a POST is sent once";
}

TEST_F(ApiTest, AnAnswerLostOnTheWayIsATransportFailure) {
    // The final `true` makes the server drop the answer after it has received the request. That is
    // why two requests are counted although the client got only one reply.
    server.script("GET", "/api/v1/account", {Reply{200, R"({"id":"x"})", "application/json", {}, true}, Reply{200}});
    EXPECT_NO_THROW(api->account());
    EXPECT_EQ(server.count("GET", "/api/v1/account"), 2u);
    EXPECT_EQ(recorded_waits(), std::vector<double>{1});
}

TEST_F(ApiTest, SuccessThatIsNotJsonIsADecodingError) {
    server.script("GET", "/api/v1/account", {Reply{200, "<html>portal</html>", "text/html"}});
    // The handler for ApiError stands before the broader one, so that an ApiError cannot pass as
    // the expected decoding error. The message must still name the request, as there is no
    // reference line to do it.
    try {
        api->account();
        FAIL() << "no error";
    } catch (const ApiError&) {
        FAIL() << "a decoding error is not an ApiError";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("GET /api/v1/account"), std::string::npos);
    }
}

TEST_F(ApiTest, RequestsCarryTheClientHeadersAndQuery) {
    server.script("GET", "/api/v1/backup-sets", {Reply{200, "[]"}});
    // The script names the path in its decoded form, with the space and the slash of the id
    // written plainly.
    server.script("PATCH", "/api/v1/backup-sets/a b/c", {Reply{200, "{}"}});
    api->backup_sets(true);
    api->backup_sets(false);
    // The `device_id` is handed in on purpose: the call has to leave it out of the body it sends.
    api->update_backup_set("a b/c", {{"device_id", "d"}, {"name", "Föö"}});
    const auto lists = server.seen("GET", "/api/v1/backup-sets");
    ASSERT_EQ(lists.size(), 2u);
    // The version in this header is the one that `ensure_device` sends as `agent_version`, so both
    // expectations change together.
    EXPECT_EQ(lists[0].header("User-Agent"), "Halvane-Windows/0.3.2");
    EXPECT_EQ(lists[0].param("include_deleted"), "true");
    EXPECT_EQ(lists[1].param("include_deleted"), "false");
    const auto patches = server.seen("PATCH", "/api/v1/backup-sets/a b/c");
    ASSERT_EQ(patches.size(), 1u) << "the id is one path segment, its '/' encoded";
    EXPECT_EQ(patches[0].header("Content-Type"), "application/json");
    EXPECT_EQ(patches[0].body, "{\"name\":\"F\xc3\xb6\xc3\xb6\"}") << "no device_id, UTF-8 as itself";
}

TEST_F(ApiTest, ConcurrentRequestsShareTheSession) {
    // One reply serves all the requests, because the last reply of a script repeats.
    server.script("GET", "/api/v1/account", {Reply{200, R"({"id":"acc"})"}});
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Eight threads with 15 requests each give the 120 expected below. The counter is atomic
    // because they all add to it. An exception leaving one of these threads would end the whole
    // program instead of failing the test.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i)
                if (api->account()["id"] == "acc") ++good;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 120);
}

// ---- The operation control ----

TEST_F(ApiTest, CancelledControlRaisesBeforeSending) {
    OperationControl control;
    // Binds first and cancels afterwards, so the bound client has to look at the control when it
    // sends, not when it is created.
    auto bound = api->with_control(control);
    control.cancel();
    EXPECT_THROW(bound->account(), BackupCancelled);
    EXPECT_EQ(server.count("GET", "/api/v1/account"), 0u);
}

TEST_F(ApiTest, PausedControlHoldsTheRequestUntilResumed) {
    server.script("GET", "/api/v1/account", {Reply{200, R"({"id":"acc"})"}});
    OperationControl control;
    auto bound = api->with_control(control);
    ASSERT_TRUE(control.pause());
    // Atomic, because the main thread reads it while the worker may be writing.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        bound->account();
        done = true;
    });
    // Leaves time for a request that wrongly ignores the pause to reach the server.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(server.count("GET", "/api/v1/account"), 0u);
    // Has to come before the join, as the worker would otherwise wait for ever. The checks above
    // are EXPECTs for a similar reason: leaving the test early would destroy a thread that is
    // still running, which ends the program.
    control.resume();
    worker.join();
    EXPECT_EQ(server.count("GET", "/api/v1/account"), 1u);
}

TEST_F(ApiTest, CancelEndsARetryWaitAtOnce) {
    server.script("GET", "/api/v1/account", {Reply{503, "{}", "application/json", {{"Retry-After", "10"}}}});
    OperationControl control;
    api->sleep_override = nullptr;  // the real, cancellable wait
    auto bound = api->with_control(control);
    std::thread canceller([&] {
        // Gives the request time to receive its 503 and start the wait of ten seconds.
        std::this_thread::sleep_for(200ms);
        control.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(bound->account(), BackupCancelled);
    canceller.join();
    // Far below the ten seconds asked for by the header, so the test passes only if the cancel
    // cuts the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(server.count("GET", "/api/v1/account"), 1u);
}

TEST_F(ApiTest, WithControlSharesSessionAndConfiguration) {
    OperationControl control;
    auto bound = api->with_control(control);
    // The addresses are compared, not the contents: both clients use one session and one
    // configuration, so a change made through either is seen by the other.
    EXPECT_EQ(bound->http, api->http);
    EXPECT_EQ(&bound->config, &api->config);
    EXPECT_EQ(bound->control, &control);
    // Binding returns a separate client and leaves the original without a control, so its requests
    // cannot be cancelled or paused by this one.
    EXPECT_EQ(api->control, nullptr);
    EXPECT_FALSE(bound->lease_running());
}

// ---- Sign-in token ----

TEST_F(ApiTest, UnauthorizedClearsOnlyTheTokenThatWasSent) {
    REQUIRE_SECRET_SERVICE();
    // Remembered so that the end of the test can restore the token that was stored before.
    const auto previous = config->token();
    // Random parts keep a token left over from another run from matching by chance.
    const std::string sent = "sent-" + uuid4();
    const std::string newer = "newer-" + uuid4();

    config->set_token(sent);
    server.script("GET", "/api/v1/account", {Reply{401, detail_body("Invalid token")}});
    const ApiError error = api_error([&] { api->account(); });
    EXPECT_EQ(std::string(error.what()), std::string(SIGN_IN_EXPIRED_MESSAGE) + reference("401 · GET /api/v1/account"));
    EXPECT_EQ(server.seen("GET", "/api/v1/account").back().header("Authorization"), "Bearer " + sent);
    EXPECT_EQ(config->token(), std::nullopt);

    // A sign-in that lands while the refused request is under way keeps its token.
    config->set_token(sent);
    // The handler runs while the request is under way, so the stored token changes after the old
    // one was sent and before the 401 comes back.
    server.handle("GET", "/api/v1/devices", [&](const testing::Seen&) {
        config->set_token(newer);
        return Reply{401, detail_body("Invalid token")};
    });
    EXPECT_THROW(api->ensure_device(), ApiError);
    // The stored token no longer equals the one that was refused, so it must not be cleared.
    EXPECT_EQ(config->token(), newer);

    // Without an earlier token the store is emptied, so that no test token stays behind.
    if (previous)
        config->set_token(*previous);
    else
        config->clear_token();
}

TEST_F(ApiTest, LoginStoresTheTokenAndReturnsTheUser) {
    REQUIRE_SECRET_SERVICE();
    const auto previous = config->token();
    const std::string token = "tok-" + uuid4();
    server.script("POST", "/api/v1/auth/login",
                  {Reply{200, ordered_json{{"access_token", token}, {"user", {{"email", "a@b.c"}}}}.dump()}});
    const ordered_json user = api->login("a@b.c", "pw");
    EXPECT_EQ(user["email"], "a@b.c");
    EXPECT_EQ(config->token(), token);
    const auto sent = server.seen("POST", "/api/v1/auth/login").at(0);
    // Compares the whole body as text, which fixes the order of the members as well as their
    // values.
    EXPECT_EQ(sent.body, R"({"email":"a@b.c","password":"pw","device_name":"OFFICE-PC"})");

    // A failed sign-in stores nothing and is tried once.
    config->clear_token();
    server.script("POST", "/api/v1/auth/login", {Reply{503}});
    EXPECT_THROW(api->login("a@b.c", "bad"), ApiError);
    EXPECT_EQ(config->token(), std::nullopt);
    // One request from the successful sign-in and one from the failed one: the busy answer did not
    // lead to a second try.
    EXPECT_EQ(server.count("POST", "/api/v1/auth/login"), 2u);

    if (previous)
        config->set_token(*previous);
    else
        config->clear_token();
}

// ---- Devices ----

TEST_F(ApiTest, EnsureDeviceFindsByStoredIdOrNameAndRegistersOtherwise) {
    // Renamed on the server but with the stored id.
    config->put("device_id", "dev-2");
    server.script("GET", "/api/v1/devices",
                  {Reply{200, R"([{"id":"dev-1","name":"Laptop"},{"id":"dev-2","name":"Renamed"}])"}});
    // The stored id decides, even though the name it belongs to is now a different one.
    EXPECT_EQ(api->ensure_device()["id"], "dev-2");

    // A new computer with the name of an existing device (letter case aside) adopts it.
    config->put("device_id", nullptr);
    server.script("GET", "/api/v1/devices",
                  {Reply{200, R"([{"id":"dev-1","name":"Laptop"},{"id":"dev-3","name":"office-pc"}])"}});
    EXPECT_EQ(api->ensure_device()["id"], "dev-3");
    // Reads the file from disk, so the adopted id must have been written out and not just kept in
    // memory.
    EXPECT_EQ(parse_json(testing::read_file(config->file()))->at("device_id"), "dev-3") << "saved";
    EXPECT_EQ(server.count("POST", "/api/v1/devices"), 0u);

    // No match: a new device is registered and stored.
    config->put("device_id", "gone");
    // The stored id is unknown to the server and no name matches, so neither way of finding the
    // device works.
    server.script("GET", "/api/v1/devices", {Reply{200, R"([{"id":"dev-1","name":"Laptop"}])"}});
    server.script("POST", "/api/v1/devices", {Reply{200, R"({"id":"dev-9","name":"OFFICE-PC"})"}});
    EXPECT_EQ(api->ensure_device()["id"], "dev-9");
    EXPECT_EQ(config->setting("device_id"), "dev-9");
    const auto body = parse_json(server.seen("POST", "/api/v1/devices").at(0).body).value();
    EXPECT_EQ(body["name"], "OFFICE-PC");
    // Searching backwards from position 0 can only match at the start, so this tests for the
    // prefix.
    EXPECT_EQ(body["platform"].get<std::string>().rfind("Windows ", 0), 0u);
    EXPECT_EQ(body["agent_version"], "0.3.2");
    // An ordered_json keeps its members in the order they were written, so the list checks the
    // order and also that nothing else is sent.
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "platform", "agent_version"}));
}

TEST_F(ApiTest, HeartbeatNeedsAStoredDevice) {
    // Without a stored id there is no path to send to, so the call returns without a request or an
    // error.
    api->heartbeat();
    EXPECT_TRUE(server.seen().empty());
    config->put("device_id", "dev-1");
    // The success has an empty body, which a heartbeat accepts rather than reporting a decoding
    // error.
    server.script("POST", "/api/v1/devices/dev-1/heartbeat", {Reply{200, ""}});
    api->heartbeat();
    EXPECT_EQ(server.count("POST", "/api/v1/devices/dev-1/heartbeat"), 1u);
    server.script("POST", "/api/v1/devices/dev-1/heartbeat", {Reply{404, detail_body("Device not found")}});
    // A device the server no longer knows is not hidden: the 404 reaches the caller.
    EXPECT_EQ(api_error([&] { api->heartbeat(); }).status_code, 404);
}

TEST_F(ApiTest, RunListAsksWithItsQuery) {
    server.script("GET", "/api/v1/backups/sessions", {Reply{200, R"([{"id":"r1","status":"complete"}])"}});
    // The arguments are the limit, the offset and the restorable flag; three different values make
    // a mix-up visible.
    const ordered_json runs = api->backup_history(20, 40, true);
    EXPECT_EQ(runs.at(0)["id"], "r1");
    const auto seen = server.seen("GET", "/api/v1/backups/sessions").at(0);
    EXPECT_EQ(seen.param("limit"), "20");
    EXPECT_EQ(seen.param("offset"), "40");
    EXPECT_EQ(seen.param("restorable"), "true");
}

}  // namespace
}  // namespace halvane
