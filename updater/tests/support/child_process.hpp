// Starting programs from end-to-end tests: a chosen working directory, environment changes,
// standard output and error into files, and nothing else inherited unless asked for. POSIX
// through posix_spawn, Windows through CreateProcessW.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <cwctype>

#include "base/lexical_path.hpp"
#include "system/process_launch.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace test_support {

// The exit status of a program that kill_process() ended, and of one that ChildProcess::terminate()
// asked to stop: 128 + SIGKILL and 128 + SIGTERM, as a shell reports them. Windows has no
// signals: there the test harness ends programs with these exit codes.
inline constexpr int KILLED_STATUS = 128 + 9;
inline constexpr int TERMINATED_STATUS = 128 + 15;

#ifdef _WIN32

// The file that reads as empty and swallows what is written to it.
inline const std::filesystem::path NULL_DEVICE = "NUL";

// Whether the tests run with the rights of the superuser: never on Windows.
inline bool running_as_root() {
    return false;
}

// Ends the process `pid` at once (TerminateProcess with KILLED_STATUS); false when it cannot.
inline bool kill_process(long long pid) {
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    const bool killed = ::TerminateProcess(process, KILLED_STATUS) != 0;
    ::CloseHandle(process);
    return killed;
}

struct ChildSetup {
    std::filesystem::path cwd;
    // Variables to set (a value) or to remove (nullopt); the rest of this process's environment
    // is passed on. Names are compared without regard to letter case, as Windows does.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path stdin_path = NULL_DEVICE;
    std::filesystem::path stdout_path = NULL_DEVICE;
    std::filesystem::path stderr_path = NULL_DEVICE;
};

// A started program; killed (TerminateProcess) and waited for when it goes out of scope while
// still running. Windows has no signals: a program that ended has an exit code only.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const ChildSetup& setup) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        const HANDLE handles[3] = {
            ::CreateFileW(setup.stdin_path.c_str(), GENERIC_READ, SHARE, &inheritable,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
            ::CreateFileW(setup.stdout_path.c_str(), FILE_APPEND_DATA, SHARE, &inheritable,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
            ::CreateFileW(setup.stderr_path.c_str(), FILE_APPEND_DATA, SHARE, &inheritable,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
        };
        const auto close_handles = [&handles] {
            for (HANDLE h : handles) {
                if (h != INVALID_HANDLE_VALUE) {
                    ::CloseHandle(h);
                }
            }
        };
        for (HANDLE h : handles) {
            if (h == INVALID_HANDLE_VALUE) {
                close_handles();
                throw std::runtime_error("cannot open a standard stream for " + argv.at(0));
            }
        }

        // Only the three standard handles reach the child.
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<unsigned char> storage(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                    const_cast<HANDLE*>(handles), sizeof handles, nullptr, nullptr);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = handles[0];
        startup.StartupInfo.hStdOutput = handles[1];
        startup.StartupInfo.hStdError = handles[2];
        startup.lpAttributeList = attributes;

        std::wstring environment = environment_block(setup.env);
        std::wstring command_line = updater::windows_command_line(argv);
        const std::wstring program = updater::path_from_utf8(argv.at(0)).wstring();
        PROCESS_INFORMATION info{};
        const BOOL started = ::CreateProcessW(
            program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
            EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, environment.data(),
            setup.cwd.empty() ? nullptr : setup.cwd.c_str(), &startup.StartupInfo, &info);
        const DWORD error = ::GetLastError();
        ::DeleteProcThreadAttributeList(attributes);
        close_handles();
        if (!started) {
            throw std::runtime_error("cannot start " + argv[0] + ": error " +
                                     std::to_string(error));
        }
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
    }
    ~ChildProcess() {
        if (!status_) {
            ::TerminateProcess(process_, KILLED_STATUS);
            wait();
        }
        ::CloseHandle(process_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    DWORD pid() const { return pid_; }

    // The exit code.
    int wait() {
        if (!status_) {
            ::WaitForSingleObject(process_, INFINITE);
            DWORD code = 0;
            ::GetExitCodeProcess(process_, &code);
            status_ = static_cast<int>(code);
        }
        return *status_;
    }

    // Ends it at once with TERMINATED_STATUS: Windows has no request to stop for a console
    // program.
    int terminate() {
        if (!status_) {
            ::TerminateProcess(process_, TERMINATED_STATUS);
        }
        return wait();
    }

  private:
    // This process's environment with `changes` made, as CreateProcessW takes it: sorted
    // "name=value" entries, each ended by a null, and one more null at the end.
    static std::wstring environment_block(
        const std::map<std::string, std::optional<std::string>>& changes) {
        const auto upper = [](std::wstring name) {
            for (wchar_t& c : name) {
                c = static_cast<wchar_t>(std::towupper(c));
            }
            return name;
        };
        std::map<std::wstring, std::wstring> entries;  // by the upper-case name
        wchar_t* block = ::GetEnvironmentStringsW();
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            const std::wstring entry = p;
            // Entries such as "=C:=C:\\" name the current folder of a drive: their name starts
            // after the first "=".
            const std::size_t eq = entry.find(L'=', 1);
            entries[upper(entry.substr(0, eq))] = entry;
        }
        ::FreeEnvironmentStringsW(block);
        for (const auto& [name, value] : changes) {
            const std::wstring wide_name = updater::path_from_utf8(name).wstring();
            if (value) {
                entries[upper(wide_name)] =
                    wide_name + L"=" + updater::path_from_utf8(*value).wstring();
            } else {
                entries.erase(upper(wide_name));
            }
        }
        std::wstring out;
        for (const auto& [name, entry] : entries) {
            out += entry;
            out += L'\0';
        }
        out += L'\0';
        return out;
    }

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::optional<int> status_;
};

#else

// The file that reads as empty and swallows what is written to it.
inline const std::filesystem::path NULL_DEVICE = "/dev/null";

// Whether the tests run with the rights of the superuser.
inline bool running_as_root() {
    return ::geteuid() == 0;
}

// Ends the process `pid` at once (SIGKILL); false when it cannot.
inline bool kill_process(long long pid) {
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

struct ChildSetup {
    std::filesystem::path cwd;
    // Variables to set (a value) or to remove (nullopt); the rest of this process's environment
    // is passed on.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path stdin_path = NULL_DEVICE;
    std::filesystem::path stdout_path = NULL_DEVICE;
    std::filesystem::path stderr_path = NULL_DEVICE;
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

#endif

}  // namespace test_support
