// Sign-in under attack: guesses made at once are all counted, failures from other addresses never lock the
// owner out of the addresses it signs in from, and a disabled account neither signs in nor uses its tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/accounts.h"
#include "server_fixture.h"
#include "util/errors.h"

namespace halvane::testing {
namespace {

const std::string LOGIN = "/api/v1/auth/login";

Reply sign_in(int port, const std::string& from, const std::string& email, const std::string& password) {
    return Api(port, {}, from).post(LOGIN, {{"email", email}, {"password", password}, {"device_name", "PC"}});
}

// Runs a simulated minute: in each of its 60 seconds (the server's clock is set to it), every address sends
// `per_address` wrong passwords at once. Returns how many were checked (401) rather than refused (429).
int guesses_in_a_minute(RunningServer& server, const std::string& email, const std::vector<std::string>& addresses,
                        int per_address) {
    const auto real_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t start = real_now() + server.service->clock_offset_seconds;
    std::atomic<int> checked{0}, other{0};
    for (int second = 0; second < 60; ++second) {
        server.service->clock_offset_seconds = start + second - real_now();
        std::vector<std::thread> guessers;
        for (const auto& from : addresses)
            for (int i = 0; i < per_address; ++i)
                guessers.emplace_back([&, from, i] {
                    const int status = sign_in(server.port, from, email, "guess " + std::to_string(i)).status;
                    if (status == 401) {
                        ++checked;
                    } else if (status != 429) {
                        ++other;
                    }
                });
        for (auto& thread : guessers) thread.join();
    }
    EXPECT_EQ(other.load(), 0);
    return checked.load();
}

TEST(ServerSignIn, ClientsAreCountedByAddressAndIpv6ByItsNetwork) {
    struct Case {
        const char* remote;
        const char* counted;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.5", "127.0.0.5"},
                                           {"::ffff:192.0.2.7", "192.0.2.7"},
                                           {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                           {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
                                           {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                                           {"::1", "::/64"}})
        EXPECT_EQ(server::client_key(c.remote), c.counted) << c.remote;
}

TEST(ServerSignIn, GuessesMadeAtOnceAreAllCounted) {
    RunningServer server;
    server.account("alice@example.com");
    server.account("bob@example.com");
    // One client: the account's budget from one address, 5 failures and then 1, 2, 4, 8 and 16 seconds apart.
    const int one_address = guesses_in_a_minute(server, "alice@example.com", {"127.0.0.2"}, 10);
    // Twenty addresses: the account's budget from all addresses, 10 failures and then the same waits.
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back("127.0.1." + std::to_string(i + 1));
    const int twenty_addresses = guesses_in_a_minute(server, "bob@example.com", twenty, 3);
    std::printf("password guesses checked in one minute: %d from one address (10 at a time), %d from 20 addresses\n",
                one_address, twenty_addresses);
    // One second either way for the real clock moving between the simulated seconds.
    EXPECT_LE(one_address, 11);
    EXPECT_GE(one_address, 9);
    EXPECT_LE(twenty_addresses, 16);
    EXPECT_GE(twenty_addresses, 14);
}

TEST(ServerSignIn, FailuresFromOtherAddressesNeverLockTheOwnerOut) {
    RunningServer server;
    server.account("alice@example.com");  // signs in from 127.0.0.1, the owner's address from now on
    const std::vector<std::string> attackers{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    std::int64_t retry_after = 0;
    for (int round = 0; round < 3; ++round)
        for (const auto& from : attackers) {
            const Reply guess = sign_in(server.port, from, "alice@example.com", "guess");
            if (guess.status == 429)
                retry_after = std::max<std::int64_t>(retry_after, std::stoi(guess.header("Retry-After")));
        }
    ASSERT_GT(retry_after, 0) << "the attack was never slowed";
    EXPECT_EQ(sign_in(server.port, "127.0.0.1", "alice@example.com", "correct horse").status, 200);
    // A typing error of the owner costs only the owner's own budget.
    EXPECT_EQ(sign_in(server.port, "127.0.0.1", "alice@example.com", "correct hose").status, 401);
    EXPECT_EQ(sign_in(server.port, "127.0.0.1", "alice@example.com", "correct horse").status, 200);

    // The attacker guesses again each time the wait is over (a refused request costs it nothing); the owner is
    // never held back.
    for (int round = 0; round < 4; ++round) {
        const Reply refused = sign_in(server.port, attackers[round], "alice@example.com", "guess again");
        ASSERT_EQ(refused.status, 429) << "round " << round;
        server.service->clock_offset_seconds += std::stoi(refused.header("Retry-After"));
        EXPECT_EQ(sign_in(server.port, attackers[round], "alice@example.com", "guess again").status, 401)
            << "round " << round;
        EXPECT_EQ(sign_in(server.port, "127.0.0.1", "alice@example.com", "correct horse").status, 200)
            << "round " << round;
    }
    // An address the account never signed in from waits like the attacker's do.
    const Reply stranger = sign_in(server.port, "127.0.0.9", "alice@example.com", "correct horse");
    EXPECT_EQ(stranger.status, 429);
    server.service->clock_offset_seconds += std::stoi(stranger.header("Retry-After"));
    EXPECT_EQ(sign_in(server.port, "127.0.0.9", "alice@example.com", "correct horse").status, 200);
    // Another account is not slowed by the attack on this one.
    server.account("bob@example.com");
    EXPECT_EQ(sign_in(server.port, "127.0.0.10", "bob@example.com", "correct horse").status, 200);
}

TEST(ServerSignIn, DisabledAccountCannotSignInAndItsTokensAreRefused) {
    RunningServer server;
    Api alice = server.account("alice@example.com");
    Api bob = server.account("bob@example.com");
    Service& service = *server.service;
    EXPECT_TRUE(server::set_disabled(service, "Alice@Example.com", true));
    EXPECT_FALSE(server::set_disabled(service, "alice@example.com", true));
    EXPECT_EQ(alice.get("/api/v1/account").status, 401);
    const Reply refused = sign_in(server.port, "127.0.0.1", "alice@example.com", "correct horse");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json["detail"],
              "This account is disabled. Ask the administrator of this Halvane server to enable it.");
    // Without the password nothing tells that the account is disabled.
    EXPECT_EQ(sign_in(server.port, "127.0.0.1", "alice@example.com", "wrong").status, 401);
    EXPECT_TRUE(server::list_users(service)[0]["disabled"].get<bool>());
    EXPECT_EQ(bob.get("/api/v1/account").status, 200);

    EXPECT_TRUE(server::set_disabled(service, "alice@example.com", false));
    EXPECT_EQ(alice.get("/api/v1/account").status, 200);
    EXPECT_EQ(sign_in(server.port, "127.0.0.1", "alice@example.com", "correct horse").status, 200);
    EXPECT_THROW(server::set_disabled(service, "nobody@example.com", true), ValueError);
}

}  // namespace
}  // namespace halvane::testing
