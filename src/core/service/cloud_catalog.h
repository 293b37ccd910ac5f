// The read side of the service client: the sentences and limits of catalogue browsing, and the checks that a
// folder listing and a file manifest must pass before anything of them is shown or restored. The calls are HalvaneAPI
// members (cloud_catalog.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/json_io.h"

namespace halvane {

inline constexpr long long BROWSE_PAGE_SIZE = 100;
inline constexpr long long RESOLVE_PAGE_SIZE = 500;
inline constexpr std::size_t MAX_RESOLVED_FILES = 100000;

inline constexpr const char* BROWSE_UPDATE_MESSAGE =
    "Update the Halvane server to 0.3.0 or later to browse folders. This backup may also have been deleted.";
inline constexpr const char* DIFFERENT_FOLDER_MESSAGE =
    "The server returned a different backup or folder. Please refresh Restore.";
inline constexpr const char* INVALID_ENTRY_MESSAGE = "The server returned an invalid directory entry.";
inline constexpr const char* COLLIDING_FOLDER_MESSAGE =
    "This folder has colliding Windows paths. Contact your administrator before restoring it.";
inline constexpr const char* RUN_MISMATCH_MESSAGE =
    "Update the server to 0.2.9 or later to restore folders safely by backup run.";
inline constexpr const char* OUTSIDE_FOLDER_MESSAGE =
    "The server returned files outside the selected folder. Update the server to 0.3.0 or later.";
inline constexpr const char* CATALOGUE_SIZE_MESSAGE = "This restore point exceeds the supported catalogue size.";
inline constexpr const char* INVALID_SELECTED_FOLDER = "Invalid selected folder";
inline constexpr const char* DOWNLOAD_FAILED_MESSAGE =
    "Download verification failed. No restored file was replaced. Please retry the restore.";

// Checks one page of a folder listing against the request (session, prefix, offset), every entry's path and
// kind, and Windows name collisions. Throws ApiError with the sentence of the first failed check, and the
// safe-path rule's ValueError for an unsafe path.
void check_directory_listing(const ordered_json& listing, const std::string& session_id, const std::string& prefix,
                             long long offset);

inline constexpr const char* INVALID_MANIFEST_MESSAGE =
    "The server returned an invalid file manifest. This restore point cannot be restored.";

// One chunk of a file manifest as the service lists it.
struct ManifestChunk {
    std::string content_id;
    long long index = 0;
    long long size = 0;
    std::optional<std::string> salt;
};

// The manifest's chunk list in "index" order. The service is not trusted: anything but the expected shape is
// refused with ValueError (INVALID_MANIFEST_MESSAGE) before a byte of the file is written.
std::vector<ManifestChunk> manifest_chunks(const ordered_json& manifest);

}  // namespace halvane
