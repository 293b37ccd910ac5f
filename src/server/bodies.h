// The integrity of stored chunk bodies. A body is content-addressed and its SHA-256 is known, so it can be
// checked by reading it back. It is checked when it arrives; a plan reads it back before declaring it present
// when its file changed since (its stamp differs), when it never became part of a restore point (its write may
// not have reached the disk), or when its last check is old; the scrub re-reads bodies in the background and
// on the operator's command. A body that fails is moved aside, so the next plan asks for it again and the
// client's upload replaces it; every restore point that uses it is restorable again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/service.h"

namespace halvane::server {

// One account's record of a body.
struct HeldBody {
    std::string content_id;
    std::string cipher_sha256;
    std::int64_t size_bytes = 0;
    std::int64_t verified_at = 0;  // the service clock's seconds; 0 when never checked
    std::string file_stamp;        // FileStore::stamp of the file at that check
    bool committed = false;
};

// The account's record of the body, when it has one. The caller holds the mutex.
std::optional<HeldBody> held_body_locked(Service& service, const std::string& user_id, const std::string& content_id);

// The file's stamp when it is there with the recorded size; nullopt when it is gone or cut short.
std::optional<std::string> present_stamp(Service& service, const HeldBody& body);

// Checks bodies outside the database lock, then records the outcome in one transaction: checked bodies get
// their new mark, damaged ones are moved aside (unless their file changed meanwhile).
class BodyChecker {
public:
    // `budget_bytes` bounds what is read back; `always` reads every body given, due or not (the scrub).
    BodyChecker(Service& service, std::int64_t budget_bytes, bool always);

    // Whether the body may be declared present: its file is there with the recorded size and, when a read is
    // due and the budget allows it, its content matches. Reads happen here, without any lock.
    bool check(const HeldBody& body);
    // Writes the marks and moves damaged bodies aside.
    void record();

    std::int64_t checked() const { return _checked; }
    std::int64_t checked_bytes() const { return _bytes; }
    std::int64_t damaged() const { return _damaged; }
    std::int64_t missing() const { return _missing; }

private:
    struct Outcome {
        std::string content_id, cipher_sha256, stamp;
        enum Kind { good, damaged, missing } kind = good;
    };
    Service& _service;
    std::int64_t _budget;
    bool _always;
    std::vector<Outcome> _outcomes;
    std::int64_t _checked = 0, _bytes = 0, _damaged = 0, _missing = 0;
};

struct ScrubResult {
    std::int64_t checked = 0;
    std::int64_t bytes = 0;
    std::int64_t damaged = 0;
    std::int64_t missing = 0;
};

// Re-reads every stored body (the operator's "scrub").
ScrubResult scrub_all(Service& service);
// Re-reads up to `budget_bytes` of the bodies whose last check is oldest, among those checked more than half
// the verification period ago (the background pass of maintenance).
ScrubResult scrub_some(Service& service, std::int64_t budget_bytes);

}  // namespace halvane::server
