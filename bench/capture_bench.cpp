// Capture throughput of a 1 GiB file read from the page cache, unencrypted and encrypted, next to this
// machine's own limits measured in the same run with `openssl speed`: the SHA-256 rate (every byte is hashed
// twice, once for its chunk and once for the whole file, on two threads) and the rate of SHA-256 followed by
// AES-256-GCM, 1 / (1 / sha + 1 / aes). Targets: unencrypted at least 80 % of the SHA-256 limit, encrypted at
// least 70 % of the combined limit, and a peak memory growth below 32 MiB besides the scrypt working set.
//
//   capture_bench [--benchmark_filter=...]
//
// Counters: capture_MBps, sha256_MBps, aes_gcm_MBps, combined_MBps, ratio (capture rate / its limit), target,
// peak_MiB (growth of VmHWM over the captures), scrypt_peak_MiB (growth during the key derivation), release_ms
// (closing one capture's cache, which is not part of the capture rate).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/capture/capture.h"
#include "core/capture/crypto.h"
#include "util/ids.h"

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{1} << 30;
constexpr std::size_t BLOCK = 4194304;

// The kilobytes (1000 bytes) per second that `openssl speed` prints for its one block size, as MB/s.
double openssl_speed(const std::string& algorithm, const std::string& row) {
    const std::string command = "openssl speed -evp " + algorithm + " -bytes 4194304 -seconds 1 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string name, value;
        fields >> name;
        if (name != row) continue;
        while (fields >> value) {
        }
        if (!value.empty() && value.back() == 'k') rate = std::stod(value.substr(0, value.size() - 1)) / 1000.0;
    }
    if (rate <= 0) throw std::runtime_error("no figure from " + command);
    return rate;
}

// VmHWM or VmRSS of this process, in bytes.
double status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
    }
    return 0;
}

// Starts the peak-memory mark again from the current resident size; returns that size. Free memory that the
// allocator still holds goes back to the system first, so that a capture's buffers cannot hide in it.
double reset_peak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_bytes("VmRSS");
}

// The source file and the cache folder, made once and removed when the program ends.
class Workspace {
public:
    Workspace() {
        folder = std::filesystem::temp_directory_path() / ("halvane-capture-bench-" + halvane::uuid4());
        std::filesystem::create_directories(folder);
        source = folder / "source.bin";
        {
            std::string block(BLOCK, '\0');
            std::mt19937_64 random(42);
            for (std::size_t i = 0; i < BLOCK; i += 8) {
                const auto value = random();
                std::memcpy(block.data() + i, &value, 8);
            }
            std::ofstream out(source, std::ios::binary);
            for (std::size_t written = 0; written < FILE_BYTES; written += BLOCK) {
                block[written / BLOCK % BLOCK] ^= 1;  // no two blocks alike
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
            if (!out) throw std::runtime_error("cannot write the benchmark file");
        }
        // On disk before measuring, so that no write-back of the source competes with the captures.
        const int written = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (written < 0 || ::fsync(written) != 0) throw std::runtime_error("cannot sync the benchmark file");
        ::close(written);
        // One read so that the measured captures find the file in the page cache.
        std::ifstream in(source, std::ios::binary);
        std::string buffer(BLOCK, '\0');
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
        }
        sha256_mbps = openssl_speed("sha256", "sha256");
        aes_mbps = openssl_speed("aes-256-gcm", "AES-256-GCM");
        combined_mbps = 1.0 / (1.0 / sha256_mbps + 1.0 / aes_mbps);
    }
    ~Workspace() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
    std::filesystem::path source;
    double sha256_mbps = 0;
    double aes_mbps = 0;
    double combined_mbps = 0;
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

void capture_benchmark(benchmark::State& state, bool encrypted) {
    Workspace& space = workspace();
    std::optional<halvane::ChunkKey> key;
    std::optional<std::string> salt;
    double scrypt_peak = 0;
    if (encrypted) {
        salt = halvane::new_salt();
        const double before = reset_peak();
        key = halvane::derive_key("benchmark password", *salt);
        scrypt_peak = status_bytes("VmHWM") - before;
    }
    const double baseline = reset_peak();
    double seconds = 0;
    double release_seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<halvane::FileCapture> capture =
            halvane::capture_file(space.source, "source.bin", {.key = key, .salt = salt, .cache_folder = space.folder});
        const auto captured = std::chrono::steady_clock::now();
        seconds += std::chrono::duration<double>(captured - start).count();
        bytes += capture->manifest()["size_bytes"].get<std::uint64_t>();
        benchmark::DoNotOptimize(capture->offsets().data());
        // Closing the cache gives its pages back to the system; timed apart from the capture.
        capture.reset();
        release_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - captured).count();
    }
    const double peak = status_bytes("VmHWM") - baseline;
    const double capture_mbps = bytes / seconds / 1e6;
    const double limit = encrypted ? space.combined_mbps : space.sha256_mbps;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["capture_MBps"] = capture_mbps;
    state.counters["sha256_MBps"] = space.sha256_mbps;
    state.counters["aes_gcm_MBps"] = space.aes_mbps;
    state.counters["combined_MBps"] = space.combined_mbps;
    state.counters["ratio"] = capture_mbps / limit;
    state.counters["target"] = encrypted ? 0.7 : 0.8;
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["release_ms"] = release_seconds * 1000.0 / static_cast<double>(state.iterations());
    if (encrypted) state.counters["scrypt_peak_MiB"] = scrypt_peak / 1048576.0;
}

void BM_CaptureUnencrypted(benchmark::State& state) { capture_benchmark(state, false); }
void BM_CaptureEncrypted(benchmark::State& state) { capture_benchmark(state, true); }

BENCHMARK(BM_CaptureUnencrypted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_CaptureEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
