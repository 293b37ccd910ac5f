// Every user-facing sentence of the core and every name it writes to disk or to the system, pinned once to
// its literal text: other tests compare with the constants, and this table makes sure the constants say
// exactly what users and stored files expect.
#include <gtest/gtest.h>

#include <string_view>

#include "core/capture/capture.h"
#include "core/capture/crypto.h"
#include "core/capture/operations.h"
#include "core/catalog/local_catalog.h"
#include "core/paths/paths.h"
#include "core/scheduling/scheduler.h"
#include "core/service/account_binding.h"
#include "core/service/api.h"
#include "core/service/cloud_catalog.h"
#include "core/service/upload.h"
#include "core/shell/config.h"
#include "core/shell/elevation.h"
#include "core/shell/startup.h"
#include "core/shell/version.h"

namespace halvane {
namespace {

// Compares constants of the core with literals typed out a second time here, so that rewording a
// constant fails until its row is changed as well. Rows pair the constant from its header with the
// expected text, two tables separate sentences from stored names, and one test walks each table.
// The rows are views built before the tests run and are never written to. A constant is covered
// only once it has a row, since nothing here can notice one that was left out.
struct Pinned {
    // A view owns no characters, so what is listed here must live as long as the program, as
    // namespace-level constants and string literals do.
    std::string_view constant;
    // Typed by hand and never built from the constant, or the comparison would prove nothing.
    // Literal pieces on neighbouring lines are joined without a separator, so the blank at the end
    // of a piece belongs to the sentence.
    std::string_view literal;
};

// Some rows are only the start of a sentence: UNSAFE_PATH_PREFIX and LINK_IN_DESTINATION end in a
// colon and a blank because the path is appended directly, as in "Unsafe Windows backup path:
// ../x". Dropping that last blank would change each message built from them. Punctuation counts
// too: the dash in PHASE_FINALIZING is a character outside ASCII and is compared by its bytes, so
// a plain hyphen in its place fails.
const Pinned MESSAGES[] = {
    {FILE_GREW_MESSAGE, "File grew while being captured"},
    {FILE_CHANGED_MESSAGE, "File changed while being captured"},
    {CAPTURE_SPACE_MESSAGE,
     "Not enough free space for the verified capture cache. Free temporary space or choose a larger "
     "disk-image staging drive. Existing backups are unchanged."},
    {INVALID_CHUNK_MESSAGE, "This is not a valid Halvane encrypted chunk"},
    {CHUNK_AUTHENTICATION_MESSAGE,
     "The encrypted chunk failed its authentication check (wrong password, a damaged chunk, or the "
     "chunk of other content)."},
    {INVALID_SALT_MESSAGE,
     "The encryption salt is not valid: it must be 24 characters of URL-safe Base64 that decode to 16 "
     "bytes."},
    {CANCELLED_MESSAGE,
     "Cancelled by the user. Existing cloud restore points are kept. Local copies or restored files "
     "completed before cancellation may remain in the destination/history."},
    {CANCELLED_BEFORE_FINALIZATION, "Cancelled before finalization"},
    {PHASE_PREPARING, "Preparing"},
    {PHASE_CAPTURING, "Capturing and transferring"},
    {PHASE_FINALIZING, "Finalizing safely — please wait"},
    {INVALID_BACKUP_PATH, "Invalid backup path"},
    {UNSAFE_PATH_PREFIX, "Unsafe Windows backup path: "},
    {LINK_IN_DESTINATION, "Backup destination contains a link or junction: "},
    {PATH_ESCAPES, "Backup path escapes the selected destination"},
    {INTERRUPTED_MESSAGE, "Backup interrupted when Halvane or Windows stopped."},
    {NO_REPORT_MESSAGE, "No backup completion report was returned."},
    {OTHER_ACCOUNT_SET_MESSAGE, "This backup set belongs to a different Halvane account."},
    {SET_DELETED_MESSAGE,
     "This backup set was deleted. Check Restore for any points that were kept; points deleted with "
     "cloud data are no longer available. Create a new set to start backing up again."},
    {CONNECTION_FAILED_MESSAGE,
     "Could not reach Halvane. Check your internet connection and server address, then retry. Your "
     "saved sign-in has been kept."},
    {QUOTA_FULL_MESSAGE,
     "Your cloud storage quota is full. Upgrade your plan or ask your administrator to increase the "
     "quota, then retry. Local backups do not use cloud quota."},
    {REQUEST_TOO_LARGE_MESSAGE,
     "The server rejected an upload because the request is too large (not a storage-quota error). "
     "Update both the Halvane server and Windows app to 0.2.7 or later. If it persists, ask the "
     "administrator to check the proxy upload limit."},
    {SERVER_UNAVAILABLE_MESSAGE,
     "Halvane is temporarily unavailable. Please retry shortly. If this continues, contact your "
     "administrator with the reference below."},
    {SIGN_IN_EXPIRED_MESSAGE, "Your sign-in has expired or the credentials are incorrect. Please sign in again."},
    {REQUEST_FAILED_MESSAGE, "The request could not be completed. Please retry or contact your administrator."},
    {BROWSE_UPDATE_MESSAGE,
     "Update the Halvane server to 0.3.0 or later to browse folders. This backup may also have been "
     "deleted."},
    {DIFFERENT_FOLDER_MESSAGE, "The server returned a different backup or folder. Please refresh Restore."},
    {INVALID_ENTRY_MESSAGE, "The server returned an invalid directory entry."},
    {COLLIDING_FOLDER_MESSAGE,
     "This folder has colliding Windows paths. Contact your administrator before restoring it."},
    {RUN_MISMATCH_MESSAGE, "Update the server to 0.2.9 or later to restore folders safely by backup run."},
    {OUTSIDE_FOLDER_MESSAGE,
     "The server returned files outside the selected folder. Update the server to 0.3.0 or later."},
    {CATALOGUE_SIZE_MESSAGE, "This restore point exceeds the supported catalogue size."},
    {INVALID_SELECTED_FOLDER, "Invalid selected folder"},
    {INVALID_MANIFEST_MESSAGE, "The server returned an invalid file manifest. This restore point cannot be restored."},
    {DOWNLOAD_FAILED_MESSAGE, "Download verification failed. No restored file was replaced. Please retry the restore."},
    {PROTOCOL_UPDATE_MESSAGE,
     "Update the Halvane server to 0.2.7 or later before starting this backup. This client requires "
     "the large-catalogue upload fix."},
    {TOO_MANY_FILES_MESSAGE,
     "This set contains more than 100,000 files. Split its sources into smaller backup sets and retry."},
    {CATALOGUE_TOO_LARGE_MESSAGE,
     "This backup catalogue exceeds 128 MB. Split the selected sources into smaller backup sets and "
     "retry."},
    {CAPTURE_INCOMPLETE_MESSAGE, "Temporary capture is incomplete; backup stopped"},
    {CANCELLED_BY_USER, "Cancelled by the user"},
    {LEASE_UNAVAILABLE_LOG, "Upload lease refresh unavailable; normal uploads will recheck session state"},
    {LEASE_FAILED_LOG, "Upload lease refresh failed; normal uploads will recheck session state"},
    {ELEVATION_FAILED_MESSAGE,
     "Administrator approval was cancelled or Windows could not restart Halvane. No backup was "
     "started; the current app is still running."},
    {UNAVAILABLE_TITLE, "Halvane is already running or unavailable"},
    {UNAVAILABLE_MESSAGE,
     "Open Halvane from its cloud icon near the Windows clock. If it was started as administrator, "
     "use that running copy. A second backup scheduler has not been started."},
    {OTHER_ACCOUNT_TITLE, "Different Windows account"},
    {OTHER_ACCOUNT_MESSAGE,
     "The administrator credentials belong to a different Windows account. Halvane did not read that "
     "account's backup settings or start a job. Reopen Halvane normally and ask your administrator to "
     "arrange backup permissions for your Windows account."},
};

// Values that outlive one run of the program or are looked up outside it. Changing a marker,
// folder or service name means that data stored under the old name is no longer found by the new
// one, so a failure here calls for a decision about existing data and not just for a new literal.
// The two prefixes end in a hyphen because more text is meant to follow. CLIENT_VERSION is pinned
// as well, so raising the version touches this row.
const Pinned NAMES[] = {
    {CAPTURE_CACHE_PREFIX, "halvane-capture-"}, {OWNERSHIP_MARKER, "halvane-set.json"},
    {IMAGE_MARKER, "halvane-image.json"},       {MIRROR_MANIFEST, "manifest.json"},
    {BACKUP_FOLDER, "Halvane Backups"},         {IMAGE_FOLDER, "Halvane Images"},
    {CATALOGUE_PREFIX, "halvane-catalogue-"},   {LEASE_THREAD_NAME, "HalvaneUploadLease"},
    {KEYRING_SERVICE, "Halvane Backup"},        {DEFAULT_SERVER_URL, "https://backup.halvane.com"},
    {AUTOSTART_NAME, "HalvaneBackup"},          {CLIENT_VERSION, "0.3.2"},
};

// Sentences may be reworded on purpose; the row is then edited together with the constant, while
// tests that use the constant go on passing.
TEST(PinnedTexts, MessagesSayTheirSentencesWordForWord) {
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run reports all the
    // rows that differ. Two views are equal when length and characters agree, wherever the text is
    // stored.
    for (const auto& [constant, literal] : MESSAGES) EXPECT_EQ(constant, literal);
}

// Kept apart from the sentences so that the failing test's name already tells whether wording or
// compatibility with stored data is at stake.
TEST(PinnedTexts, NamesOnDiskAndInTheSystemStayAsStoredFilesExpect) {
    for (const auto& [constant, literal] : NAMES) EXPECT_EQ(constant, literal);
}

}  // namespace
}  // namespace halvane
