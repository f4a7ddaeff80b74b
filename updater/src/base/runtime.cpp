/*
 * Defines the two process-wide variables, the argument list starting empty.
 */
#include "base/runtime.hpp"

namespace updater {

UpdaterRuntimeOptions RUNTIME_OPTS;
std::vector<std::string> DIRECT_RUN_EXTRA_ARGS;

}  // namespace updater
