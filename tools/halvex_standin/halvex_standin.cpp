// Stand-in for the main application Halvex, for the demo and the end-to-end tests.
//
//   Halvex [--hold SECONDS] [--lock-wait SECONDS]
//          [--launch-updater PATH [--direct-run] [--updater-arg ARG]...] [-d]
//
// Start it by a path to its copy named Halvex in an installation root (the updater starts it as
// "./Halvex"). In this order it:
//   1. notes the descriptors it inherited;
//   2. takes the single-instance lock keyed by its own path, made absolute as the updater does,
//      with the updater's own lock code; it retries for --lock-wait seconds (default 5), since an
//      updater that has just started it still holds the lock until it exits;
//   3. appends one JSON line to the file named by HALVEX_STANDIN_RECORD, if set:
//      {"pid", "create_time", "argv", "cwd", "fds", "lock", "sigpipe_ignored"};
//   4. exits with status 3 if it did not get the lock;
//   5. with --launch-updater: starts PATH -update --parent-pid <its pid> --parent-create-time
//      <its creation time> [ARG...] [-d], without waiting;
//   6. with --hold: keeps the lock for SECONDS;
//   7. exits with status 0, which drops the lock.
// "-d" (as the updater passes it in direct-run mode) is only recorded.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/lexical_path.hpp"
#include "base/runtime.hpp"
#include "control/process_control.hpp"
#include "halvex_standin_platform.hpp"
#include "system/console.hpp"
#include "system/instance_lock.hpp"
#include "system/process_info.hpp"
#include "system/process_launch.hpp"

namespace {

struct Options {
    double hold_seconds = 0;
    double lock_wait_seconds = 5;
    std::optional<std::string> updater;
    bool direct_run = false;
    std::vector<std::string> updater_args;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "Halvex stand-in: %s\n"
                 "usage: Halvex [--hold SECONDS] [--lock-wait SECONDS] [--launch-updater PATH "
                 "[--direct-run] [--updater-arg ARG]...] [-d]\n",
                 problem.c_str());
    std::exit(2);
}

Options parse(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                usage(arg + " needs a value");
            }
            return args[++i];
        };
        auto seconds = [&]() {
            const std::string& text = value();
            char* end = nullptr;
            const double x = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != 0) {
                usage("not a number: " + text);
            }
            return x;
        };
        if (arg == "--hold") {
            options.hold_seconds = seconds();
        } else if (arg == "--lock-wait") {
            options.lock_wait_seconds = seconds();
        } else if (arg == "--launch-updater") {
            options.updater = value();
        } else if (arg == "--direct-run") {
            options.direct_run = true;
        } else if (arg == "--updater-arg") {
            options.updater_args.push_back(value());
        } else if (arg != "-d") {
            usage("unknown argument: " + arg);
        }
    }
    return options;
}

bool take_lock(updater::SingleInstanceLock& lock, double wait_seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    for (;;) {
        if (lock.acquire()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void append_record(const nlohmann::json& record) {
    const std::optional<std::filesystem::path> path =
        path_from_environment("HALVEX_STANDIN_RECORD");
    if (!path) {
        return;
    }
    if (!append_line(*path, record.dump() + "\n")) {
        std::perror("Halvex stand-in: cannot write the start record");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> inherited = inherited_descriptors();
    const std::vector<std::string> args = updater::utf8_arguments(argc, argv);
    const Options options = parse(args);

    // The key the updater derives for "Halvex" in its working directory, from our own path.
    updater::RUNTIME_OPTS.halvex_exe_path = args[0];
    updater::SingleInstanceLock lock(updater::_get_halvex_instance_key());
    const bool locked = take_lock(lock, options.lock_wait_seconds);

    const long long pid = updater::current_process_id();
    const double create_time = updater::find_process(pid)->create_time();
    append_record({{"pid", pid},
                   {"create_time", create_time},
                   {"argv", args},
                   {"cwd", updater::path_to_utf8(std::filesystem::current_path())},
                   {"fds", inherited},
                   {"lock", locked},
                   {"sigpipe_ignored", sigpipe_ignored()}});
    if (!locked) {
        std::fprintf(stderr, "Halvex stand-in: another instance holds the lock\n");
        return 3;
    }

    if (options.updater) {
        std::vector<std::string> command{*options.updater,       "-update",
                                         "--parent-pid",         std::to_string(pid),
                                         "--parent-create-time", fmt::format("{}", create_time)};
        command.insert(command.end(), options.updater_args.begin(), options.updater_args.end());
        if (options.direct_run) {
            command.push_back("-d");
        }
        std::fflush(nullptr);
        updater::spawn_detached(command);
    }
    if (options.hold_seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.hold_seconds));
    }
    return 0;
}
