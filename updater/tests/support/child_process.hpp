// Starting programs from end-to-end tests (POSIX): a chosen working directory, environment
// changes, standard output and error into files, and nothing else inherited unless asked for.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ChildSetup {
    std::filesystem::path cwd;
    // Variables to set (a value) or to remove (nullopt); the rest of this process's environment
    // is passed on.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path stdin_path = "/dev/null";
    std::filesystem::path stdout_path = "/dev/null";
    std::filesystem::path stderr_path = "/dev/null";
    // When set, standard output is this descriptor (one end of a pipe, say), not stdout_path.
    std::optional<int> stdout_fd;
    // When set, the child also gets this file open as descriptor 5, without close-on-exec, as a
    // careless launcher might leave one.
    std::optional<std::filesystem::path> leaked_fd5;
};

class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const ChildSetup& setup) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, setup.stdin_path.c_str(), O_RDONLY, 0);
        if (setup.stdout_fd) {
            posix_spawn_file_actions_adddup2(&actions, *setup.stdout_fd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, setup.stdout_path.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
        }
        posix_spawn_file_actions_addopen(&actions, 2, setup.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (setup.leaked_fd5) {
            posix_spawn_file_actions_addopen(&actions, 5, setup.leaked_fd5->c_str(),
                                             O_RDONLY | O_CREAT, 0644);
        }
        if (!setup.cwd.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());
        }

        std::map<std::string, std::string> env;
        for (char** p = environ; *p != nullptr; ++p) {
            const std::string entry = *p;
            const size_t eq = entry.find('=');
            env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
        for (const auto& [name, value] : setup.env) {
            if (value) {
                env[name] = *value;
            } else {
                env.erase(name);
            }
        }
        std::vector<std::string> env_entries;
        for (const auto& [name, value] : env) {
            env_entries.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : env_entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& arg : args) {
            argp.push_back(arg.data());
        }
        argp.push_back(nullptr);

        const int error = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
        }
    }
    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status, or 128 + the signal that ended it.
    int wait() {
        if (!status_) {
            int raw = 0;
            while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return *status_;
    }

    int terminate() {
        if (!status_) {
            ::kill(pid_, SIGTERM);
        }
        return wait();
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace test_support
