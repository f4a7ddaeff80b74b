// Process-wide values of the updater: run-time options, the direct-run pass-through list, and the
// exit request that flows throw to end the process with a status and a message.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace updater {

struct UpdaterRuntimeOptions {
    std::optional<long long> parent_pid;
    std::optional<double> parent_create_time;
    double shutdown_timeout = 180.0;
    double wait_poll_interval = 0.25;
    std::optional<std::string> halvex_exe_path;
};

// Created with the defaults at start-up; only the "-update" form changes it, once.
extern UpdaterRuntimeOptions RUNTIME_OPTS;

// Empty, or exactly {"-d"}; set once at start-up and appended whenever Halvex is started.
extern std::vector<std::string> DIRECT_RUN_EXTRA_ARGS;

// Thrown by a flow that ends the process itself. `main` catches it before the top-level failure
// handler, so destructors run and the handler never sees it. A non-empty message goes to
// standard error.
struct ExitRequest {
    int status = 0;
    std::string message;
};

}  // namespace updater
