// Process identifiers on POSIX systems: shared by the Linux and macOS process information.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "system/process_info.hpp"

namespace updater {

bool pid_exists(long long pid) {
    if (pid <= 0 || pid > INT_MAX) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    return errno == EPERM;
}

long long current_process_id() {
    return static_cast<long long>(::getpid());
}

}  // namespace updater
