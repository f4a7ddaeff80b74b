// Process information from proc_pidinfo (PROC_PIDTBSDINFO). The creation time is the process's
// start time as the kernel records it, seconds and microseconds since the epoch: the value the
// common process-information libraries report.
#include <libproc.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "system/process_info.hpp"

namespace updater {

namespace {

proc_bsdinfo read_bsdinfo(long long pid) {
    if (pid <= 0 || pid > INT_MAX) {
        throw NoSuchProcess(pid);
    }
    proc_bsdinfo info{};
    errno = 0;
    const int n =
        ::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE);
    if (n == PROC_PIDTBSDINFO_SIZE) {
        return info;
    }
    const int error = errno;
    if (error == ESRCH || (n <= 0 && error == 0)) {
        throw NoSuchProcess(pid);
    }
    if (error == EPERM || error == EACCES) {
        throw AccessDenied(pid);
    }
    throw std::runtime_error("proc_pidinfo failed for pid " + std::to_string(pid) + ": " +
                             std::strerror(error));
}

class MacProcess final : public ProcessInfo {
  public:
    MacProcess(long long pid, const proc_bsdinfo& info)
        : pid_(pid), start_sec_(info.pbi_start_tvsec), start_usec_(info.pbi_start_tvusec) {}

    long long pid() const override { return pid_; }

    double create_time() const override {
        return static_cast<double>(start_sec_) + static_cast<double>(start_usec_) / 1000000.0;
    }

    bool is_running() const override {
        proc_bsdinfo now{};
        try {
            now = read_bsdinfo(pid_);
        } catch (const NoSuchProcess&) {
            return false;
        }
        // A zombie has ended; another start time means that another process has taken the
        // identifier.
        return now.pbi_status != SZOMB && now.pbi_start_tvsec == start_sec_ &&
               now.pbi_start_tvusec == start_usec_;
    }

  private:
    long long pid_;
    uint64_t start_sec_;
    uint64_t start_usec_;
};

}  // namespace

std::unique_ptr<ProcessInfo> find_process(long long pid) {
    return std::make_unique<MacProcess>(pid, read_bsdinfo(pid));
}

}  // namespace updater
