// The one seam through which tests reach the engine's private steps, named as the engine names them.
#pragma once

#include "core/engine/backup_engine.h"

namespace halvane {

// Passes calls on to private members of a BackupEngine, so tests can run single steps without a
// whole backup. It holds only a reference: the engine must outlive it, and the methods can be
// const although some of them change the engine. Steps work on the engine's current state, so a
// test sets the password, the chunk size or the capture folder first where a step depends on them.
struct BackupEngineTestAccess {
    BackupEngine& engine;

    std::vector<std::filesystem::path> _sources(const ordered_json& job) const {
        return engine._sources(BackupSet(job));
    }
    BackupEngine::FileSequence _files(const std::filesystem::path& source) const { return engine._files(source); }
    static std::string _root_label(const std::filesystem::path& path, std::size_t index) {
        return BackupEngine::_root_label(path, index);
    }
    BackupEngine::FileSequence _mapped_files(const std::vector<SourceMapping>& mappings,
                                             const ordered_json& job) const {
        return engine._mapped_files(mappings, BackupSet(job));
    }
    std::pair<long long, long long> _estimate_work(const std::vector<SourceMapping>& mappings) const {
        return engine._estimate_work(mappings);
    }
    FileCapture _capture(const std::filesystem::path& path, const std::string& relative) const {
        return engine._capture(path, relative);
    }
    std::string _hash_file(const std::filesystem::path& path) const { return engine._hash_file(path); }
    void _warning(const std::string& message, bool skipped = false, bool retryable = false) const {
        engine._warning(message, skipped, retryable);
    }
    ordered_json _report() const { return engine._report(); }
    std::string _result_status() const { return engine._result_status(); }
    void _retry_wait(double seconds) const { engine._retry_wait(seconds); }
    // What a run sets as it starts, for the steps called without a run.
    void _database_password(const std::optional<std::string>& password) const { engine._database_password = password; }
    // Puts a fresh report in place, dropping what earlier steps on the same engine have counted.
    void _reset_report() const { engine._counters = RunReport(); }
    // Returns a reference into the engine, so it shows later changes and is valid only while the
    // engine lives.
    const std::optional<std::size_t>& _chunk_size() const { return engine._chunk_size; }
    const std::optional<std::filesystem::path>& _capture_directory() const { return engine._capture_directory; }
    // Fills both optionals, which from then on hold a value.
    void _run_settings(std::size_t chunk_size, const std::filesystem::path& capture_directory) const {
        engine._chunk_size = chunk_size;
        engine._capture_directory = capture_directory;
    }
};

// Copies of the result refer to the same engine. A temporary engine cannot be passed, as the
// parameter is a non-const reference.
inline BackupEngineTestAccess seam(BackupEngine& engine) { return {engine}; }

}  // namespace halvane
