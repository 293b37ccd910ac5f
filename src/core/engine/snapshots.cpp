// Volume snapshots for one backup run. The helper's line protocol: it writes one JSON line with "path" (or
// "error"), holds the snapshot while its input stays open, and ends with "REMOVED" or "CLEANUP_FAILED".
#include "core/engine/snapshots.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "util/errors.h"
#include "util/json_io.h"
#include "util/log.h"
#include "util/text.h"

namespace halvane {
namespace {

constexpr const char* LOG = "snapshots";

const char* const NETWORK_SHARE_MESSAGE = "Network shares cannot be snapshotted by this client";
const char* const NO_HELPER_MESSAGE = "Volume snapshots are unavailable on this computer";
const char* const UNAVAILABLE_MESSAGE =
    "Windows snapshot unavailable; check administrator rights, VSS and free disk space";
const char* const CLEANUP_RUNNING_MESSAGE = "VSS cleanup is still running; check Windows shadow-copy storage";
const char* const REMOVAL_UNCONFIRMED_MESSAGE =
    "Windows could not confirm removal of this run's snapshot; check shadow-copy storage";
const char* const NO_ADMIN_MESSAGE =
    "Windows snapshots unavailable: run Halvane as administrator for VSS. Using checked per-file capture; live "
    "databases are skipped.";

// How long a helper ended by force may take to be gone.
constexpr std::chrono::milliseconds KILL_WAIT{5000};

// Whether a JSON value counts as set: not null, false, zero or empty.
bool is_set(const ordered_json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number()) return value.get<long long>() != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// The snapshot path that the helper's first line reports, or nullopt when the line reports none.
std::optional<std::string> reported_path(const std::optional<std::string>& line) {
    if (!line) return std::nullopt;
    std::string_view text = *line;
    // A byte-order mark is what a UTF-8 console stream may put first; it is no part of the answer.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const auto answer = parse_json(text);
    if (!answer || !answer->is_object()) return std::nullopt;
    if (const auto error = answer->find("error"); error != answer->end() && is_set(*error)) return std::nullopt;
    const auto path = answer->find("path");
    if (path == answer->end() || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
    return path->get<std::string>();
}

// The part of `source` below the volume mounted at `mount`, compared by the platform's rules.
std::filesystem::path below_mount(const std::filesystem::path& source, const std::filesystem::path& mount) {
    const auto absolute = platform::normal_path(platform::absolute_path(source));
    auto root = platform::normal_path(mount);
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    std::filesystem::path prefix;
    for (auto part = absolute.begin(); part != absolute.end(); ++part) {
        prefix /= *part;
        if (!platform::same_path(prefix, root)) continue;
        std::filesystem::path rest;
        for (++part; part != absolute.end(); ++part)
            if (!part->empty()) rest /= *part;
        return rest;
    }
    throw std::runtime_error("The source does not lie under its volume's mount point " + utf8_text(mount));
}

void tell(const SnapshotSources::Callback& callback, const std::string& message) {
    if (callback) callback(message);
}

}  // namespace

SnapshotSettings default_snapshot_settings() {
    SnapshotSettings settings;
    settings.helper = [](const std::filesystem::path& mount_point) {
        return platform::snapshot_helper_command(mount_point);
    };
    settings.is_admin = [] { return platform::is_admin(); };
    return settings;
}

std::filesystem::path volume_path(const std::filesystem::path& source) {
    const auto& text = source.native();
    if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') throw std::runtime_error(NETWORK_SHARE_MESSAGE);
    return platform::volume_path(source);
}

// ---- ShadowLease -----------------------------------------------------------------------------------------

// What the lease and its reader thread share. The reader holds its own reference, so a reader that has to be
// left behind never touches freed memory.
struct SnapshotHelper {
    explicit SnapshotHelper(const platform::Command& command) : process(command.program, command.arguments) {}

    platform::ChildProcess process;
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    std::optional<std::string> first_line;
};

namespace {

// Joins the reader of a helper whose output has closed; detaches it when something the helper started and that
// escaped its process tree still holds the output open.
void finish_reader(SnapshotHelper& helper, std::thread& reader) {
    if (!reader.joinable()) return;
    bool ended = false;
    {
        std::unique_lock lock(helper.mutex);
        ended = helper.arrived.wait_for(lock, KILL_WAIT, [&] { return helper.done; });
    }
    if (ended) {
        reader.join();
    } else {
        log::warning(LOG, "A snapshot helper's output is still open; its reader finishes on its own");
        reader.detach();
    }
}

}  // namespace

// ---- LateHelpers -----------------------------------------------------------------------------------------

LateHelpers::~LateHelpers() { end(); }

void LateHelpers::keep(std::shared_ptr<SnapshotHelper> helper, std::thread&& reader) {
    _kept.emplace_back(std::move(helper), std::move(reader));
}

void LateHelpers::end() noexcept {
    for (auto& [helper, reader] : _kept) {
        try {
            if (!helper->process.wait_for(std::chrono::milliseconds(0))) {
                // The run is over and the user was told to check shadow-copy storage; a helper that is still
                // busy now is not let to outlive the run with whatever it started.
                log::warning(LOG, "A snapshot helper still running at the end of the run is ended");
                helper->process.kill();
                helper->process.wait_for(KILL_WAIT);
            }
        } catch (const std::exception& error) {
            log::warning(LOG, error.what());
        }
        finish_reader(*helper, reader);
    }
    _kept.clear();
}

ShadowLease::ShadowLease(const std::filesystem::path& volume, const SnapshotSettings& settings, LateHelpers& late)
    : _late(late), _release_timeout(settings.release_timeout) {
    std::optional<platform::Command> command;
    if (settings.helper) command = settings.helper(volume);
    if (!command) throw std::runtime_error(NO_HELPER_MESSAGE);
    _helper = std::make_shared<SnapshotHelper>(*command);

    // A pipe read cannot be given a time-out, so the first line is read on a thread of its own.
    try {
        _reader = std::thread([helper = _helper] {
            platform::set_thread_name("HalvaneSnapshot");
            std::optional<std::string> line;
            try {
                line = helper->process.read_line();
            } catch (const std::exception& error) {
                log::warning(LOG, error.what());
            }
            {
                std::lock_guard lock(helper->mutex);
                helper->first_line = std::move(line);
                helper->done = true;
            }
            helper->arrived.notify_all();
        });
    } catch (...) {
        _abandon();
        throw;
    }

    std::optional<std::string> line;
    bool answered = false;
    {
        std::unique_lock lock(_helper->mutex);
        answered = _helper->arrived.wait_for(lock, settings.answer_timeout, [this] { return _helper->done; });
        if (answered) line = _helper->first_line;
    }
    if (answered) _reader.join();
    const auto reported = reported_path(line);
    if (!reported) {
        _abandon();
        throw std::runtime_error(UNAVAILABLE_MESSAGE);
    }
    path = path_from_utf8(*reported);
    path += std::filesystem::path::preferred_separator;
}

ShadowLease::~ShadowLease() {
    try {
        close();
    } catch (const std::exception& error) {
        log::warning(LOG, error.what());
    }
}

void ShadowLease::close() {
    if (_closed) return;
    _closed = true;
    auto& process = _helper->process;
    process.close_input();
    if (!process.wait_for(_release_timeout)) {
        // Ended now it could leave its snapshot behind; with its input closed it still removes it, and the run
        // ends whatever is left of it when the run itself ends.
        _late.keep(_helper);
        throw std::runtime_error(CLEANUP_RUNNING_MESSAGE);
    }
    if (process.read_rest().find("REMOVED") == std::string::npos) throw std::runtime_error(REMOVAL_UNCONFIRMED_MESSAGE);
}

// Gives up on a helper that reported no snapshot. Closing its input lets it remove a snapshot it made late; one
// that does not end within the release wait goes on doing so, held by the run's LateHelpers with its reader.
void ShadowLease::_abandon() noexcept {
    _closed = true;
    auto& process = _helper->process;
    bool ended = true;
    try {
        process.close_input();
        ended = process.wait_for(_release_timeout).has_value();
    } catch (const std::exception& error) {
        log::warning(LOG, error.what());
    }
    if (!ended) {
        try {
            _late.keep(_helper, std::move(_reader));
            return;
        } catch (const std::exception& error) {
            // Out of memory for one more entry: the helper cannot be left without an owner.
            log::warning(LOG, error.what());
            process.kill();
            process.wait_for(KILL_WAIT);
        }
    }
    finish_reader(*_helper, _reader);
}

// ---- SnapshotSources -------------------------------------------------------------------------------------

SnapshotSources::SnapshotSources(std::vector<std::filesystem::path> sources, std::string mode, Callback status,
                                 Callback warning, SnapshotSettings settings, LateHelpers* late)
    : _sources(std::move(sources)),
      _mode(std::move(mode)),
      _status(std::move(status)),
      _warning(std::move(warning)),
      _settings(std::move(settings)),
      _late(late ? *late : _own_late) {
    if (_mode != "auto" && _mode != "required" && _mode != "off") throw ValueError("Invalid snapshot mode");
    try {
        _enter();
    } catch (...) {
        leave();
        throw;
    }
}

SnapshotSources::~SnapshotSources() { leave(); }

void SnapshotSources::_enter() {
    const bool admin = _settings.is_admin && _settings.is_admin();
    if (_mode != "off" && !admin) {
        if (_mode == "required") throw std::runtime_error(NO_ADMIN_MESSAGE);
        tell(_warning, NO_ADMIN_MESSAGE);
        for (const auto& source : _sources) _mapping.push_back({source, source, false});
        return;
    }
    for (const auto& source : _sources) {
        if (_mode == "off") {
            _mapping.push_back({source, source, false});
            continue;
        }
        // Only finding the volume and making its lease fall back to live reading; a failing callback does not.
        const auto unavailable = [&](const std::exception& error) {
            const std::string text = utf8_text(source);
            if (_mode == "required")
                throw std::runtime_error("Required snapshot unavailable for " + text + ": " + error.what());
            tell(_warning,
                 "Snapshot unavailable for " + text + ": " + error.what() + ". Using checked per-file capture.");
            _mapping.push_back({source, source, false});
        };
        std::filesystem::path mount;
        ShadowLease* lease = nullptr;
        try {
            mount = volume_path(source);
            for (auto& [mount_point, held] : _leases)
                if (platform::same_path(mount_point, mount)) lease = held.get();
        } catch (const std::exception& error) {
            unavailable(error);
            continue;
        }
        if (!lease) {
            tell(_status, "Creating filesystem snapshot for " + utf8_text(mount));
            try {
                // A volume whose snapshot failed gets no entry, so its next source tries again.
                auto made = std::make_unique<ShadowLease>(mount, _settings, _late);
                lease = made.get();
                _leases.emplace_back(mount, std::move(made));
            } catch (const std::exception& error) {
                unavailable(error);
                continue;
            }
        }
        std::filesystem::path read_path;
        try {
            read_path = lease->path / below_mount(source, mount);
        } catch (const std::exception& error) {
            unavailable(error);
            continue;
        }
        _mapping.push_back({source, read_path, true});
    }
}

void SnapshotSources::leave() noexcept {
    for (auto& [mount, lease] : _leases) {
        try {
            lease->close();
        } catch (const std::exception& error) {
            _warn(error.what());
        }
    }
    _leases.clear();
}

void SnapshotSources::_warn(const std::string& message) noexcept {
    try {
        tell(_warning, message);
    } catch (const std::exception& error) {
        log::error(LOG, std::string("A snapshot release warning could not be recorded: ") + error.what());
    }
}

}  // namespace halvane
