// Process information from /proc.
//
// Creation time: the boot time ("btime" in /proc/stat, whole seconds since the epoch) plus the
// start time of the process ("starttime" in /proc/<pid>/stat, clock ticks since boot) divided by
// the clock-tick rate. The common process-information libraries compute it the same way, so a
// main application that uses one of them passes a value that agrees with ours.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "system/process_info.hpp"

namespace updater {

namespace {

struct ProcStat {
    char state = '?';
    unsigned long long start_ticks = 0;
};

[[noreturn]] void throw_for_errno(int error, long long pid, const std::string& what) {
    if (error == ENOENT || error == ESRCH) {
        throw NoSuchProcess(pid);
    }
    if (error == EACCES || error == EPERM) {
        throw AccessDenied(pid);
    }
    throw std::runtime_error(what + ": " + std::strerror(error));
}

std::string read_proc_stat(long long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_for_errno(errno, pid, "cannot open " + path);
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw_for_errno(error, pid, "cannot read " + path);
        }
        break;
    }
    ::close(fd);
    return text;
}

// The command name (second field) is in parentheses and may itself hold blanks and
// parentheses, so the fields are counted from the last ')'.
ProcStat parse_proc_stat(const std::string& text, long long pid) {
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        throw std::runtime_error("malformed /proc/" + std::to_string(pid) + "/stat");
    }
    std::istringstream fields(text.substr(close + 1));
    ProcStat stat;
    fields >> stat.state;
    // After the state: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice num_threads itrealvalue, then starttime.
    std::string skipped;
    for (int i = 0; i < 18; ++i) {
        fields >> skipped;
    }
    fields >> stat.start_ticks;
    if (!fields) {
        throw std::runtime_error("malformed /proc/" + std::to_string(pid) + "/stat");
    }
    return stat;
}

ProcStat read_stat(long long pid) {
    if (pid <= 0 || pid > INT_MAX) {
        throw NoSuchProcess(pid);
    }
    return parse_proc_stat(read_proc_stat(pid), pid);
}

double boot_time() {
    static const double value = [] {
        std::ifstream in("/proc/stat");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("btime ", 0) == 0) {
                return static_cast<double>(std::strtoll(line.c_str() + 6, nullptr, 10));
            }
        }
        throw std::runtime_error("no btime in /proc/stat");
    }();
    return value;
}

double clock_ticks() {
    static const double value = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return value;
}

class LinuxProcess final : public ProcessInfo {
  public:
    LinuxProcess(long long pid, ProcStat stat) : pid_(pid), start_ticks_(stat.start_ticks) {}

    long long pid() const override { return pid_; }

    double create_time() const override {
        return static_cast<double>(start_ticks_) / clock_ticks() + boot_time();
    }

    bool is_running() const override {
        ProcStat now;
        try {
            now = read_stat(pid_);
        } catch (const NoSuchProcess&) {
            return false;
        }
        // A zombie ('Z') or a dying process ('X') has ended; another start time means that
        // another process has taken the identifier.
        return now.state != 'Z' && now.state != 'X' && now.start_ticks == start_ticks_;
    }

  private:
    long long pid_;
    unsigned long long start_ticks_;
};

}  // namespace

std::unique_ptr<ProcessInfo> find_process(long long pid) {
    return std::make_unique<LinuxProcess>(pid, read_stat(pid));
}

}  // namespace updater
