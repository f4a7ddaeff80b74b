#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "system/clock.hpp"
#include "system/process_launch.hpp"

extern char** environ;

namespace updater {

std::string halvex_executable_name() {
    return "Halvex";
}

std::optional<std::string> halvex_launch_program() {
#if defined(__linux__) || defined(__APPLE__)
    return "./Halvex";
#else
    return std::nullopt;
#endif
}

namespace {

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
  public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
        const int error = posix_spawnattr_init(&attributes_);
        if (error != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            throw std::system_error(error, std::generic_category(), "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Descriptors beyond standard input, output and error are closed in the child, also any
    // that this process inherited without the close-on-exec flag.
    void keep_only_standard_descriptors() {
#if defined(__APPLE__)
        check(posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_CLOEXEC_DEFAULT),
              "posix_spawnattr_setflags");
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) {
                check(posix_spawn_file_actions_addinherit_np(&actions_, fd),
                      "posix_spawn_file_actions_addinherit_np");
            }
        }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3),
              "posix_spawn_file_actions_addclosefrom_np");
#endif
        // Elsewhere every descriptor this process opens is close-on-exec already.
    }

    // The updater ignores the broken-pipe signal, and an ignored signal stays ignored across
    // exec: the started program gets the default disposition back.
    void restore_default_signals() {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        check(posix_spawnattr_setsigdefault(&attributes_, &defaults),
              "posix_spawnattr_setsigdefault");
        short flags = 0;
        check(posix_spawnattr_getflags(&attributes_, &flags), "posix_spawnattr_getflags");
        check(posix_spawnattr_setflags(&attributes_,
                                       static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF)),
              "posix_spawnattr_setflags");
    }

    pid_t spawn(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> env = inherited_environment();
        pid_t pid = 0;
        const int error =
            posix_spawn(&pid, args[0], &actions_, &attributes_, args.data(), env.data());
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "'" + argv[0] + "'");
        }
        return pid;
    }

  private:
    // This process's environment, without the TZ that the updater set for itself.
    static std::vector<char*> inherited_environment() {
        std::vector<char*> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!local_time_zone_pinned() || std::string_view(*entry).substr(0, 3) != "TZ=") {
                env.push_back(*entry);
            }
        }
        env.push_back(nullptr);
        return env;
    }

    static void check(int error, const char* what) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), what);
        }
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// The one start of a program for spawn_detached and ChildProcess: without a shell, with the
// standard descriptors only and SIGPIPE at its default.
pid_t start_program(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "no program to start");
    }
    SpawnSetup setup;
    setup.keep_only_standard_descriptors();
    setup.restore_default_signals();
    return setup.spawn(argv);
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
    start_program(argv);
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv) {
    return ChildProcess(start_program(argv), nullptr);
}

ChildProcess::~ChildProcess() {
    release();
}

// This process holds nothing of a child besides its identifier.
void ChildProcess::release() noexcept {}

std::optional<ProgramEnd> ChildProcess::poll() {
    if (end_ || pid_ <= 0) {
        return end_;
    }
    if (lost_) {
        throw std::system_error(ECHILD, std::generic_category(),
                                "the end of process " + std::to_string(pid_));
    }
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    } while (reaped == -1 && errno == EINTR);
    if (reaped == 0) {
        return std::nullopt;
    }
    if (reaped == -1) {
        const int error = errno;
        // Reaped by someone else (or SIGCHLD ignored): the identifier is free for reuse.
        lost_ = error == ECHILD;
        throw std::system_error(error, std::generic_category(),
                                "the end of process " + std::to_string(pid_));
    }
    if (WIFSIGNALED(status)) {
        end_ = ProgramEnd{true, WTERMSIG(status)};
    } else {
        end_ = ProgramEnd{false, WEXITSTATUS(status)};
    }
    return end_;
}

void ChildProcess::terminate() {
    stop(false);
}

void ChildProcess::kill() {
    stop(true);
}

// Until its end has been seen the child's identifier cannot name another process: an ended child
// stays a zombie, which takes a signal harmlessly, until this process reaps it. A moved-from
// object has no identifier, and kill() with -1 or 0 would signal far more than one child.
void ChildProcess::stop(bool at_once) {
    if (pid_ <= 0 || poll()) {
        return;
    }
    if (::kill(static_cast<pid_t>(pid_), at_once ? SIGKILL : SIGTERM) != 0) {
        const int error = errno;
        if (error != ESRCH) {
            throw std::system_error(error, std::generic_category(),
                                    "stopping process " + std::to_string(pid_));
        }
    }
}

}  // namespace updater
