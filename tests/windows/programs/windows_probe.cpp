// A child program for the Windows suites, started through the platform layer's ChildProcess:
//
//   windows_probe echo            echoes each input line as "got: LINE"; at the end of input prints "eof", exits 3
//   windows_probe args ARGS...    prints its arguments (after the mode) as one JSON array, as Windows parsed them
//   windows_probe console         prints "console" or "no console", and whether a write to stderr succeeds
//   windows_probe exit CODE       exits with CODE at once
//   windows_probe sleep           waits until it is ended
//   windows_probe pid             prints its process id, then waits until it is ended
//   windows_probe tree            starts "windows_probe pid" as its own child, passes that child's id on, waits
//   windows_probe snapshot FILE   a snapshot helper that never lets go: starts "windows_probe pid", writes its own
//                                 and that child's ids to FILE, answers {"path": "C:\\shadow"}, reads its input
//                                 to the end and then waits until it is ended
//   windows_probe instance        takes the session's single-instance lock: prints "primary" or "secondary";
//                                 as primary answers each input line with "show yes" or "show no", ends at EOF
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/shell/instance.h"
#include "platform/platform.h"
#include "util/json_io.h"
#include "util/text.h"

int main(int argc, char** argv) {
    const auto arguments = halvane::platform::program_arguments(argc, argv);
    if (arguments.size() < 2) return 64;
    const std::string mode = arguments[1];
    std::string line;
    if (mode == "echo") {
        while (std::getline(std::cin, line)) std::cout << "got: " << line << std::endl;
        std::cout << "eof" << std::endl;
        return 3;
    }
    if (mode == "args") {
        halvane::ordered_json list = halvane::ordered_json::array();
        for (size_t i = 2; i < arguments.size(); ++i) list.push_back(arguments[i]);
        std::cout << list.dump() << std::endl;
        return 0;
    }
    if (mode == "console") {
        std::cout << (::GetConsoleWindow() ? "console" : "no console") << std::endl;
        const bool written = std::fputs("to stderr\n", stderr) >= 0 && std::fflush(stderr) == 0;
        std::cout << (written ? "stderr ok" : "stderr failed") << std::endl;
        return 0;
    }
    if (mode == "exit" && arguments.size() > 2) return std::stoi(arguments[2]);
    if (mode == "sleep") {
        std::cout << "sleeping" << std::endl;
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == "pid") {
        std::cout << ::GetCurrentProcessId() << std::endl;
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == "tree") {
        halvane::platform::ChildProcess child(halvane::platform::executable_path(), {"pid"});
        const auto id = child.read_line();
        if (!id) return 70;
        std::cout << *id << std::endl;
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == "snapshot" && arguments.size() > 2) {
        halvane::platform::ChildProcess child(halvane::platform::executable_path(), {"pid"});
        const auto id = child.read_line();
        if (!id) return 70;
        {
            std::FILE* ids = _wfopen(halvane::path_from_utf8(arguments[2]).c_str(), L"w");
            if (!ids) return 71;
            std::fprintf(ids, "%lu %s\n", ::GetCurrentProcessId(), id->c_str());
            std::fclose(ids);
        }
        std::cout << R"({"path": "C:\\shadow"})" << std::endl;
        while (std::getline(std::cin, line)) {
        }
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == "instance") {
        halvane::SingleInstance instance;
        const bool primary = instance.acquire(true);
        std::cout << (primary ? "primary" : "secondary") << std::endl;
        if (!primary) return 0;
        while (std::getline(std::cin, line))
            std::cout << (instance.consume_show_request() ? "show yes" : "show no") << std::endl;
        return 0;
    }
    return 64;
}
