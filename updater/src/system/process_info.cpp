/*
 * Builds both lookup exceptions: the message names the identifier, and `pid` keeps it as a number
 * for handlers.
 */
#include "system/process_info.hpp"

namespace updater {

NoSuchProcess::NoSuchProcess(long long pid_)
    : std::runtime_error("process no longer exists (pid=" + std::to_string(pid_) + ")"),
      pid(pid_) {}

AccessDenied::AccessDenied(long long pid_)
    : std::runtime_error("access denied (pid=" + std::to_string(pid_) + ")"), pid(pid_) {}

}  // namespace updater
