// The sign-in budgets and the bound on concurrent password hashes.
#include "server/sign_in_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <thread>

namespace halvane::server {

namespace {

// Counted from the last failure, and only a greater age forgets: at exactly 86400 seconds the
// failures still count.
constexpr std::int64_t FORGET_AFTER_SECONDS = 86400;
constexpr size_t MAX_THROTTLE_ENTRIES = 100000;

// The prefixes keep the three kinds of budget apart in the one table they share.
std::string pair_key(const std::string& account, const std::string& address) {
    return "pair:" + account + "\n" + address;
}
std::string address_key(const std::string& address) { return "address:" + address; }
std::string account_key(const std::string& account) { return "account:" + account; }

}  // namespace

std::string client_key(const std::string& remote_address) {
    std::array<unsigned char, 16> bytes{};
    // Text that does not parse as IPv6, such as a plain IPv4 address, is its own key.
    if (::inet_pton(AF_INET6, remote_address.c_str(), bytes.data()) != 1) return remote_address;
    // An IPv4 client seen through an IPv6 socket arrives as "::ffff:" and its IPv4 address; it
    // gets the plain IPv4 text, so both forms share one budget.
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    char text[INET6_ADDRSTRLEN] = {};
    if (mapped) {
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
        return text;
    }
    // Clearing the last 8 bytes gives all addresses of one /64 the same key, so changing the lower
    // half of an address brings no fresh budget.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return std::string(text) + "/64";
}

SignInThrottle::Verdict SignInThrottle::_judge_locked(const std::string& key, std::int64_t free_failures,
                                                      std::int64_t now, std::int64_t& wait) {
    const auto found = _entries.find(key);
    if (found == _entries.end()) return Verdict::pass;
    const Entry& entry = found->second;
    const std::int64_t failures = now - entry.last_failure > FORGET_AFTER_SECONDS ? 0 : entry.failures;
    // Attempts in progress count as if they had failed, so parallel attempts cannot exceed the
    // free failures together. With 5 free, 3 failures and 1 pending pass, 3 and 2 do not.
    if (failures + entry.pending < free_failures) return Verdict::pass;
    if (entry.pending > 0) return Verdict::wait_for_pending;
    // Nothing is pending here, so `failures` is at least `free_failures` and the shift is not
    // negative. The delay doubles with each failure past the budget: 1 second at the limit, 8
    // seconds three failures later, up to `LONGEST_WAIT_SECONDS`. The cap of 20 keeps the shift in
    // range.
    const std::int64_t extra = std::min<std::int64_t>(failures - free_failures, 20);
    const std::int64_t delay = std::min<std::int64_t>(std::int64_t{1} << extra, LONGEST_WAIT_SECONDS);
    const std::int64_t left = entry.last_failure + delay - now;
    if (left <= 0) return Verdict::pass;
    wait = std::max(wait, left);
    return Verdict::refuse;
}

SignInThrottle::Entry& SignInThrottle::_entry_locked(const std::string& key, std::int64_t now) {
    if (_entries.size() >= MAX_THROTTLE_ENTRIES && !_entries.count(key)) {
        // Forget what is old; a flood of fresh keys cannot grow the table without bound either.
        std::erase_if(_entries, [now](const auto& item) {
            return item.second.pending == 0 && now - item.second.last_failure > FORGET_AFTER_SECONDS;
        });
        // If dropping old entries was not enough, others go in the table's own order, whatever
        // their failures. Entries with pending attempts stay, because `finish` must find the count
        // that `begin` raised.
        for (auto it = _entries.begin(); _entries.size() >= MAX_THROTTLE_ENTRIES && it != _entries.end();)
            it = it->second.pending == 0 ? _entries.erase(it) : std::next(it);
    }
    Entry& entry = _entries[key];
    if (entry.failures > 0 && now - entry.last_failure > FORGET_AFTER_SECONDS) entry.failures = 0;
    return entry;
}

// Returns 0 when the attempt may go ahead, otherwise the seconds to wait. Only a return of 0 has
// raised the pending counts, so only then must `finish` follow, once, with the same account and
// address.
std::int64_t SignInThrottle::begin(const std::string& account, const std::string& address, bool known_address,
                                   std::int64_t now) {
    const std::string keys[] = {pair_key(account, address), address_key(address), account_key(account)};
    const std::int64_t free_failures[] = {PAIR_FREE_FAILURES, ADDRESS_FREE_FAILURES, ACCOUNT_FREE_FAILURES};
    // The account's budget does not hold back an address it signed in from; it still counts there.
    const int judged = known_address ? 2 : 3;
    std::unique_lock lock(_mutex);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::int64_t wait = 0;
        bool pending = false;
        for (int i = 0; i < judged; ++i) {
            const Verdict verdict = _judge_locked(keys[i], free_failures[i], now, wait);
            pending = pending || verdict == Verdict::wait_for_pending;
        }
        // A refusal by any judged key wins over waiting for pending attempts, and `wait` holds the
        // longest delay among them.
        if (wait > 0) return wait;
        if (!pending) break;
        // Attempts whose passwords are being checked decide whether this one is within the budget.
        if (_finished.wait_until(lock, give_up) == std::cv_status::timeout) return 1;
    }
    for (const auto& key : keys) ++_entry_locked(key, now).pending;
    return 0;
}

void SignInThrottle::finish(const std::string& account, const std::string& address, bool succeeded, std::int64_t now) {
    {
        std::lock_guard guard(_mutex);
        const std::string keys[] = {pair_key(account, address), address_key(address), account_key(account)};
        for (const auto& key : keys) {
            Entry& entry = _entry_locked(key, now);
            --entry.pending;
            if (!succeeded) {
                ++entry.failures;
                entry.last_failure = now;
            } else if (key == keys[0]) {
                // Success clears only the pair's failures. Those of the address and the account
                // stay until they age out, so signing in to one account does not renew the budget
                // for trying others.
                entry.failures = 0;
            }
            if (entry.pending <= 0 && entry.failures == 0) _entries.erase(key);
        }
    }
    // Waiters may depend on different keys, so all of them wake and judge again.
    _finished.notify_all();
}

void SignInThrottle::acquire_hash_slot() {
    // Each hash takes 32 MiB; four at once keep sign-ins within the server's memory bound on any machine.
    static const int slots = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
    std::unique_lock lock(_mutex);
    // An unknown core count is reported as 0 and gives 2 slots; 6 cores give 3, and 8 or more give
    // 4. Each return needs one `release_hash_slot`, or the slot stays taken.
    _slot_free.wait(lock, [this] { return _hashing < slots; });
    ++_hashing;
}

void SignInThrottle::release_hash_slot() {
    {
        std::lock_guard guard(_mutex);
        --_hashing;
    }
    _slot_free.notify_one();
}

}  // namespace halvane::server
