// Stand-in for the main application Halvex, for the demo and the end-to-end tests.
//
//   Halvex [--hold SECONDS] [--run SECONDS] [--lock-wait SECONDS]
//          [--launch-updater PATH [--direct-run] [--updater-arg ARG]...]
//          [--confirm-after MS] [--signal N] [--exit-status N] [-d]
//
// Start it by a path to its copy named Halvex in an installation root (the updater starts it as
// "./Halvex"). The updater starts it with a fixed command line, so options can also come from
// the file halvex_standin.args in the working directory (or the file that HALVEX_STANDIN_ARGS
// names, relative to the working directory, for a package that lays its files elsewhere): when it
// exists, its words (separated by white space) are appended to the command-line arguments before
// they are parsed. A test puts that file into an update package to give the new version its
// behaviour, while the old version's installation, without the file, behaves as started.
//
// In this order it:
//   1. notes the descriptors it inherited, and the time of its start, from which --run and
//      --confirm-after count;
//   2. takes the single-instance lock keyed by its own path, made absolute as the updater does,
//      with the updater's own lock code; it retries for --lock-wait seconds (default 5), since an
//      updater that has just started it still holds the lock until it exits;
//   3. appends one JSON line to the file named by HALVEX_STANDIN_RECORD, if set:
//      {"pid", "create_time", "argv", "args_file", "cwd", "fds", "lock", "sigpipe_ignored"},
//      where "argv" is the command line and "args_file" the words read from halvex_standin.args
//      (an empty list without that file);
//   4. exits with status 3 if it did not get the lock;
//   5. with --launch-updater: starts PATH -update --parent-pid <its pid> --parent-create-time
//      <its creation time> [ARG...] [-d], without waiting;
//   6. with --confirm-after: waits until MS milliseconds after its start, then creates the file
//      update/update_confirmed (and update/ when missing) in the working directory, by which a
//      new version confirms that it works; exits with status 4 if it cannot;
//   7. with --signal: ends by signal N, its disposition set back to the default and the signal
//      unblocked first (on Windows, which has no signals, it ends itself by TerminateProcess with
//      exit status 128 + N, as a POSIX shell reports a death by signal N); a signal that does not
//      end a process by default makes it exit with status 2 (a stop signal, once continued);
//   8. with --exit-status: exits with status N;
//   9. with --run or --hold: keeps running, and the lock, until SECONDS after its start (--run)
//      and SECONDS after this step begins (--hold), whichever is later;
//  10. exits with status 0, which drops the lock.
// "-d" (as the updater passes it in direct-run mode) is only recorded. A bad argument ends it
// with status 2 before any of the steps after 1.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The file of further arguments in the working directory.
const char* const ARGS_FILE = "halvex_standin.args";

// The file by which a new version confirms, relative to the working directory.
const char* const CONFIRMATION_FILE = "update/update_confirmed";

struct Options {
    double hold_seconds = 0;
    double run_seconds = 0;
    double lock_wait_seconds = 5;
    std::optional<std::string> updater;
    bool direct_run = false;
    std::vector<std::string> updater_args;
    std::optional<double> confirm_after_ms;
    std::optional<int> signal;
    std::optional<int> exit_status;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "Halvex stand-in: %s\n"
                 "usage: Halvex [--hold SECONDS] [--run SECONDS] [--lock-wait SECONDS]\n"
                 "              [--launch-updater PATH [--direct-run] [--updater-arg ARG]...]\n"
                 "              [--confirm-after MS] [--signal N] [--exit-status N] [-d]\n"
                 "(further arguments may come from the file %s in the working directory)\n",
                 problem.c_str(), ARGS_FILE);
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
        auto number = [&]() {
            const std::string& text = value();
            char* end = nullptr;
            const double x = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != 0) {
                usage("not a number: " + text);
            }
            return x;
        };
        auto integer = [&]() {
            const std::string& text = value();
            char* end = nullptr;
            const long x = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != 0 || x < INT_MIN || x > INT_MAX) {
                usage("not an integer: " + text);
            }
            return static_cast<int>(x);
        };
        if (arg == "--hold") {
            options.hold_seconds = number();
        } else if (arg == "--run") {
            options.run_seconds = number();
        } else if (arg == "--lock-wait") {
            options.lock_wait_seconds = number();
        } else if (arg == "--confirm-after") {
            options.confirm_after_ms = number();
        } else if (arg == "--signal") {
            options.signal = integer();
        } else if (arg == "--exit-status") {
            options.exit_status = integer();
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

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point from,
                                            double seconds) {
    return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
}

// The words of the arguments file; none when there is no such file.
std::vector<std::string> read_args_file() {
    const char* named = std::getenv("HALVEX_STANDIN_ARGS");
    const std::string file = named != nullptr && *named != 0 ? named : ARGS_FILE;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        usage("cannot read " + file);
    }
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Creates the confirmation file, and its folder when missing. False on failure.
bool write_confirmation() {
    const std::filesystem::path file = CONFIRMATION_FILE;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "confirmed\n";
    out.close();
    return !out.fail();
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
    const auto started = std::chrono::steady_clock::now();
    const std::vector<int> inherited = inherited_descriptors();
    const std::vector<std::string> args = updater::utf8_arguments(argc, argv);
    const std::vector<std::string> file_args = read_args_file();
    std::vector<std::string> all_args = args;
    all_args.insert(all_args.end(), file_args.begin(), file_args.end());
    const Options options = parse(all_args);

    // The key the updater derives for "Halvex" in its working directory, from our own path.
    updater::RUNTIME_OPTS.halvex_exe_path = args[0];
    updater::SingleInstanceLock lock(updater::_get_halvex_instance_key());
    const bool locked = take_lock(lock, options.lock_wait_seconds);

    const long long pid = updater::current_process_id();
    const double create_time = updater::find_process(pid)->create_time();
    append_record({{"pid", pid},
                   {"create_time", create_time},
                   {"argv", args},
                   {"args_file", file_args},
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
    if (options.confirm_after_ms) {
        std::this_thread::sleep_until(after(started, *options.confirm_after_ms / 1000));
        if (!write_confirmation()) {
            std::fprintf(stderr, "Halvex stand-in: cannot create %s\n", CONFIRMATION_FILE);
            return 4;
        }
    }
    if (options.signal) {
        std::fflush(nullptr);
        end_by_signal(*options.signal);
        return 2;
    }
    if (options.exit_status) {
        return *options.exit_status;
    }
    std::this_thread::sleep_until(
        std::max(after(started, options.run_seconds),
                 after(std::chrono::steady_clock::now(), options.hold_seconds)));
    return 0;
}
