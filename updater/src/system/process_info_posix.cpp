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

// A file that a running program holds (ETXTBSY) is that program's own: POSIX systems have no
// record of the holders worth a scan of every process here.
std::vector<std::string> programs_holding(const std::filesystem::path&) {
    return {};
}

}  // namespace updater
