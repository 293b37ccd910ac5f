// The read side of the service: file search, folder browsing, manifests and chunk download, plus the
// deletion of restore points and of a set's cloud data with the collection of chunks nothing references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/service.h"
#include "util/json_io.h"

namespace halvane::server {

// GET /api/v1/files: the account's backed-up files, newest run first, then by path. `prefix` keeps paths
// below a folder; `query` keeps paths containing it (ASCII letters compared without case).
ordered_json list_files(Service& service, const std::string& user_id, std::int64_t limit, std::int64_t offset,
                        const std::string& query, const std::string& prefix,
                        const std::optional<std::string>& session_id);

// One level of one restore point: folders first, then files, each in code-point order of their names.
ordered_json browse_directory(Service& service, const std::string& user_id, const std::string& session_id,
                              const std::string& prefix, std::int64_t offset, std::int64_t limit);

ordered_json file_manifest(Service& service, const std::string& user_id, const std::string& file_id);

struct ChunkBody {
    std::string body;
    std::string sha256;
};
// A chunk of one of the account's files; 404 unless the file's manifest lists it.
ChunkBody download_chunk(Service& service, const std::string& user_id, const std::string& file_id,
                         const std::string& content_id);

// DELETE /api/v1/backups/sessions/{id}: removes the run (cancelling it when still open) and collects the
// chunks it alone used. Repeating it answers the same.
ordered_json delete_session(Service& service, const std::string& user_id, const std::string& session_id);

// Removes the run's files and marks it deleted; its chunks are left to collection. The caller holds the mutex
// and a transaction.
void delete_session_locked(Service& service, const std::string& user_id, const std::string& session_id);

// DELETE /api/v1/backup-sets/{id}/cloud-data: removes every run of the set, marks the set deleted and collects.
ordered_json delete_set_data(Service& service, const std::string& user_id, const std::string& set_id);

// Removes chunk records that no restore point and no open session of their account uses, except bodies
// received within the grace period that never became part of a restore point (a failed or cancelled run's
// uploads, kept for the retry); then removes bodies that no account holds any more. `user_id` limits the
// first step to one account; `ignore_grace` collects those recent bodies too (the operator's "gc --now").
// Chunks that the plan of an open session reported as held stay. Returns true when some file could not be
// removed yet (retried next time).
bool collect_garbage(Service& service, const std::optional<std::string>& user_id = std::nullopt,
                     bool ignore_grace = false);

// The periodic work: expired leases, collection, leftover part folders and temporary files, and a slow
// scrub of the stored bodies.
void run_maintenance(Service& service);

}  // namespace halvane::server
