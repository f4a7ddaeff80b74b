// Test driver for process control. Run in an installation root, it does what the "-update" flow
// does around an update: it opens the log, takes the run-time options from its command line, makes
// sure the main application is not running and starts it again.
//
//   process_control_probe [-update] [--parent-pid N] [--parent-create-time T]
//                         [--shutdown-timeout S] [--wait-poll S] [--halvex-exe-path P]
//                         [-d | --direct-run]
//
// Long options take their value from the next argument or after "="; other arguments are passed
// over. Exit status 1 with the message on standard error when the main application still runs,
// 2 for a value that does not convert.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "log.hpp"
#include "process_control.hpp"
#include "runtime.hpp"

namespace {

using updater::RUNTIME_OPTS;

struct BadValue {
    std::string option;
    std::string value;
};

long long to_integer(const std::string& option, const std::string& value) {
    try {
        size_t used = 0;
        const long long n = std::stoll(value, &used);
        if (used == value.size()) {
            return n;
        }
    } catch (const std::exception&) {
    }
    throw BadValue{option, value};
}

double to_number(const std::string& option, const std::string& value) {
    try {
        size_t used = 0;
        const double x = std::stod(value, &used);
        if (used == value.size()) {
            return x;
        }
    } catch (const std::exception&) {
    }
    throw BadValue{option, value};
}

void parse_options(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const bool known = name == "--parent-pid" || name == "--parent-create-time" ||
                           name == "--shutdown-timeout" || name == "--wait-poll" ||
                           name == "--halvex-exe-path";
        if (!known) {
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                throw BadValue{name, ""};
            }
            value = args[++i];
        }
        if (name == "--parent-pid") {
            RUNTIME_OPTS.parent_pid = to_integer(name, *value);
        } else if (name == "--parent-create-time") {
            RUNTIME_OPTS.parent_create_time = to_number(name, *value);
        } else if (name == "--shutdown-timeout") {
            RUNTIME_OPTS.shutdown_timeout = to_number(name, *value);
        } else if (name == "--wait-poll") {
            RUNTIME_OPTS.wait_poll_interval = to_number(name, *value);
        } else {
            RUNTIME_OPTS.halvex_exe_path = *value;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv, argv + argc);
    for (const std::string& arg : all) {
        if (arg == "-d" || arg == "--direct-run") {
            updater::DIRECT_RUN_EXTRA_ARGS = {"-d"};
        }
    }
    try {
        updater::setup_update_logger();
        parse_options({all.begin() + 1, all.end()});
    } catch (const BadValue& bad) {
        std::fprintf(stderr, "process_control_probe: bad value for %s: '%s'\n", bad.option.c_str(),
                     bad.value.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "process_control_probe: %s\n", e.what());
        return 1;
    }
    try {
        updater::ensure_halvex_not_running();
        updater::start_halvex_process();
    } catch (const updater::ExitRequest& exit) {
        updater::console_flush();
        if (!exit.message.empty()) {
            std::fprintf(stderr, "%s\n", exit.message.c_str());
        }
        return exit.status;
    } catch (const std::exception& e) {
        updater::console_flush();
        std::fprintf(stderr, "process_control_probe: unexpected failure: %s\n", e.what());
        return 1;
    }
    updater::console_flush();
    return 0;
}
