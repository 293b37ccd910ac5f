// The cloud path of a backup run: every file of the set is captured stably, the service is asked which of its
// chunks it lacks, only those are uploaded into one upload session, and the catalogue of every manifest with the
// run report is committed at the end. A chunk the service holds, or that this run already sent, is only
// referenced. Whatever ends the run after the session opened is reported to the service: a cancel cancels the
// session, any other error marks it failed, so the service never waits for an attempt that is gone.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/backup_engine.h"
#include "core/paths/catalogue_names.h"
#include "core/paths/paths.h"
#include "core/service/api.h"
#include "core/service/upload.h"
#include "core/shell/backup_set.h"
#include "core/shell/image_target.h"
#include "platform/platform.h"
#include "util/text.h"

namespace halvane {
namespace {

const char* const NO_SOURCES = "Choose at least one file or folder to back up.";
const char* const NEEDS_PASSWORD = "This backup set needs its encryption password.";
const char* const DERIVING_KEY = "Deriving the client-side encryption key…";
const char* const OLD_PROTOCOL =
    "Update the Halvane server to 0.2.7 or later before using this client (large-catalogue uploads are required).";
const char* const NO_SERVICE = "Sign in to Halvane before running a cloud backup.";

// Room a chunk body needs beyond its plain bytes on a service that limits bodies (the encryption overhead, with
// margin).
constexpr long long CHUNK_BODY_RESERVE = 64;
constexpr double CAPTURE_SHARE = 0.9;

}  // namespace

// The limit is cut to whole bytes, and a missing, non-numeric or zero one counts as no limit. A
// limit of 1000 leaves 936 plain bytes (if CHUNK_SIZE allows that many), while a limit of 50 would
// give -14 and is raised to 1, so a chunk is never empty or negative in size.
std::size_t BackupEngine::cloud_chunk_size(const ordered_json& session) {
    long long limit = 0;
    if (session.is_object())
        if (auto found = session.find("max_chunk_bytes"); found != session.end() && found->is_number())
            limit = static_cast<long long>(found->get<double>());
    if (limit == 0) return CHUNK_SIZE;
    return static_cast<std::size_t>(std::clamp(limit - CHUNK_BODY_RESERVE, 1LL, static_cast<long long>(CHUNK_SIZE)));
}

// The image, the password check and the key derivation all come before the session is opened, so a
// failure in them leaves nothing to report to the service. From the `try` on, every file goes
// through the same loop, whether it belongs to an image or to the set's own sources.
ordered_json BackupEngine::_backup_cloud(const ordered_json& job, const std::optional<std::string>& password) {
    const bool image = is_image_set(job);
    std::vector<std::filesystem::path> sources = _sources(job);
    std::string image_prefix;
    if (image) {
        const std::filesystem::path image_folder = _create_image(job);
        const std::filesystem::path target_root =
            platform::image_target_folder(validate_image_target(job_image_target(job)));
        // From here an image set is backed up like an ordinary folder: the image folder replaces
        // the set's sources as the only one.
        sources = {image_folder};
        // The caches of image files are as large as the images, so they live on the image target, not in the
        // system's temporary folder.
        safe_output(target_root, ".halvane-state/capture/.path-check");
        const auto capture_folder = target_root / ".halvane-state" / "capture";
        std::error_code error;
        std::filesystem::create_directories(capture_folder, error);
        if (error) throw os_error(error, capture_folder);
        capture_directory = capture_folder;
        // Puts the image folder's own name back into the catalogue paths: for a folder "PC1", the
        // item "a.xml" is catalogued as "WindowsImageBackup/PC1/a.xml". For a file set the prefix
        // stays empty.
        image_prefix = "WindowsImageBackup/" + utf8_text(image_folder.filename()) + "/";
    }
    if (sources.empty()) throw std::runtime_error(NO_SOURCES);

    std::optional<ChunkKey> key;
    std::optional<std::string> salt;
    // In any other mode `key` and `salt` stay empty, and that absence is what later tells the
    // capture and the upload that the chunks are plain.
    if (job_encryption_mode(job) == "client") {
        if (!password || password->empty()) throw std::runtime_error(NEEDS_PASSWORD);
        salt = job_text(job, "salt");
        status(DERIVING_KEY);
        key = derive_key(*password, *salt);
    }
    if (!api) throw std::runtime_error(NO_SERVICE);

    const ordered_json session = api->start_session(job_text(job, "id"));
    const std::string session_id = session.at("id").get<std::string>();
    try {
        // Checked inside the `try` because the session is already open: a refusal here must still
        // mark it as failed.
        if (protocol_version(session) < 3) throw std::runtime_error(OLD_PROTOCOL);
        chunk_size = cloud_chunk_size(session);

        // The image folder is finished output of the image tool, so it is read directly. A file
        // set without a mode gets "auto".
        const std::string snapshot_mode = image ? "off" : job_text(job, "snapshot_mode");
        SnapshotSources scope(
            sources, snapshot_mode.empty() ? "auto" : snapshot_mode, status,
            [this](const std::string& message) { _warning(message); }, snapshot_settings);
        // Only the first number of the estimate is used, as a count of files. The divisor is at
        // least 1, so an empty set does not divide by zero.
        const long long estimated = _estimate_work(scope.mapping()).first;
        const double estimate_divisor = static_cast<double>(std::max(1LL, estimated));
        // `files_done` may be fractional: with 200 files estimated, 50 done and the next one half
        // sent, progress is 0.9 * 50.5 / 200 = 0.227. The cap holds it at 0.9 when more files turn
        // up than were estimated.
        const auto report_capture = [&](double files_done) {
            progress(std::min(CAPTURE_SHARE, CAPTURE_SHARE * files_done / estimate_divisor));
        };

        std::vector<ordered_json> manifests;
        long long total_bytes = 0;
        long long uploaded_bytes = 0;
        std::unordered_set<std::string> uploaded;
        // One capture cache for the run, passed from each capture to the next.
        std::unique_ptr<platform::AnonymousFile> cache;
        // Every path passes the rules of the cloud restore before it is catalogued, case twins told apart.
        CataloguePaths catalogue_paths;
        auto files = _mapped_files(scope.mapping(), job);
        // An item may own a temporary export that is gone after the following call, so its capture
        // and uploads must be finished within this pass.
        while (auto item = files()) {
            std::string relative;
            try {
                relative = catalogue_paths.admit(image_prefix + item->relative);
            } catch (const ValueError& error) {
                // Not retryable, since the path itself was refused and reading the file again
                // would not change that.
                _warning("Skipped " + image_prefix + item->relative + ": " + error.what(), true, false);
                continue;
            }
            // The number counts captured files, not visited ones: if the fifth file is skipped,
            // the next one is announced as 5 again.
            status("Capturing stable file " + group_thousands(static_cast<long long>(manifests.size()) + 1) +
                   " of approximately " + group_thousands(estimated) + ": " + relative);
            try {
                CaptureOptions options;
                options.key = key;
                options.salt = salt;
                options.cancel = [this] { _check_cancelled(); };
                options.status = status;
                options.retry_wait = [this](double seconds) { _retry_wait(seconds); };
                options.chunk_size = chunk_size;
                options.cache_folder = capture_directory;
                // Moving leaves `cache` empty until the capture hands it back below. If the file
                // is skipped instead, the next capture starts without one, as the first did.
                options.recycled = std::move(cache);
                FileCapture capture = capture_file(item->path, relative, std::move(options));
                const ordered_json& manifest = capture.manifest();
                const ordered_json& chunks = manifest.at("chunks");

                // Each content id is asked about once per file, in order of first appearance,
                // however often the chunk repeats.
                std::vector<std::string> ids;
                std::unordered_set<std::string> listed;
                for (const auto& chunk : chunks) {
                    const auto& id = chunk.at("content_id").get_ref<const std::string&>();
                    if (listed.insert(id).second) ids.push_back(id);
                }
                std::unordered_set<std::string> missing;
                // A file without chunks, such as an empty one, needs no request; `missing` then
                // stays empty and the upload loop does not run.
                if (!ids.empty()) missing = api->plan_chunks(session_id, ids);

                const double finished = static_cast<double>(manifests.size());
                const long long file_size = manifest.at("size_bytes").get<long long>();
                const double size_divisor = static_cast<double>(std::max(1LL, file_size));
                long long accounted = 0;
                for (std::size_t index = 0; index < chunks.size(); ++index) {
                    _check_cancelled();
                    const ordered_json& chunk = chunks[index];
                    const long long plain = chunk.at("size").get<long long>();
                    accounted += plain;
                    const auto& id = chunk.at("content_id").get_ref<const std::string&>();
                    // Both tests are needed. For chunks A, B, A with A and B missing, the third is
                    // still in `missing`, and only `uploaded` stops a second transfer. The set
                    // outlives the file, so it also covers chunks shared between files.
                    if (missing.count(id) && !uploaded.count(id)) {
                        status("Uploading captured changes from " + relative);
                        api->upload_cached_chunk(session_id, capture, index, key.has_value());
                        uploaded.insert(id);
                        uploaded_bytes += plain;
                    }
                    // Reused chunks advance the progress too, so it follows the file's content and
                    // not the network traffic.
                    report_capture(finished + static_cast<double>(accounted) / size_divisor);
                }

                manifests.push_back(manifest);
                // Taken back only after the last upload, because the chunk bodies are sent from
                // this capture. The manifest was copied into the list before, so it outlives the
                // capture.
                cache = capture.release_cache();
                total_bytes += file_size;
                report_capture(static_cast<double>(manifests.size()));
                status("Captured " + group_thousands(static_cast<long long>(manifests.size())) + " files · " +
                       group_thousands(total_bytes) + " logical bytes · " + group_thousands(uploaded_bytes) +
                       " changed bytes uploaded");
            } catch (const SourceReadError& error) {
                // Only a source that could not be read is skipped. A cancel or a service error
                // passes this handler and ends the run.
                _warning(std::string("Skipped ") + error.what(), true, error.retryable);
            }
        }
        // The mapped paths are read until the loop ends, so the scope must not be left earlier.
        // The commit needs only the manifests.
        scope.leave();

        // A run that skipped something and captured nothing fails instead of committing an empty
        // catalogue. With at least one captured file the skips remain warnings, and a set that
        // simply holds no files goes on to the commit.
        if (manifests.empty() && skipped_files > 0) {
            std::vector<std::string> first(
                warnings.begin(), warnings.begin() + static_cast<long>(std::min<std::size_t>(5, warnings.size())));
            // One retryable skip is enough to make the whole failure retryable.
            throw SourceReadError("No files could be protected. " + join(first, "\n"), retryable_skipped_files > 0);
        }

        _check_cancelled();
        progress(0.95);
        status("Saving the catalogue for " + group_thousands(static_cast<long long>(manifests.size())) +
               " files. Keep Halvane open…");
        // The report is built here, after the loop, so that it includes the warnings and skips of
        // every file.
        ordered_json result = api->finalize(session_id, manifests, total_bytes, _report());
        const auto answer_status = result.find("status");
        const std::string final_status =
            answer_status != result.end() && answer_status->is_string() ? answer_status->get<std::string>() : "";
        status("Backup " + final_status + ". " + group_thousands(total_bytes - uploaded_bytes) +
               " unchanged bytes reused; " + std::to_string(skipped_files) + " skipped files/folders.");
        progress(1.0);
        result["retryable_skipped_files"] = retryable_skipped_files;
        return result;
    } catch (const BackupCancelled&) {
        api->cancel_session(session_id);
        throw;
    } catch (const std::exception& error) {
        api->fail(session_id, error.what());
        throw;
    }
}

}  // namespace halvane
