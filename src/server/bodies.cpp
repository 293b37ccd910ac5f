// Body checks on plan, the verified mark, moving damaged bodies aside, and the scrub.
#include "server/bodies.h"

#include <mutex>
#include <set>
#include <utility>

#include "util/log.h"

namespace halvane::server {

namespace fs = std::filesystem;

namespace {

const char* BODY_COLUMNS = "content_id, cipher_sha256, size_bytes, verified_at, file_stamp, committed";

HeldBody body_from_row(const Statement& row) {
    HeldBody body;
    body.content_id = row.text(0);
    body.cipher_sha256 = row.text(1);
    body.size_bytes = row.integer(2);
    body.verified_at = row.integer(3);
    body.file_stamp = row.text(4);
    body.committed = row.integer(5) != 0;
    return body;
}

// Reads bodies in batches from the read connection until `select` gives none, checks each body of a batch
// once (accounts that share a body each have a row) and records after every batch.
template <typename Select>
ScrubResult scrub_batches(Service& service, BodyChecker& checker, Select&& select) {
    for (;;) {
        std::vector<HeldBody> batch;
        {
            Reader reader(service.db);
            batch = select(reader);
        }
        if (batch.empty()) break;
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& body : batch)
            if (seen.emplace(body.content_id, body.cipher_sha256).second) checker.check(body);
        checker.record();
    }
    return ScrubResult{checker.checked(), checker.checked_bytes(), checker.damaged(), checker.missing()};
}

}  // namespace

std::optional<HeldBody> held_body_locked(Service& service, const std::string& user_id, const std::string& content_id) {
    auto query = service.db.prepare(std::string("SELECT ") + BODY_COLUMNS +
                                    " FROM user_chunks WHERE user_id = ? AND content_id = ?");
    query.with(user_id, content_id);
    if (!query.step()) return std::nullopt;
    return body_from_row(query);
}

std::optional<std::string> present_stamp(Service& service, const HeldBody& body) {
    // A body lost from the disk, or cut short there, counts as missing, so the next run uploads it again.
    auto stamp = FileStore::stamp(service.files.chunk_path(body.content_id, body.cipher_sha256));
    if (!stamp || stamp->rfind(std::to_string(body.size_bytes) + ":", 0) != 0) return std::nullopt;
    return stamp;
}

BodyChecker::BodyChecker(Service& service, std::int64_t budget_bytes, bool always)
    : _service(service), _budget(budget_bytes), _always(always) {}

bool BodyChecker::check(const HeldBody& body) {
    const auto stamp = present_stamp(_service, body);
    if (!stamp) {
        ++_missing;
        // Marked as looked at, so that the scrub's next rounds go on to other bodies; the plan still finds it
        // missing by its file.
        if (_always) _outcomes.push_back(Outcome{body.content_id, body.cipher_sha256, {}, Outcome::missing});
        return false;
    }
    const bool changed = *stamp != body.file_stamp;
    const bool aged = _service.now() - body.verified_at > _service.settings.verify_days * 86400;
    // A body that no commit has synced yet may have been torn by a power cut without its stamp showing it.
    const bool due = _always || changed || aged || body.verified_at == 0 || !body.committed;
    if (!due) return true;
    if (_budget < body.size_bytes) return true;  // left to the scrub
    _budget -= body.size_bytes;
    const fs::path path = _service.files.chunk_path(body.content_id, body.cipher_sha256);
    const auto digest = FileStore::file_sha256(path);
    if (!digest) {
        ++_missing;
        return false;
    }
    ++_checked;
    _bytes += body.size_bytes;
    const bool good = *digest == body.cipher_sha256;
    if (!good) ++_damaged;
    _outcomes.push_back(Outcome{body.content_id, body.cipher_sha256, *stamp, good ? Outcome::good : Outcome::damaged});
    return good;
}

void BodyChecker::record() {
    if (_outcomes.empty()) return;
    std::lock_guard guard(_service.db.mutex());
    // Inside the write transaction: an upload (of this or another process) publishes a body under the same
    // lock, so a fresh body that replaced a damaged one between the read and here is never moved aside.
    Transaction transaction(_service.db);
    auto mark = _service.db.prepare(
        "UPDATE user_chunks SET verified_at = ?, file_stamp = ? WHERE content_id = ? AND cipher_sha256 = ?");
    for (const auto& outcome : _outcomes) {
        const fs::path path = _service.files.chunk_path(outcome.content_id, outcome.cipher_sha256);
        if (outcome.kind == Outcome::missing) {
            mark.reset();
            mark.with(_service.now(), std::string(), outcome.content_id, outcome.cipher_sha256).run();
            continue;
        }
        if (FileStore::stamp(path) != outcome.stamp) continue;  // replaced or changed meanwhile: checked again later
        const bool good = outcome.kind == Outcome::good;
        if (!good) {
            const fs::path aside = _service.files.move_aside(path);
            log::warning("server", "The chunk body " + path.filename().string() +
                                       " does not match its SHA-256; it was moved to " + aside.string() +
                                       " and the next backup that uses it uploads it again.");
        }
        mark.reset();
        mark.with(good ? _service.now() : 0, good ? outcome.stamp : std::string(), outcome.content_id,
                  outcome.cipher_sha256)
            .run();
    }
    transaction.commit();
    _outcomes.clear();
}

ScrubResult scrub_all(Service& service) {
    BodyChecker checker(service, INT64_MAX, true);
    // In the order of the bodies; each batch starts after the last body of the one before, so no body is read
    // twice.
    std::string after_id, after_sha;
    return scrub_batches(service, checker, [&](Reader& reader) {
        auto query = reader.prepare(std::string("SELECT ") + BODY_COLUMNS +
                                    " FROM user_chunks WHERE (content_id, cipher_sha256) > (?, ?) "
                                    "ORDER BY content_id, cipher_sha256 LIMIT 500");
        query.with(after_id, after_sha);
        std::vector<HeldBody> batch;
        while (query.step()) batch.push_back(body_from_row(query));
        if (!batch.empty()) {
            after_id = batch.back().content_id;
            after_sha = batch.back().cipher_sha256;
        }
        return batch;
    });
}

ScrubResult scrub_some(Service& service, std::int64_t budget_bytes) {
    if (budget_bytes <= 0) return {};
    BodyChecker checker(service, budget_bytes, true);
    const std::int64_t before = service.now() - service.settings.verify_days * 86400 / 2;
    std::int64_t read = 0;
    return scrub_batches(service, checker, [&](Reader& reader) {
        std::vector<HeldBody> batch;
        if (checker.checked_bytes() >= budget_bytes || read > 0) return batch;  // one batch per round
        auto query = reader.prepare(std::string("SELECT ") + BODY_COLUMNS +
                                    " FROM user_chunks WHERE verified_at < ? ORDER BY verified_at LIMIT 1000");
        query.with(before);
        while (query.step()) batch.push_back(body_from_row(query));
        read = static_cast<std::int64_t>(batch.size());
        return batch;
    });
}

}  // namespace halvane::server
