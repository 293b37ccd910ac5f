// Upload sessions: opening with a lease, planning which chunks the account lacks, receiving verified chunk
// bodies and catalogue parts, the commit that turns the catalogue into a restore point, and fail and cancel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/service.h"
#include "util/json_io.h"

namespace halvane::server {

// Statuses of a committed session (a restore point).
bool is_restore_point_status(std::string_view status);

ordered_json open_session(Service& service, const std::string& user_id, const ordered_json& body);
ordered_json session_state(Service& service, const std::string& user_id, const std::string& session_id);
ordered_json lease_heartbeat(Service& service, const std::string& user_id, const std::string& session_id);
// {"missing": [...]}: the ids of the batch that this account does not hold, in request order, each once.
ordered_json plan_chunks(Service& service, const std::string& user_id, const std::string& session_id,
                         const ordered_json& body);
// Stores a chunk body for the account after checking its digest and its form: "true" in the encrypted flag
// asks for the encrypted chunk layout, "false" for a body whose SHA-256 is its content id; a missing or other
// flag is 422. `encrypted_header` is the raw header value or nullopt.
ordered_json put_chunk(Service& service, const std::string& user_id, const std::string& session_id,
                       const std::string& content_id, std::string_view body, const std::string& cipher_sha256,
                       const std::optional<std::string>& encrypted_header);
ordered_json put_catalogue_part(Service& service, const std::string& user_id, const std::string& session_id,
                                const std::string& index_text, std::string_view body, const std::string& part_sha256);
ordered_json commit_session(Service& service, const std::string& user_id, const std::string& session_id,
                            const ordered_json& body);
ordered_json fail_session(Service& service, const std::string& user_id, const std::string& session_id,
                          const ordered_json& body);
ordered_json cancel_session(Service& service, const std::string& user_id, const std::string& session_id);
// The account's runs, newest first.
ordered_json list_sessions(Service& service, const std::string& user_id, std::int64_t limit, std::int64_t offset,
                           bool restorable);

// Marks every open session whose lease ran out as failed; returns how many.
int expire_leases(Service& service);

// The session record when the session belongs to the account; 404 otherwise. Read on `reader`.
ordered_json session_record(Service& service, Reader& reader, const std::string& user_id,
                            const std::string& session_id);
// The same on the write connection; the caller holds the mutex.
ordered_json session_record_locked(Service& service, const std::string& user_id, const std::string& session_id);

}  // namespace halvane::server
