// The command line of HalvexUpdater: the start-up scan for direct run and the options of the
// "-update" form.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace updater {

// {"-d"} when any element of the whole argument vector is exactly "-d" or "--direct-run".
std::vector<std::string> _collect_direct_run_args(std::span<const std::string> argv);

// Parses the arguments that follow "-update". Arguments that are none of its options are passed
// over. A value that does not convert, a missing value or an ambiguous abbreviation throws
// ExitRequest{2, usage and reason}.
UpdaterRuntimeOptions parse_update_options(std::span<const std::string> args);

}  // namespace updater
