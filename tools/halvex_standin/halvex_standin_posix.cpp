#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <dirent.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "halvex_standin_platform.hpp"

std::vector<int> inherited_descriptors() {
    std::vector<int> fds;
#ifdef __linux__
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // The listing includes the descriptor opendir itself holds: with 0, 1 and 2 inherited it
        // is typically 3, and is left out.
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const int fd = std::atoi(entry->d_name);
            if (fd != own) {
                fds.push_back(fd);
            }
        }
        ::closedir(dir);
        std::sort(fds.begin(), fds.end());
        return fds;
    }
#endif
    // Reached without Linux's /proc listing; F_GETFD fails on a closed descriptor, and open ones
    // from 1024 up go unseen.
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            fds.push_back(fd);
        }
    }
    return fds;
}

bool sigpipe_ignored() {
    struct sigaction current {};
    // A null new action makes sigaction only report the current one.
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

std::optional<std::filesystem::path> path_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

bool append_line(const std::filesystem::path& path, const std::string& line) {
    // O_APPEND puts each write at the file's current end, even with several writers.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
}

void end_by_signal(int signal) {
    // An ignored signal stays ignored across exec, and a blocked one stays blocked. SIGKILL and
    // SIGSTOP refuse both changes, and need neither.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, signal) == 0) {
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    // A zero result here means the process survived delivery, as with a stop signal once
    // continued.
    if (::raise(signal) != 0) {
        std::fprintf(stderr, "Halvex stand-in: no signal %d\n", signal);
    } else {
        std::fprintf(stderr, "Halvex stand-in: signal %d did not end it\n", signal);
    }
}
