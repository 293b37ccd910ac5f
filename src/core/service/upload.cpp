// The upload-session calls of HalvaneAPI: opening a session with its lease thread, planning, chunk uploads from
// the capture cache, the catalogue in parts and the commit with its confirmation, and failing or cancelling.
#include "core/service/upload.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "core/capture/capture.h"
#include "core/service/api.h"
#include "platform/platform.h"
#include "util/hashing.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane {

namespace {

// Catalogue pieces can be as small as one comma, so `finalize` gathers about this much before each
// write to the temporary file.
constexpr std::size_t CATALOGUE_WRITE_BUFFER = 1048576;
constexpr std::size_t CACHE_READ_BLOCK = 1048576;

// The id is escaped with its dots, so "../x" becomes "%2E%2E%2Fx" and stays a single path segment.
std::string session_path(const std::string& session_id) {
    return "/api/v1/backups/sessions/" + path_segment(session_id);
}

std::string dump_compact(const ordered_json& value) {
    try {
        return value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        throw ValueError("The backup catalogue contains a name that is not valid UTF-8 text.");
    }
}

// Decides in _commit_or_confirm whether a session counts as committed. A record that is no object,
// or has no text status, is simply not final.
bool final_status(const ordered_json& record) {
    const auto status = record.find("status");
    return status != record.end() && status->is_string() &&
           (*status == "complete" || *status == "warning" || *status == "partial");
}

// The chunk buffer of the calling thread, kept between uploads so a run allocates it once.
struct ChunkBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    // Growing drops the old contents and invalidates earlier pointers, and the new bytes are
    // uninitialized, so the caller must fill what it uses. The capacity is changed only after the
    // allocation succeeded.
    char* reserve(std::size_t size) {
        if (size > capacity) {
            data = std::make_unique_for_overwrite<char[]>(size);
            capacity = size;
        }
        return data.get();
    }
};

}  // namespace

// A lease of 120.9 seconds is cut to 120 and gives 30; one of 10 gives 2, raised to 5; one of 600
// gives 150, lowered to 60. Zero, negative and NaN values count as 0 and give 5.
std::chrono::seconds lease_interval(double lease_seconds) {
    const long long whole = lease_seconds > 0 ? static_cast<long long>(std::floor(lease_seconds)) : 0;
    return std::chrono::seconds(std::clamp(whole / 4, 5LL, 60LL));
}

// Numbers are cut towards zero, so 3.9 reads as 3, and text that parses as a whole number counts
// too. Everything else falls back to 1, which start_session refuses as too old.
long long protocol_version(const ordered_json& record) {
    if (!record.is_object()) return 1;
    const auto version = record.find("backup_protocol_version");
    if (version == record.end() || version->is_null()) return 1;
    if (version->is_number()) return static_cast<long long>(version->get<double>());
    if (version->is_string())
        if (auto number = parse_whole_number(version->get<std::string>())) return *number;
    return 1;
}

// Two files a and b, a total of 5 and an empty report give
// {"files":[a,b],"total_bytes":5,"warnings":[],"warning_count":0,"skipped_files":0,"retryable_skipped_files":0}.
// An invalid text can throw after earlier pieces were handed over, so the receiver must be ready
// to discard what it has.
void encode_catalogue(const std::vector<ordered_json>& files, long long total_bytes, const ordered_json& report,
                      const std::function<void(std::string_view piece)>& piece) {
    // A member present in the report is taken as it is, even when null; the fallback serves only
    // an absent member or a report that is no object.
    auto member = [&](const char* key, const ordered_json& fallback) {
        if (report.is_object())
            if (auto found = report.find(key); found != report.end()) return *found;
        return fallback;
    };
    piece("{\"files\":[");
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) piece(",");
        // Each file entry is encoded and handed on by itself, so the whole catalogue text never
        // has to exist in memory at once.
        piece(dump_compact(files[i]));
    }
    std::string tail = "],\"total_bytes\":" + std::to_string(total_bytes);
    tail += ",\"warnings\":" + dump_compact(member("warnings", ordered_json::array()));
    tail += ",\"warning_count\":" + dump_compact(member("warning_count", 0));
    tail += ",\"skipped_files\":" + dump_compact(member("skipped_files", 0));
    tail += ",\"retryable_skipped_files\":" + dump_compact(member("retryable_skipped_files", 0));
    tail += "}";
    piece(tail);
}

// The protocol version is checked before anything is opened, so a server that is too old is left
// without a session to clean up.
ordered_json HalvaneAPI::start_session(const std::string& backup_set_id) {
    if (protocol_version(account()) < 3) throw ApiError(PROTOCOL_UPDATE_MESSAGE);
    const ordered_json device_id = config.setting("device_id");
    RequestOptions options;
    options.json =
        ordered_json{{"device_id", device_id}, {"backup_set_id", backup_set_id}, {"heartbeat_capable", true}};
    // Every such POST asks for a new session, so it is marked as not fit for repeating.
    options.retry_safe = false;
    ordered_json session = _request_json("POST", "/api/v1/backups/sessions", options);
    // All later calls build their path from this id, so an answer without a text id is refused
    // here.
    if (!session.is_object() || !session.contains("id") || !session["id"].is_string())
        throw ApiError("The server did not return an upload session. Please retry or contact your administrator.");
    double lease_seconds = 0;
    if (auto lease = session.find("lease_seconds"); lease != session.end() && lease->is_number())
        lease_seconds = lease->get<double>();
    // A missing or non-numeric lease leaves 0, and then no heartbeat thread is started.
    if (lease_seconds != 0) _start_lease(session["id"].get<std::string>(), lease_seconds);
    return session;
}

// Signals an earlier heartbeat to stop, then starts one that posts to the session at each interval
// until it is stopped or the server turns it away. The stop signal is shared by the thread, its
// callbacks and _lease_stop, so it outlives a reset of any one holder.
void HalvaneAPI::_start_lease(const std::string& session_id, double lease_seconds) {
    stop_lease();
    auto stop = std::make_shared<Signal>();
    const std::chrono::milliseconds interval = lease_interval_override.value_or(lease_interval(lease_seconds));
    // The thread takes a pointer to the configuration and not to this object, so the configuration
    // has to stay alive while the thread uses it.
    ClientConfig* shared_config = &config;
    const std::string path = session_path(session_id) + "/heartbeat";
    std::thread thread([shared_config, stop, path, interval] {
        platform::set_thread_name(LEASE_THREAD_NAME);
        // Its own client and HTTP session, without the run's control: nothing the run does holds or cancels it.
        HalvaneAPI client(*shared_config);
        // Pauses inside the heartbeat's own client wait on the stop signal, so stop_lease cuts
        // them short. Seconds become whole milliseconds: 1.5 waits 1500.
        client.sleep_override = [stop](double seconds) {
            stop->wait_for(std::chrono::milliseconds(std::llround(seconds * 1000)));
        };
        RequestOptions options;
        options.timeout = 15;
        options.retry_safe = true;
        options.ignore_control = true;
        options.abort = [stop] { return stop->is_set(); };
        // The wait comes first, so the first beat goes out one interval after the start, and a
        // stop during the wait ends the loop without another beat.
        while (!stop->wait_for(interval)) {
            try {
                client._request("POST", path, options);
            } catch (const ApiError& error) {
                // After a stop the error is most likely just the aborted request, so it is not
                // logged.
                if (stop->is_set()) break;
                const int status = error.status_code.value_or(0);
                // These answers end the heartbeat for good. Others, such as 500 or no status at
                // all (read as 0), are logged and the next beat is tried after the usual interval.
                if (status == 401 || status == 403 || status == 404 || status == 409 || status == 410) break;
                log::warning("upload", std::string(LEASE_UNAVAILABLE_LOG) + ": " + error.what());
            } catch (const std::exception& error) {
                // An exception leaving a thread function ends the whole process, so other errors
                // of a beat are logged and the loop goes on.
                log::warning("upload", std::string(LEASE_FAILED_LOG) + ": " + error.what());
            }
        }
    });
    // Locked only here because stop_lease above takes the same mutex.
    std::lock_guard guard(_lease_mutex);
    _lease_stop = stop;
    _lease_threads.push_back(std::move(thread));
}

// Only signals and does not wait for the thread; a beat in flight sees the signal through its
// abort function. A second call finds no signal and does nothing, which `fail` and `finalize` rely
// on when stops overlap.
void HalvaneAPI::stop_lease() {
    std::lock_guard guard(_lease_mutex);
    if (_lease_stop) _lease_stop->set();
    _lease_stop.reset();
}

// Reads the stop signal, not the state of the thread: it tells whether a lease was started and not
// yet stopped.
bool HalvaneAPI::lease_running() const {
    std::lock_guard guard(_lease_mutex);
    return _lease_stop && !_lease_stop->is_set();
}

// Asks in batches and merges the answers into one set: 2500 ids make three requests, for 0 to 999,
// 1000 to 1999 and 2000 to 2499. An empty list sends nothing and returns an empty set.
std::unordered_set<std::string> HalvaneAPI::plan_chunks(const std::string& session_id,
                                                        const std::vector<std::string>& content_ids) {
    std::unordered_set<std::string> missing;
    for (std::size_t start = 0; start < content_ids.size(); start += PLAN_BATCH_SIZE) {
        const std::size_t end = std::min(content_ids.size(), start + PLAN_BATCH_SIZE);
        RequestOptions options;
        options.json = ordered_json{
            {"content_ids", std::vector<std::string>(content_ids.begin() + start, content_ids.begin() + end)}};
        options.retry_safe = true;
        const ordered_json answer = _request_json("POST", session_path(session_id) + "/plan", options);
        if (auto found = answer.find("missing"); answer.is_object() && found != answer.end() && found->is_array())
            for (const auto& id : *found)
                if (id.is_string()) missing.insert(id.get<std::string>());
    }
    return missing;
}

ordered_json HalvaneAPI::upload_chunk(const std::string& session_id, const std::string& content_id,
                                      std::string_view body, bool encrypted, const std::string& cipher_sha256) {
    RequestOptions options;
    // Only a view is passed on, so the caller's memory must stay unchanged until this call
    // returns.
    options.body = body;
    options.timeout = 180;
    // A cancel ends a chunk body in flight at once, so the run can cancel its session without waiting for it.
    if (control) options.abort = [running = control] { return running->is_cancelled(); };
    // The digest must be that of the bytes in `body` as sent, after any encryption;
    // upload_cached_chunk computes it from the very buffer it passes.
    options.headers = {{"Content-Type", "application/octet-stream"},
                       {"X-Vessa-Encrypted", encrypted ? "true" : "false"},
                       {"X-Cipher-SHA256", cipher_sha256}};
    const HttpResponse answer =
        _request("PUT", session_path(session_id) + "/chunks/" + path_segment(content_id), options);
    // The engine does not use the answer; one without a JSON body is no failure.
    return parse_json(answer.body).value_or(ordered_json::object());
}

// Entry `index` of the manifest's chunks and entry `index` of the offsets describe the same chunk,
// so the two lists must stay in step. An index out of range throws.
ordered_json HalvaneAPI::upload_cached_chunk(const std::string& session_id, FileCapture& capture, std::size_t index,
                                             bool encrypted) {
    const ordered_json& chunk = capture.manifest().at("chunks").at(index);
    const auto [offset, length] = capture.offsets().at(index);
    // The buffer belongs to the calling thread and is reused by its next chunk, which is fine
    // because upload_chunk has returned by then.
    char* data = platform::thread_cache<ChunkBuffer>().reserve(static_cast<std::size_t>(length));
    Sha256 digest;
    std::size_t done = 0;
    // Reading and hashing share one pass. A chunk of 2.5 MiB is asked for as 1, 1 and 0.5 MiB, and
    // a short read just makes the next round start further on.
    while (done < length) {
        const std::size_t want = std::min<std::size_t>(CACHE_READ_BLOCK, length - done);
        const std::size_t got = capture.cache().read_at(offset + done, data + done, want);
        // No bytes before the length is reached means that the cache ends early; throwing here
        // keeps a partial chunk from being sent.
        if (got == 0) throw std::runtime_error(CAPTURE_INCOMPLETE_MESSAGE);
        digest.update(data + done, got);
        done += got;
    }
    return upload_chunk(session_id, chunk.at("content_id").get<std::string>(),
                        std::string_view(data, static_cast<std::size_t>(length)), encrypted, to_hex(digest.final()));
}

ordered_json HalvaneAPI::session_state(const std::string& session_id) {
    RequestOptions options;
    options.timeout = 30;
    return _request_json("GET", session_path(session_id), options);
}

ordered_json HalvaneAPI::finalize(const std::string& session_id, const std::vector<ordered_json>& files,
                                  long long total_bytes, const ordered_json& report) {
    // The heartbeat goes on while the catalogue is written, sent and committed, and is stopped on
    // every way out, exceptions included.
    struct LeaseStop {
        HalvaneAPI& api;
        ~LeaseStop() { api.stop_lease(); }
    } lease_stop{*this};

    // Counted before the temporary file is made, so an oversized set fails without any disk work.
    if (files.size() > MAX_CATALOGUE_FILES) throw ApiError(TOO_MANY_FILES_MESSAGE);

    auto catalogue =
        std::make_unique<platform::AnonymousFile>(std::filesystem::temp_directory_path(), CATALOGUE_PREFIX);
    Sha256 whole;
    std::uint64_t size = 0;
    std::string pending;
    pending.reserve(CATALOGUE_WRITE_BUFFER);
    // One pass hashes, measures and spools the text, so the digest and size given to the commit
    // describe exactly what is in the file.
    encode_catalogue(files, total_bytes, report, [&](std::string_view piece) {
        if (control) control->checkpoint();
        whole.update(piece);
        size += piece.size();
        // A catalogue of exactly the limit passes; the first piece that goes beyond it throws
        // before it is buffered.
        if (size > MAX_CATALOGUE_BYTES) throw ApiError(CATALOGUE_TOO_LARGE_MESSAGE);
        pending.append(piece);
        if (pending.size() >= CATALOGUE_WRITE_BUFFER) {
            catalogue->write(pending.data(), pending.size());
            pending.clear();
        }
    });
    // Writes the remainder that never filled the buffer; without it the read-back below would come
    // up short.
    if (!pending.empty()) catalogue->write(pending.data(), pending.size());
    pending = std::string();
    const std::string sha256 = to_hex(whole.final());

    // Writing left the position at the end, and the parts are read from the start.
    catalogue->rewind();
    std::string part(CATALOGUE_PART_BYTES, '\0');
    long long part_count = 0;
    // A catalogue of 1200000 bytes goes out as parts of 524288, 524288 and 151424. part_count is
    // the number of the next part during the loop, from 0, and the total of 3 after it.
    for (std::uint64_t sent = 0; sent < size;) {
        std::size_t filled = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CATALOGUE_PART_BYTES, size - sent));
        // A read may return less than asked, so the part is filled completely before it is sent;
        // only the last part can be shorter than CATALOGUE_PART_BYTES.
        while (filled < want) {
            const std::size_t got = catalogue->read(part.data() + filled, want - filled);
            if (got == 0) throw std::runtime_error("The temporary backup catalogue could not be read back.");
            filled += got;
        }
        const std::string_view bytes(part.data(), filled);
        RequestOptions options;
        options.body = bytes;
        options.timeout = 180;
        // This digest covers the one part, while the commit carries the digest of the whole
        // catalogue.
        options.headers = {{"Content-Type", "application/octet-stream"}, {"X-Manifest-SHA256", sha256_hex(bytes)}};
        _request("PUT", session_path(session_id) + "/manifest/" + std::to_string(part_count), options);
        ++part_count;
        sent += filled;
    }
    // Gives up the temporary file before the commit, which can take minutes with its polls.
    catalogue.reset();

    if (control) control->begin_commit();
    return _commit_or_confirm(session_id, part_count, static_cast<long long>(size), sha256);
}

// Returns either the answer to the commit or, when that was lost, the session record that shows
// the commit took effect; callers must accept both forms.
ordered_json HalvaneAPI::_commit_or_confirm(const std::string& session_id, long long part_count, long long size_bytes,
                                            const std::string& sha256) {
    RequestOptions options;
    options.json = ordered_json{{"part_count", part_count}, {"size_bytes", size_bytes}, {"sha256", sha256}};
    options.timeout = 300;
    options.retry_safe = true;
    try {
        return _request_json("POST", session_path(session_id) + "/commit", options);
    } catch (const ApiError& error) {
        // Only a connection failure or a 423 leaves the outcome open. Any other error is a clear
        // refusal and goes on to the caller unchanged.
        if (!error.connection_error && error.status_code != 423) throw;
        // The service may have committed although its answer was lost: its session state decides.
        const ApiError commit_error = error;
        for (int poll = 1; poll <= COMMIT_POLLS; ++poll) {
            ordered_json state;
            // When the state cannot be read either, the loop ends and the caller gets the commit's
            // error, not the one from this query.
            try {
                state = session_state(session_id);
            } catch (const ApiError&) {
                break;
            }
            if (final_status(state)) return state;
            const auto status = state.is_object() ? state.find("status") : state.end();
            // Only "uploading" can still turn into a final status; anything else, or no status,
            // ends the polling.
            if (status == state.end() || *status != "uploading") break;
            // There is no wait after the last poll, so 20 polls with 3 seconds between them pause
            // for 57 seconds at most.
            if (poll < COMMIT_POLLS) _wait(COMMIT_POLL_SECONDS, true);
        }
        throw commit_error;
    }
}

// Stops the heartbeat first, so the lease is not renewed for a session being given up. An ApiError
// from the report itself is logged and not thrown, so it cannot hide the error that ended the run.
void HalvaneAPI::fail(const std::string& session_id, const std::string& error) {
    stop_lease();
    RequestOptions options;
    options.json = ordered_json{{"error_message", cut_code_points(error, FAIL_TEXT_LIMIT)}};
    options.timeout = 20;
    options.retry_safe = false;
    // The run may already be cancelled at this point, and the report has to go out all the same.
    options.ignore_control = true;
    try {
        _request("POST", session_path(session_id) + "/fail", options);
    } catch (const ApiError& failure) {
        // The error that made the run fail is what the caller reports.
        log::warning("upload", std::string("Could not report the failed upload session: ") + failure.what());
    }
}

void HalvaneAPI::cancel_session(const std::string& session_id) {
    stop_lease();
    RequestOptions options;
    options.timeout = 20;
    options.retry_safe = true;
    options.ignore_control = true;
    try {
        _request("POST", session_path(session_id) + "/cancel", options);
    } catch (const ApiError& error) {
        // When the cancel call meets a 404, the session is reported as failed with the
        // cancellation as its reason. `fail` stops the lease once more, which does nothing.
        if (error.status_code == 404) {
            fail(session_id, CANCELLED_BY_USER);
            return;
        }
        log::warning("upload", std::string("Could not cancel the upload session: ") + error.what());
    }
}

// Unlike cancel_session this leaves the lease of this object alone, returns the server's answer
// and lets errors reach the caller.
ordered_json HalvaneAPI::cancel_server_attempt(const std::string& session_id) {
    RequestOptions options;
    options.timeout = 30;
    options.retry_safe = true;
    options.ignore_control = true;
    return _request_json("POST", session_path(session_id) + "/cancel", options);
}

}  // namespace halvane
