// Captures one file as an ordinary user would and reports the outcome, for the test of a file that cannot be
// opened. Run as root, it first drops to the unprivileged user and group 65534, since root reads any file
// whatever its permission bits.
//
//   capture_probe FILE CACHE_FOLDER
//
// Prints one JSON line: {"outcome": "captured", "size_bytes": N, "waits": N} or {"outcome": "error", "message":
// TEXT, "retryable": BOOL, "errno": N or null, "waits": N, "retries": N, "euid": N}.
#include <grp.h>
#include <unistd.h>

#include <iostream>

#include "core/capture/capture.h"
#include "util/json_io.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: capture_probe FILE CACHE_FOLDER\n";
        return 64;
    }
    if (::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::perror("capture_probe: cannot drop privileges");
            return 70;
        }
    }
    int waits = 0;
    int retries = 0;
    halvane::ordered_json report;
    try {
        halvane::CaptureOptions options;
        options.status = [&](const std::string&) { ++retries; };
        options.retry_wait = [&](double) { ++waits; };
        options.cache_folder = std::filesystem::path(argv[2]);
        const auto capture = halvane::capture_file(argv[1], "locked.txt", std::move(options));
        report["outcome"] = "captured";
        report["size_bytes"] = capture.manifest()["size_bytes"];
    } catch (const halvane::SourceReadError& error) {
        report["outcome"] = "error";
        report["message"] = error.what();
        report["retryable"] = error.retryable;
        report["errno"] = error.errno_value ? halvane::ordered_json(*error.errno_value) : halvane::ordered_json();
    }
    report["waits"] = waits;
    report["retries"] = retries;
    report["euid"] = ::geteuid();
    std::cout << halvane::dump_line(report) << std::endl;
    return 0;
}
