// Volume snapshots for one backup run: files that other programs hold open are read from a snapshot of their
// volume instead of the live volume. Each snapshot is owned by a helper child process (a ShadowLease) that
// removes it when its input closes, so even a client that crashes leaves no snapshot behind; SnapshotSources
// is the scope that maps a run's sources onto the snapshots and releases them all at its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace halvane {

// How the snapshot layer reaches the platform. Tests replace the helper with a scripted one and shorten the
// time-outs; the client uses default_snapshot_settings().
struct SnapshotSettings {
    // The helper program for the volume mounted at `mount_point`, or nullopt when this computer has none.
    std::function<std::optional<platform::Command>(const std::filesystem::path& mount_point)> helper;
    // Whether the process may create snapshots.
    std::function<bool()> is_admin;
    // How long a helper may take to report its snapshot.
    std::chrono::milliseconds answer_timeout{180000};
    // How long a helper may take to remove its snapshot and end once its input is closed.
    std::chrono::milliseconds release_timeout{30000};
};

// The platform's helper (none on POSIX) and administrator test, with the standard time-outs.
SnapshotSettings default_snapshot_settings();

// The snapshot helper of one lease: its process and what the lease shares with the thread reading its first line.
struct SnapshotHelper;

// The snapshot helpers of one run that did not end within their release wait. They are not ended then: one
// that is still removing its snapshot would leave it behind. Their input is closed, so each removes its
// snapshot and ends as soon as it can; whatever of them still runs when the run itself ends is ended then,
// with every process it started (Windows: its job object; POSIX: its process group).
class LateHelpers {
public:
    LateHelpers() = default;
    // Ends what is left, as end() does.
    ~LateHelpers();
    LateHelpers(const LateHelpers&) = delete;
    LateHelpers& operator=(const LateHelpers&) = delete;

    // Takes over a helper whose input is closed, with the thread that may still be reading its first line; when
    // this throws, `reader` is left as it was.
    void keep(std::shared_ptr<SnapshotHelper> helper, std::thread&& reader = std::thread());
    // Ends every kept helper that still runs, with its process tree, and reaps it. Never throws.
    void end() noexcept;
    // How many helpers are kept and not yet ended.
    std::size_t size() const { return _kept.size(); }

private:
    std::vector<std::pair<std::shared_ptr<SnapshotHelper>, std::thread>> _kept;
};

// The mount point of the volume that holds `source`. A network share (a path beginning with two backslashes)
// throws std::runtime_error; a failing query throws OsError.
std::filesystem::path volume_path(const std::filesystem::path& source);

// One snapshot of one volume, held for as long as its helper process keeps waiting on its input.
class ShadowLease {
public:
    // Starts the helper for the volume mounted at `volume` and waits for the snapshot. Throws std::runtime_error
    // when the computer has no helper or the helper reports no snapshot in time, OsError when it cannot start.
    // A helper that reported nothing has its input closed; one that does not end within the release wait is
    // handed to `late`, which must outlive the lease.
    ShadowLease(const std::filesystem::path& volume, const SnapshotSettings& settings, LateHelpers& late);
    // Releases the snapshot if close() was not called; failures are only logged.
    ~ShadowLease();
    ShadowLease(const ShadowLease&) = delete;
    ShadowLease& operator=(const ShadowLease&) = delete;

    // Releases the snapshot; a second call does nothing. Throws std::runtime_error when the helper does not end
    // in time (it is then handed on, still running, to the LateHelpers) or does not confirm the removal.
    void close();

    // The snapshot's root, with a trailing separator, under which the volume's content is visible.
    std::filesystem::path path;

private:
    void _abandon() noexcept;

    std::shared_ptr<SnapshotHelper> _helper;
    LateHelpers& _late;
    // Reads the helper's first line; joined before the constructor returns (or, should a process the helper
    // started keep its output open, detached with its own reference to the shared state).
    std::thread _reader;
    std::chrono::milliseconds _release_timeout;
    bool _closed = false;
};

// One source of a run: the path the user selected, the path to read it from, and whether that is a snapshot.
struct SourceMapping {
    std::filesystem::path source;
    std::filesystem::path read_path;
    bool snapshot = false;
    friend bool operator==(const SourceMapping&, const SourceMapping&) = default;
};

// The snapshot scope of a run. Constructing it enters the scope: it maps every source, in order, to the path
// to read it from, creating one lease per volume. Destroying it (or leave()) releases every lease.
class SnapshotSources {
public:
    using Callback = std::function<void(const std::string& message)>;

    // `mode` is "auto", "required" or "off"; anything else throws ValueError. `status` shows progress and
    // `warning` records a problem that does not skip anything; both may be empty. Throws std::runtime_error in
    // mode "required" when a snapshot cannot be had, after releasing the leases already made. Helpers that do
    // not end within their release wait go to `late`, the run's own (which must outlive the scope); without
    // one the scope keeps them and ends them when it is destroyed.
    SnapshotSources(std::vector<std::filesystem::path> sources, std::string mode, Callback status, Callback warning,
                    SnapshotSettings settings = default_snapshot_settings(), LateHelpers* late = nullptr);
    ~SnapshotSources();
    SnapshotSources(const SnapshotSources&) = delete;
    SnapshotSources& operator=(const SnapshotSources&) = delete;

    // One entry per source, in the order given.
    const std::vector<SourceMapping>& mapping() const { return _mapping; }

    // Releases every lease now; each failure becomes a warning. Never throws; later calls do nothing.
    void leave() noexcept;

private:
    void _enter();
    void _warn(const std::string& message) noexcept;

    std::vector<std::filesystem::path> _sources;
    std::string _mode;
    Callback _status;
    Callback _warning;
    SnapshotSettings _settings;
    // Declared before the leases, so that it outlives them.
    LateHelpers _own_late;
    LateHelpers& _late;
    // Mount point and lease, in the order the leases were made; sources on one volume share its lease.
    std::vector<std::pair<std::filesystem::path, std::unique_ptr<ShadowLease>>> _leases;
    std::vector<SourceMapping> _mapping;
};

}  // namespace halvane
