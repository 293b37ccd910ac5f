// Slows password guessing without handing an attacker the owner's sign-in. Three budgets each allow a few
// failures, then make the next attempt wait a delay that doubles with each further failure (from 1 second up
// to 15 minutes; failures are forgotten a day after the last one):
//   - one account from one client address: 5 failures;
//   - one client address, all accounts: 20 failures;
//   - one account from all addresses: 10 failures, but this one never holds back an address from which the
//     account has signed in before, so failures from elsewhere cannot lock the owner out.
// The budgets are exact under concurrency: an attempt whose password is still being checked counts as a
// possible failure, and an attempt that only such attempts could push over a budget waits for their outcome
// (a fraction of a second) instead of passing or being refused. An IPv6 client counts by its /64. Counts are
// held in memory, per server process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace halvane::server {

constexpr std::int64_t PAIR_FREE_FAILURES = 5;
constexpr std::int64_t ADDRESS_FREE_FAILURES = 20;
constexpr std::int64_t ACCOUNT_FREE_FAILURES = 10;
constexpr std::int64_t LONGEST_WAIT_SECONDS = 900;

// The address a client is counted by: an IPv4 address as it is, an IPv6 address by its /64 ("2001:db8:1:2::/64"),
// an IPv4 address mapped into IPv6 as the IPv4 address.
std::string client_key(const std::string& remote_address);

class SignInThrottle {
public:
    // Starts an attempt for `account` (the normalised e-mail address) from `address`: returns 0 once it may go
    // on, or the seconds to wait. `known_address` says that the account has signed in from this address
    // before. Every attempt that got 0 must be ended with `finish`.
    std::int64_t begin(const std::string& account, const std::string& address, bool known_address, std::int64_t now);
    // Ends an attempt: a failure counts in every budget; a success forgets the failures of this account from
    // this address.
    void finish(const std::string& account, const std::string& address, bool succeeded, std::int64_t now);

    // Bounds the password hashes computed at once (each takes 32 MiB and a core for a while).
    void acquire_hash_slot();
    void release_hash_slot();

private:
    struct Entry {
        std::int64_t failures = 0;
        std::int64_t last_failure = 0;
        std::int64_t pending = 0;  // attempts begun and not finished
    };
    enum class Verdict { pass, wait_for_pending, refuse };
    Verdict _judge_locked(const std::string& key, std::int64_t free_failures, std::int64_t now, std::int64_t& wait);
    Entry& _entry_locked(const std::string& key, std::int64_t now);

    std::mutex _mutex;
    std::condition_variable _slot_free;
    std::condition_variable _finished;
    std::map<std::string, Entry> _entries;
    int _hashing = 0;
};

}  // namespace halvane::server
