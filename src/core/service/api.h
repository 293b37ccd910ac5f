// The client's only way to talk to the backup service: HalvaneAPI and its request routine (sign-in token,
// time-outs, bounded retries, the operation control of a running backup, and one ApiError sentence for every
// failure, ending with a reference line), plus the account-level calls. The upload-session calls are defined in
// upload.cpp and the catalogue calls in cloud_catalog.cpp; they are members here because they share the routine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/capture/operations.h"
#include "core/service/http.h"
#include "core/shell/config.h"
#include "util/errors.h"
#include "util/json_io.h"

namespace halvane {

class FileCapture;

inline constexpr const char* CONNECTION_FAILED_MESSAGE =
    "Could not reach Halvane. Check your internet connection and server address, then retry. Your saved sign-in "
    "has been kept.";
inline constexpr const char* QUOTA_FULL_MESSAGE =
    "Your cloud storage quota is full. Upgrade your plan or ask your administrator to increase the quota, then "
    "retry. Local backups do not use cloud quota.";
inline constexpr const char* REQUEST_TOO_LARGE_MESSAGE =
    "The server rejected an upload because the request is too large (not a storage-quota error). Update both the "
    "Halvane server and Windows app to 0.2.7 or later. If it persists, ask the administrator to check the proxy "
    "upload limit.";
inline constexpr const char* SERVER_UNAVAILABLE_MESSAGE =
    "Halvane is temporarily unavailable. Please retry shortly. If this continues, contact your administrator with "
    "the reference below.";
inline constexpr const char* SIGN_IN_EXPIRED_MESSAGE =
    "Your sign-in has expired or the credentials are incorrect. Please sign in again.";
inline constexpr const char* REQUEST_FAILED_MESSAGE =
    "The request could not be completed. Please retry or contact your administrator.";

// Every answer is read up to a bound and refused past it, before it can fill the memory. A JSON answer
// (listings, manifests, session and account records) holds at most 64 MiB, room for the manifest of a file of
// about 2 TiB in 4 MiB chunks, and nests at most 64 deep (the service's records nest a few levels); a chunk
// body is CHUNK_SIZE plus the cipher's overhead.
inline constexpr std::uint64_t ANSWER_LIMIT_BYTES = 64ULL << 20;
inline constexpr std::size_t ANSWER_DEPTH_LIMIT = 64;

inline constexpr std::size_t DETAIL_LIMIT = 700;
inline constexpr long CONNECT_TIMEOUT_SECONDS = 10;

// "Halvane-Windows/0.3.2".
std::string user_agent();

// The wait before the next attempt after a busy answer: the Retry-After header as seconds (the attempt's number,
// 1-based, when absent or not a number), bounded to 1..10 seconds.
double retry_delay(const std::optional<std::string>& retry_after, int attempt);

// The user-facing detail of a failed answer: the body's "detail" (a validation list written out, an HTML page
// dropped), replaced for 413, 5xx and 401, cut to 700 characters, never empty.
std::string error_detail(long status, std::string_view body);

// The whole message of a failed answer: the detail, a blank line and "Reference: HTTP 404 · GET /api/v1/account".
std::string error_message(long status, std::string_view method, std::string_view path, std::string_view body);

// The options of one request; everything is optional.
struct RequestOptions {
    HttpHeaders headers;                                      // added to the session's
    long timeout = 60;                                        // the read time-out in seconds
    std::optional<bool> retry_safe;                           // default: true for GET and PUT, false otherwise
    bool ignore_control = false;                              // clean-up calls still run after a cancel
    std::vector<std::pair<std::string, std::string>> params;  // the query, in order
    std::optional<ordered_json> json;                         // a JSON body
    std::optional<std::string_view> body;                     // a raw body, sent from the caller's memory
    std::function<bool()> abort;  // when it turns true, the request gives up (the lease's stop signal)
    std::uint64_t answer_limit = ANSWER_LIMIT_BYTES;  // the most body bytes the answer may carry
};

class HalvaneAPI {
public:
    // A client with an HTTP session of its own.
    explicit HalvaneAPI(ClientConfig& config);
    // A client on an existing HTTP session.
    HalvaneAPI(ClientConfig& config, std::shared_ptr<HttpSession> http);
    // Stops a lease that still runs and waits for the lease threads, which notice the stop within a second.
    ~HalvaneAPI();
    HalvaneAPI(const HalvaneAPI&) = delete;
    HalvaneAPI& operator=(const HalvaneAPI&) = delete;

    // A copy that shares the configuration (and so the sign-in token) and the HTTP session, carries `control`
    // and has no lease of its own yet.
    std::shared_ptr<HalvaneAPI> with_control(OperationControl& control) const;

    ClientConfig& config;
    OperationControl* const control = nullptr;
    const std::shared_ptr<HttpSession> http;

    // Tests only: replaces every wait of the retry rules and of the commit confirmation (seconds), and the lease
    // interval. Copies made by with_control inherit both.
    std::function<void(double seconds)> sleep_override;
    std::optional<std::chrono::milliseconds> lease_interval_override;

    // The request routine. Returns the answer of a status below 400; throws ApiError otherwise, and
    // BackupCancelled from the control.
    HttpResponse _request(const std::string& method, const std::string& path, const RequestOptions& options = {});
    // The same, with the answer's body decoded as JSON (std::runtime_error when it is not JSON).
    ordered_json _request_json(const std::string& method, const std::string& path, const RequestOptions& options = {});

    // ---- Sign-in, account, device, backup sets, runs ----
    ordered_json login(const std::string& email, const std::string& password);
    ordered_json account();
    ordered_json ensure_device();
    void heartbeat();
    ordered_json backup_sets(bool include_deleted = false);
    ordered_json create_backup_set(const ordered_json& body);
    ordered_json update_backup_set(const std::string& id, const ordered_json& body);
    ordered_json delete_backup_set(const std::string& id);
    ordered_json backup_history(long long limit = 100, long long offset = 0, bool restorable = false);

    // ---- Upload sessions (upload.cpp) ----
    ordered_json start_session(const std::string& backup_set_id);
    std::unordered_set<std::string> plan_chunks(const std::string& session_id,
                                                const std::vector<std::string>& content_ids);
    ordered_json upload_chunk(const std::string& session_id, const std::string& content_id, std::string_view body,
                              bool encrypted, const std::string& cipher_sha256);
    // Reads chunk `index` of a capture from its cache at its offset into a reused buffer, hashing it in the same
    // pass, and uploads it from there. Throws std::runtime_error "Temporary capture is incomplete; backup
    // stopped" when the cache gives fewer bytes.
    ordered_json upload_cached_chunk(const std::string& session_id, FileCapture& capture, std::size_t index,
                                     bool encrypted);
    ordered_json finalize(const std::string& session_id, const std::vector<ordered_json>& files, long long total_bytes,
                          const ordered_json& report);
    ordered_json session_state(const std::string& session_id);
    void fail(const std::string& session_id, const std::string& error);
    void cancel_session(const std::string& session_id);
    ordered_json cancel_server_attempt(const std::string& session_id);
    void stop_lease();
    bool lease_running() const;

    // ---- Catalogue browsing and download (cloud_catalog.cpp) ----
    using PageCallback = std::function<void(std::size_t count)>;
    ordered_json files(long long offset = 0, const std::string& query = "", long long limit = 100,
                       const std::optional<std::string>& session_id = std::nullopt, const std::string& prefix = "");
    ordered_json browse_directory(const std::string& session_id, const std::string& prefix = "", long long offset = 0);
    ordered_json session_files(const std::string& session_id, const std::string& prefix = "",
                               const PageCallback& on_page = {});
    ordered_json selected_files(const std::string& session_id, const ordered_json& selections,
                                const PageCallback& on_page = {});
    ordered_json file_manifest(const std::string& file_id);
    std::string restore_chunk(const std::string& file_id, const std::string& content_id);
    ordered_json delete_cloud_backup(const std::string& session_id);
    ordered_json delete_cloud_set(const std::string& backup_set_id);

private:
    HalvaneAPI(ClientConfig& config, std::shared_ptr<HttpSession> http, OperationControl* control);
    void _wait(double seconds, bool honour_control) const;
    void _start_lease(const std::string& session_id, double lease_seconds);
    ordered_json _commit_or_confirm(const std::string& session_id, long long part_count, long long size_bytes,
                                    const std::string& sha256);

    mutable std::mutex _lease_mutex;
    std::shared_ptr<Signal> _lease_stop;
    std::vector<std::thread> _lease_threads;
};

}  // namespace halvane
