// The upload-session protocol of a cloud backup run: its limits and sentences, the lease interval, and the
// incremental encoding of the session catalogue. The calls themselves are HalvaneAPI members (upload.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "util/json_io.h"

namespace halvane {

inline constexpr std::size_t MAX_CATALOGUE_FILES = 100000;
inline constexpr std::uint64_t MAX_CATALOGUE_BYTES = 134217728;
inline constexpr std::size_t CATALOGUE_PART_BYTES = 524288;
inline constexpr std::size_t PLAN_BATCH_SIZE = 1000;
inline constexpr std::size_t FAIL_TEXT_LIMIT = 6000;
inline constexpr int COMMIT_POLLS = 20;
inline constexpr double COMMIT_POLL_SECONDS = 3;
inline constexpr const char* CATALOGUE_PREFIX = "halvane-catalogue-";
inline constexpr const char* LEASE_THREAD_NAME = "HalvaneUploadLease";

inline constexpr const char* PROTOCOL_UPDATE_MESSAGE =
    "Update the Halvane server to 0.2.7 or later before starting this backup. This client requires the "
    "large-catalogue upload fix.";
inline constexpr const char* TOO_MANY_FILES_MESSAGE =
    "This set contains more than 100,000 files. Split its sources into smaller backup sets and retry.";
inline constexpr const char* CATALOGUE_TOO_LARGE_MESSAGE =
    "This backup catalogue exceeds 128 MB. Split the selected sources into smaller backup sets and retry.";
inline constexpr const char* CAPTURE_INCOMPLETE_MESSAGE = "Temporary capture is incomplete; backup stopped";
inline constexpr const char* CANCELLED_BY_USER = "Cancelled by the user";
inline constexpr const char* LEASE_UNAVAILABLE_LOG =
    "Upload lease refresh unavailable; normal uploads will recheck session state";
inline constexpr const char* LEASE_FAILED_LOG =
    "Upload lease refresh failed; normal uploads will recheck session state";

// How often a lease of `lease_seconds` is refreshed: a quarter of it in whole seconds, within 5..60 seconds.
std::chrono::seconds lease_interval(double lease_seconds);

// The "backup_protocol_version" of an account or session record, 1 when absent.
long long protocol_version(const ordered_json& record);

// Encodes the session catalogue compactly, UTF-8 as itself, members "files", "total_bytes", "warnings",
// "warning_count", "skipped_files", "retryable_skipped_files", handing it to `piece` in pieces (the opening,
// one piece per manifest and separator, the closing members). Concatenated, the pieces are the catalogue.
// Throws ValueError when a text is not valid UTF-8.
void encode_catalogue(const std::vector<ordered_json>& files, long long total_bytes, const ordered_json& report,
                      const std::function<void(std::string_view piece)>& piece);

}  // namespace halvane
