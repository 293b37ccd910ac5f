// The cloud path of a backup run: every file of the set is captured stably, the service is asked which of its
// chunks it lacks, only those are uploaded into one upload session, and the catalogue of every manifest with the
// run report is committed at the end. A chunk the service holds, or that this run already sent, is only
// referenced. Whatever ends the run after the session opened is reported to the service: a cancel cancels the
// session, any other error marks it failed, so the service never waits for an attempt that is gone.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/backup_engine.h"
#include "core/engine/worker_pool.h"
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

// Time the run waits for the next capture before it plans what it holds, so that plans gather many files.
constexpr auto PLAN_GATHER_WAIT = std::chrono::milliseconds(20);
// Files the run looks ahead in its selection at most, captured or waiting for room in the cache budget.
constexpr std::size_t MAX_FILES_AHEAD = 2048;
// Room in the cache budget beyond the file's size: chunk overhead and a file that grows a little.
constexpr std::uint64_t CACHE_RESERVE = 4096;
// Emptied caches kept for the next captures. Many small files are in flight at once, each holding a cache until
// its uploads are done, and making a new cache file costs more than capturing a small file (the file system
// searches its inode tables for every new file), so caches are reused up to this many.
constexpr std::size_t MAX_SPARE_CACHES = 256;

}  // namespace

class CloudPipeline;

namespace {

// A capture held for its pending uploads; the last holder returns its cache and budget to the pipeline.
struct CaptureHold {
    CaptureHold(FileCapture capture, CloudPipeline& owner, std::uint64_t reserved, bool oversized)
        : capture(std::move(capture)), owner(owner), reserved(reserved), oversized(oversized) {}
    ~CaptureHold();
    CaptureHold(const CaptureHold&) = delete;
    CaptureHold& operator=(const CaptureHold&) = delete;
    FileCapture capture;
    CloudPipeline& owner;
    std::uint64_t reserved;
    bool oversized;
};

struct CapturedFile {
    std::string relative;
    std::shared_ptr<CaptureHold> capture;
};

// One file of the selection on its way through the run, in selection order.
struct Slot {
    std::vector<BackupEngine::DeferredEvent> events;  // what the selection reported before this file
    bool end = false;                                 // the slot after the last file: events only
    BackupEngine::SourceFile item;
    std::string relative;
    std::uint64_t reserved = 0;  // what the slot counts against the cache budget
    bool oversized = false;      // larger than the whole budget
    // Written by the capture worker, read by the run once `done` is set under the pipeline's lock.
    bool done = false;
    std::vector<std::string> retry_statuses;
    std::shared_ptr<CaptureHold> capture;
    std::optional<SourceReadError> skipped;
    std::exception_ptr error;
};

// The stages of one cloud backup run: the run thread walks the selection, capture workers capture files ahead
// within a byte budget for their caches, the run thread plans the content ids of many finished captures in one
// request, in whatever order they finished, and upload workers send the chunks the plan reported missing on
// several connections; every file's effects (statuses, warnings, progress, the catalogue entry) are applied in
// selection order. Every worker is joined when
// the pipeline goes away, before the run reports its end to the service.
}  // namespace

// The stages of a cloud run; a friend of the engine, whose steps it calls.
class CloudPipeline {
public:
    CloudPipeline(BackupEngine& engine, const std::string& session_id, const std::optional<ChunkKey>& key,
                  const std::optional<std::string>& salt, const std::string& image_prefix)
        : _engine(engine),
          _session_id(session_id),
          _key(key),
          _salt(salt),
          _image_prefix(image_prefix),
          _uploads(engine.options().cloud_connections, "HalvaneUpload"),
          _captures(engine.options().cloud_capture_workers, "HalvaneCapture") {}

    ~CloudPipeline() {
        {
            std::lock_guard guard(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        _captures.stop();
        _uploads.stop();
        _slots.clear();
        _batch.clear();
        _unsent.clear();
        _finished.clear();
    }

    // Walks `files` to its end, handing each captured file to `on_file` in selection order after its plan.
    void run(BackupEngine::FileSequence files, long long estimated, const std::function<void(CapturedFile&)>& on_file,
             const std::function<long long()>& captured_count) {
        _on_file = &on_file;
        _captured_count = &captured_count;
        _estimated = estimated;
        bool walked = false;
        std::shared_ptr<Slot> waiting;  // walked, not yet admitted to the budget
        for (;;) {
            _engine._check_cancelled();
            check_uploads();
            _gather_finished();
            // Look ahead as far as the budget allows.
            while (!walked && _slots.size() < MAX_FILES_AHEAD) {
                if (!waiting) waiting = _walk(files);
                if (waiting->end) {
                    walked = true;
                    waiting->done = true;
                    _slots.push_back(std::move(waiting));
                    break;
                }
                if (!_admit(*waiting)) break;
                _slots.push_back(waiting);
                _start_capture(std::move(waiting));
            }
            if (_slots.empty()) {
                if (walked) break;
                // The next file waits for room in the budget: what the gathered files hold goes first.
                if (!_batch.empty()) {
                    _flush();
                    continue;
                }
                std::unique_lock guard(_mutex);
                _changed.wait_for(guard, std::chrono::milliseconds(200),
                                  [&] { return _upload_error || _fits(*waiting); });
                continue;
            }

            std::unique_lock guard(_mutex);
            const bool ready = _slots.front()->done;
            if (!ready) {
                if (_batch.empty() && _asked.empty() && _unsent.empty() && _finished.empty()) {
                    // Woken by a finished capture, budget that came free or a failed upload; a cancel or pause is
                    // seen at the next checkpoint.
                    _changed.wait_for(guard, std::chrono::milliseconds(200), [&] {
                        return _slots.front()->done || !_finished.empty() || _upload_error ||
                               (waiting && !walked && _fits(*waiting));
                    });
                    continue;
                }
                // Files captured ahead of a slow one (a capture being retried, a large file) are planned and
                // their missing chunks sent meanwhile; only their effects wait for their turn.
                if (!_changed.wait_for(guard, PLAN_GATHER_WAIT, [this] { return _slots.front()->done; })) {
                    guard.unlock();
                    _flush();
                }
                continue;
            }
            guard.unlock();
            std::shared_ptr<Slot> head = std::move(_slots.front());
            _slots.pop_front();
            _batch.push_back(std::move(head));
            if (_asked.size() >= PLAN_BATCH_SIZE || _slots.empty()) _flush();
        }
        _flush();
    }

    // Whether the chunk `id` counts as uploaded by the file whose turn it is: the plan reported it missing and no
    // earlier file counted it. The upload itself went out when the file's plan was answered.
    bool counts_as_uploaded(const std::string& id) { return _missing.count(id) && _counted.insert(id).second; }

    void upload(const std::shared_ptr<CaptureHold>& hold, std::size_t index) {
        {
            std::lock_guard guard(_mutex);
            ++_pending_uploads;
        }
        _uploads.submit([this, hold, index] {
            try {
                bool skip = false;
                {
                    std::lock_guard guard(_mutex);
                    skip = _stopping || _upload_error;
                }
                if (!skip) _engine.api->upload_cached_chunk(_session_id, hold->capture, index, _key.has_value());
            } catch (...) {
                std::lock_guard guard(_mutex);
                if (!_upload_error) _upload_error = std::current_exception();
            }
            std::lock_guard guard(_mutex);
            --_pending_uploads;
            _changed.notify_all();
        });
    }

    // Raises the first failure of an upload worker on the run thread; a cancel raises as a cancel.
    void check_uploads() {
        std::exception_ptr error;
        {
            std::lock_guard guard(_mutex);
            error = _upload_error;
        }
        if (!error) return;
        _engine._check_cancelled();
        std::rethrow_exception(error);
    }

    void finish_uploads() {
        for (;;) {
            _engine._check_cancelled();
            check_uploads();
            std::unique_lock guard(_mutex);
            if (_pending_uploads == 0) break;
            _changed.wait_for(guard, std::chrono::milliseconds(200), [this] { return _pending_uploads == 0; });
        }
        check_uploads();
    }

    // A capture's cache and budget come back (CaptureHold's destructor, any thread).
    void give_back(std::unique_ptr<platform::AnonymousFile> cache, std::uint64_t reserved, bool oversized) {
        if (cache) {
            try {
                cache->reset();
            } catch (const OsError&) {
                cache.reset();  // a cache that cannot be emptied is dropped; the next capture makes a new one
            }
        }
        {
            std::lock_guard guard(_mutex);
            _reserved -= reserved;
            if (oversized) _oversized_held = false;
            if (cache && _spare.size() < MAX_SPARE_CACHES) _spare.push_back(std::move(cache));
        }
        _changed.notify_all();
    }

private:
    // The next file of the selection, with what the selection reported on the way held back for its turn.
    std::shared_ptr<Slot> _walk(BackupEngine::FileSequence& files) {
        auto slot = std::make_shared<Slot>();
        struct Hold {
            BackupEngine& engine;
            ~Hold() { engine._deferred_warnings = nullptr; }
        } hold{_engine};
        _engine._deferred_warnings = &slot->events;
        std::optional<BackupEngine::SourceFile> item;
        for (;;) {
            item = files();
            if (!item) {
                slot->end = true;
                return slot;
            }
            // Every path passes the rules of the cloud restore before it is catalogued, case twins told apart;
            // what cannot be catalogued is one skipped item, reported at its turn.
            try {
                slot->relative = _catalogue_paths.admit(_image_prefix + item->relative);
                break;
            } catch (const ValueError& error) {
                _engine._warning("Skipped " + _image_prefix + item->relative + ": " + error.what(), true, false);
            }
        }
        std::error_code error;
        const auto size = std::filesystem::file_size(item->path, error);
        slot->reserved = (error ? 0 : static_cast<std::uint64_t>(size)) + CACHE_RESERVE;
        // A file larger than the whole budget counts as half of it: its cache is as large as it must be, and
        // the other half keeps the smaller files going beside it instead of leaving the other workers idle.
        if (slot->reserved > _engine.options().capture_cache_budget) {
            slot->reserved = _engine.options().capture_cache_budget / 2;
            slot->oversized = true;
        }
        slot->item = std::move(*item);
        return slot;
    }

    // Whether the slot's cache fits the budget beside what is held; called with the lock held.
    bool _fits(const Slot& slot) const {
        if (slot.oversized && _oversized_held) return false;
        return _reserved == 0 || _reserved + slot.reserved <= _engine.options().capture_cache_budget;
    }

    // Takes budget for the slot's cache.
    bool _admit(Slot& slot) {
        std::lock_guard guard(_mutex);
        if (!_fits(slot)) return false;
        _reserved += slot.reserved;
        if (slot.oversized) _oversized_held = true;
        return true;
    }

    void _start_capture(std::shared_ptr<Slot> slot) {
        _captures.submit([this, slot] {
            std::unique_ptr<platform::AnonymousFile> cache;
            {
                std::lock_guard guard(_mutex);
                if (!_spare.empty()) {
                    cache = std::move(_spare.back());
                    _spare.pop_back();
                }
            }
            bool keep_budget = false;
            try {
                CaptureOptions options;
                options.key = _key;
                options.salt = _salt;
                options.space = &_space;  // the captures beside it share the cache volume
                options.cancel = [this] {
                    if (stopping()) throw BackupCancelled(CANCELLED_MESSAGE);
                    _engine._check_cancelled();
                };
                // Retry notices wait for the file's turn, so they appear where a one-by-one run shows them.
                options.status = [&slot](const std::string& text) { slot->retry_statuses.push_back(text); };
                options.retry_wait = [this](double seconds) { _engine._retry_wait(seconds); };
                options.chunk_size = _engine._chunk_size;
                options.cache_folder = _engine._capture_directory;
                options.recycled = std::move(cache);
                FileCapture capture = capture_file(slot->item.path, slot->relative, std::move(options));
                slot->capture =
                    std::make_shared<CaptureHold>(std::move(capture), *this, slot->reserved, slot->oversized);
                keep_budget = true;
            } catch (const SourceReadError& error) {
                slot->skipped = error;
            } catch (...) {
                slot->error = std::current_exception();
            }
            slot->item.owned.reset();  // a database export's folder goes as soon as it is captured
            if (!keep_budget) give_back(nullptr, slot->reserved, slot->oversized);
            {
                std::lock_guard guard(_mutex);
                slot->done = true;
                _finished.push_back(slot);
            }
            _changed.notify_all();
        });
    }

    // Takes the captures finished since the last call, in any order, and gathers their content ids not planned
    // before.
    void _gather_finished() {
        std::vector<std::shared_ptr<Slot>> finished;
        {
            std::lock_guard guard(_mutex);
            finished.swap(_finished);
        }
        for (auto& slot : finished) {
            if (!slot->capture) continue;
            for (const auto& chunk : slot->capture->capture.manifest().at("chunks")) {
                const auto& id = chunk.at("content_id").get_ref<const std::string&>();
                if (_planned.insert(id).second) _asked.push_back(id);
            }
            _unsent.push_back(slot->capture);
        }
    }

    // Plans the gathered ids in one request per 1000, then sends every chunk of the gathered captures that a plan
    // reported missing and that no capture sent before.
    void _plan_and_send() {
        _gather_finished();
        if (!_asked.empty()) {
            const std::unordered_set<std::string> missing = _engine.api->plan_chunks(_session_id, _asked);
            _missing.insert(missing.begin(), missing.end());
            _asked.clear();
        }
        for (const auto& capture : _unsent) {
            const ordered_json& chunks = capture->capture.manifest().at("chunks");
            for (std::size_t index = 0; index < chunks.size(); ++index) {
                const auto& id = chunks[index].at("content_id").get_ref<const std::string&>();
                if (_missing.count(id) && _sent.insert(id).second) upload(capture, index);
            }
        }
        _unsent.clear();
    }

    bool stopping() {
        std::lock_guard guard(_mutex);
        return _stopping;
    }

    // Plans and sends what the finished captures hold, then applies the files whose turn has come, in order.
    void _flush() {
        _plan_and_send();
        while (!_batch.empty()) {
            std::shared_ptr<Slot> slot = std::move(_batch.front());
            _batch.pop_front();
            for (const auto& event : slot->events) {
                if (event.warning)
                    _engine._warning(event.text, event.skipped, event.retryable);
                else
                    _engine.status(event.text);
            }
            if (slot->end) continue;
            _engine.status("Capturing stable file " + group_thousands((*_captured_count)() + 1) + " of approximately " +
                           group_thousands(_estimated) + ": " + slot->relative);
            for (const auto& text : slot->retry_statuses) _engine.status(text);
            if (slot->error) std::rethrow_exception(slot->error);
            if (slot->skipped) {
                _engine._warning(std::string("Skipped ") + slot->skipped->what(), true, slot->skipped->retryable);
                continue;
            }
            CapturedFile file{slot->relative, std::move(slot->capture)};
            slot.reset();
            (*_on_file)(file);
        }
    }

    BackupEngine& _engine;
    const std::string _session_id;
    const std::optional<ChunkKey>& _key;
    const std::optional<std::string>& _salt;
    const std::string _image_prefix;
    CataloguePaths _catalogue_paths;  // the walk's admitted paths; the run thread alone uses it
    long long _estimated = 0;
    const std::function<void(CapturedFile&)>* _on_file = nullptr;
    const std::function<long long()>* _captured_count = nullptr;

    // Run thread only.
    std::deque<std::shared_ptr<Slot>> _slots;           // walked and admitted, in selection order
    std::deque<std::shared_ptr<Slot>> _batch;           // captured, waiting for their plan
    std::vector<std::string> _asked;                    // ids of finished captures not planned before
    std::vector<std::shared_ptr<CaptureHold>> _unsent;  // finished captures whose missing chunks are not sent yet
    std::unordered_set<std::string> _planned;
    std::unordered_set<std::string> _missing;
    std::unordered_set<std::string> _sent;     // chunks given to the upload workers
    std::unordered_set<std::string> _counted;  // chunks counted as uploaded, by the first file in order

    // Shared with the workers.
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _stopping = false;
    std::uint64_t _reserved = 0;
    bool _oversized_held = false;  // one file larger than the budget at a time
    std::vector<std::unique_ptr<platform::AnonymousFile>> _spare;
    // What the captures in flight still write into their caches, counted in each one's free-space check.
    CaptureSpace _space;
    std::vector<std::shared_ptr<Slot>> _finished;  // captures done since the run thread last looked
    std::size_t _pending_uploads = 0;
    std::exception_ptr _upload_error;

    // Declared last, so they are stopped (in the destructor) while everything above still exists.
    WorkerPool _uploads;
    WorkerPool _captures;
};

namespace {

CaptureHold::~CaptureHold() { owner.give_back(capture.release_cache(), reserved, oversized); }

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

ordered_json BackupEngine::_backup_cloud(const BackupSet& set, const std::optional<std::string>& password) {
    const bool image = set.is_image();
    std::vector<std::filesystem::path> sources = _sources(set);
    std::string image_prefix;
    if (image) {
        const std::filesystem::path image_folder = _create_image(set);
        const std::filesystem::path target_root =
            platform::image_target_folder(validate_image_target(image_target_of(set)));
        sources = {image_folder};
        // The caches of image files are as large as the images, so they live on the image target, not in the
        // system's temporary folder.
        safe_output(target_root, ".halvane-state/capture/.path-check");
        const auto capture_folder = target_root / ".halvane-state" / "capture";
        std::error_code error;
        std::filesystem::create_directories(capture_folder, error);
        if (error) throw os_error(error, capture_folder);
        _capture_directory = capture_folder;
        image_prefix = "WindowsImageBackup/" + utf8_text(image_folder.filename()) + "/";
    }
    if (sources.empty()) throw std::runtime_error(NO_SOURCES);

    std::optional<ChunkKey> key;
    std::optional<std::string> salt;
    if (set.encryption().mode == "client") {
        if (!password || password->empty()) throw std::runtime_error(NEEDS_PASSWORD);
        salt = set.encryption().salt;
        status(DERIVING_KEY);
        key = derive_key(*password, *salt);
    }
    if (!api) throw std::runtime_error(NO_SERVICE);

    const ordered_json session = api->start_session(set.id());
    const std::string session_id = session.at("id").get<std::string>();
    try {
        if (protocol_version(session) < 3) throw std::runtime_error(OLD_PROTOCOL);
        _chunk_size = cloud_chunk_size(session);

        const std::string snapshot_mode = image ? "off" : set.snapshot_mode();
        SnapshotSources scope(
            sources, snapshot_mode.empty() ? "auto" : snapshot_mode, status,
            [this](const std::string& message) { _warning(message); }, _options.snapshot_settings, &_late_helpers);
        const long long estimated = _estimate_work(scope.mapping()).first;
        const double estimate_divisor = static_cast<double>(std::max(1LL, estimated));
        const auto report_capture = [&](double files_done) {
            progress(std::min(CAPTURE_SHARE, CAPTURE_SHARE * files_done / estimate_divisor));
        };

        std::vector<ordered_json> manifests;
        long long total_bytes = 0;
        long long uploaded_bytes = 0;
        {
            CloudPipeline pipeline(*this, session_id, key, salt, image_prefix);
            pipeline.run(
                _mapped_files(scope.mapping(), set), estimated,
                [&](CapturedFile& file) {
                    const ordered_json& manifest = file.capture->capture.manifest();
                    const ordered_json& chunks = manifest.at("chunks");
                    const double finished = static_cast<double>(manifests.size());
                    const long long file_size = manifest.at("size_bytes").get<long long>();
                    const double size_divisor = static_cast<double>(std::max(1LL, file_size));
                    long long accounted = 0;
                    for (std::size_t index = 0; index < chunks.size(); ++index) {
                        _check_cancelled();
                        pipeline.check_uploads();
                        const ordered_json& chunk = chunks[index];
                        const long long plain = chunk.at("size").get<long long>();
                        accounted += plain;
                        const auto& id = chunk.at("content_id").get_ref<const std::string&>();
                        if (pipeline.counts_as_uploaded(id)) {
                            status("Uploading captured changes from " + file.relative);
                            uploaded_bytes += plain;
                        }
                        report_capture(finished + static_cast<double>(accounted) / size_divisor);
                    }
                    manifests.push_back(manifest);
                    total_bytes += file_size;
                    report_capture(static_cast<double>(manifests.size()));
                    status("Captured " + group_thousands(static_cast<long long>(manifests.size())) + " files · " +
                           group_thousands(total_bytes) + " logical bytes · " + group_thousands(uploaded_bytes) +
                           " changed bytes uploaded");
                },
                [&] { return static_cast<long long>(manifests.size()); });
            // Every chunk the catalogue names is on the service before the catalogue goes up.
            pipeline.finish_uploads();
        }
        scope.leave();

        if (manifests.empty() && _counters.skipped_files > 0) {
            std::vector<std::string> first(
                _counters.warnings.begin(),
                _counters.warnings.begin() + static_cast<long>(std::min<std::size_t>(5, _counters.warnings.size())));
            throw SourceReadError("No files could be protected. " + join(first, "\n"),
                                  _counters.retryable_skipped_files > 0);
        }

        _check_cancelled();
        progress(0.95);
        status("Saving the catalogue for " + group_thousands(static_cast<long long>(manifests.size())) +
               " files. Keep Halvane open…");
        ordered_json result = api->finalize(session_id, manifests, total_bytes, _report());
        const auto answer_status = result.find("status");
        const std::string final_status =
            answer_status != result.end() && answer_status->is_string() ? answer_status->get<std::string>() : "";
        status("Backup " + final_status + ". " + group_thousands(total_bytes - uploaded_bytes) +
               " unchanged bytes reused; " + std::to_string(_counters.skipped_files) + " skipped files/folders.");
        progress(1.0);
        result["retryable_skipped_files"] = _counters.retryable_skipped_files;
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
