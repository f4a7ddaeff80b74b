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
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <dirent.h>
#endif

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

#include "instance_lock.hpp"
#include "process_control.hpp"
#include "process_info.hpp"
#include "process_launch.hpp"
#include "runtime.hpp"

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

// The descriptors open at start, before this program opens any of its own.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
#ifdef __linux__
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const int fd = std::atoi(entry->d_name);
            if (fd != own) {
                fds.push_back(fd);
            }
        }
        ::closedir(dir);
        std::sort(fds.begin(), fds.end());
        return fds;
    }
#endif
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            fds.push_back(fd);
        }
    }
    return fds;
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

// Whether this process started with the broken-pipe signal ignored (inherited across exec).
bool sigpipe_ignored() {
    struct sigaction current {};
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void append_record(const nlohmann::json& record) {
    const char* path = std::getenv("HALVEX_STANDIN_RECORD");
    if (path == nullptr || *path == 0) {
        return;
    }
    const std::string line = record.dump() + "\n";
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("Halvex stand-in: cannot write the start record");
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> inherited = open_descriptors();
    const std::vector<std::string> args(argv, argv + argc);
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
                   {"cwd", std::filesystem::current_path().string()},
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
