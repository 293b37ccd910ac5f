// The real halvane-cli as a child process in a sandbox of its own: a private APPDATA (so its own
// config.json), a private runtime folder (so its own session lock) and folders for sources, backups and
// restores. Output goes to files, so a test can read it while the child still runs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "util/json_io.h"

extern char** environ;

namespace halvane::testing {

using namespace std::chrono_literals;

inline constexpr const char* CLI_PROGRAM = HALVANE_CLI_PATH;

struct Outcome {
    int code = -1;  // exit code; 128 + signal for a child ended by a signal
    std::string out;
    std::string err;
};

// One started halvane-cli; killed and reaped if the test leaves it running.
class CliProcess {
public:
    // Standard input comes from `input_file`; a file, so that it is never a terminal.
    CliProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
               const std::filesystem::path& out_file, const std::filesystem::path& err_file,
               const std::filesystem::path& input_file = "/dev/null")
        : _out_file(out_file), _err_file(err_file) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!environment.count(name) && name != "COLUMNS") env.push_back(text);
        }
        for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
        std::vector<std::string> args{CLI_PROGRAM};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : args) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int result = ::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) throw std::runtime_error(std::string("cannot start ") + CLI_PROGRAM);
    }

    ~CliProcess() {
        if (!_status) {
            ::kill(_pid, SIGKILL);
            int status;
            ::waitpid(_pid, &status, 0);
        }
    }

    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void send(int signal_number) { ::kill(_pid, signal_number); }

    // The exit status, or nullopt when the child did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!_status) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(10ms);
        }
        return _status;
    }

    std::string out() const { return read_or_empty(_out_file); }
    std::string err() const { return read_or_empty(_err_file); }

    Outcome outcome(std::chrono::milliseconds timeout = 60s) {
        Outcome result;
        result.code = wait(timeout).value_or(-1);
        result.out = out();
        result.err = err();
        return result;
    }

private:
    static std::string read_or_empty(const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(path, error) ? read_file(path) : std::string();
    }

    pid_t _pid = -1;
    std::optional<int> _status;
    std::filesystem::path _out_file;
    std::filesystem::path _err_file;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class CliSandbox {
public:
    CliSandbox() {
        for (const char* name : {"app", "runtime", "source", "backups", "restores"})
            std::filesystem::create_directories(_root / name);
        ::chmod((_root / "runtime").c_str(), 0700);
    }

    std::filesystem::path path(const std::string& name) const { return _root / name; }
    std::filesystem::path source() const { return _root / "source"; }
    std::filesystem::path backups() const { return _root / "backups"; }
    std::filesystem::path restores() const { return _root / "restores"; }
    std::filesystem::path config_file() const { return _root / "app" / "Halvane" / "config.json"; }

    std::map<std::string, std::string> environment() const {
        return {{"APPDATA", (_root / "app").string()}, {"XDG_RUNTIME_DIR", (_root / "runtime").string()}};
    }

    std::unique_ptr<CliProcess> start(const std::vector<std::string>& arguments) {
        const std::string stem = "child-" + std::to_string(_children++);
        return std::make_unique<CliProcess>(arguments, environment(), _root / (stem + ".out"), _root / (stem + ".err"));
    }

    // Runs to the end and returns what it did.
    Outcome run(const std::vector<std::string>& arguments) { return start(arguments)->outcome(); }

    ordered_json config() const { return *parse_json(read_file(config_file())); }
    void write_config(const ordered_json& value) {
        std::filesystem::create_directories(config_file().parent_path());
        write_file(config_file(), dump_indented(value));
    }

    // Creates a local set of the sandbox's source folder into its backup folder, with no automatic runs
    // unless other options are given, and without open-file protection (this computer has no snapshot helper,
    // which every run would report as a warning) unless asked; returns its stored record.
    ordered_json create_set(const std::string& name, std::vector<std::string> options = {"--manual"}) {
        std::vector<std::string> arguments{"--json",          "set",      "create",          name, "--source",
                                           source().string(), "--target", backups().string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (std::find(options.begin(), options.end(), "--open-files") == options.end())
            arguments.insert(arguments.end(), {"--open-files", "off"});
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        const auto record = parse_json(outcome.out);
        EXPECT_TRUE(record && record->is_object()) << outcome.out;
        return record ? *record : ordered_json();
    }

    // The backup folder of a set created by create_set.
    std::filesystem::path set_folder(const ordered_json& record) const {
        return backups() / "Halvane Backups" / record.value("local_storage_name", "");
    }

private:
    TempDir _dir;
    std::filesystem::path _root = _dir.path();
    int _children = 0;
};

// A parsed JSON document on standard output, or a test failure.
inline ordered_json json_of(const Outcome& outcome) {
    const auto value = parse_json(outcome.out);
    EXPECT_TRUE(value.has_value()) << "not JSON: " << outcome.out << "\nstderr: " << outcome.err;
    return value ? *value : ordered_json();
}

// Every regular file under `root` with its content, by "/"-separated relative path.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    return files;
}

// write_file, creating the folders on the way.
inline void put_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
}

// A small tree: two text files, a binary file two folders down and an empty folder.
inline void write_small_tree(const std::filesystem::path& root) {
    put_file(root / "a.txt", "alpha\n");
    put_file(root / "sub" / "b.txt", "bravo\n");
    std::string binary;
    for (long long i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919) % 251);
    put_file(root / "sub" / "deep" / "c.bin", binary);
    std::filesystem::create_directories(root / "empty");
}

// `count` files of `size` bytes in folders of 100, each with its own content.
inline void write_many_files(const std::filesystem::path& root, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
        std::string content(size, static_cast<char>('a' + i % 26));
        content.replace(0, std::to_string(i).size(), std::to_string(i));
        put_file(root / ("batch-" + std::to_string(i / 100)) / ("file-" + std::to_string(i) + ".dat"), content);
    }
}

}  // namespace halvane::testing
