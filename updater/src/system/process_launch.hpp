// Starting programs: the main application's file name and the command that starts it from the
// installation root; a start without a shell that is not waited for, and one whose end this
// process watches.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace updater {

// File name of the main application's executable in the installation root: "Halvex.exe" on
// Windows, "Halvex" everywhere else.
std::string halvex_executable_name();

// The program that starts the main application, relative to the working directory: ".\Halvex.exe"
// on Windows, "./Halvex" on Linux and macOS, nothing on any other platform.
std::optional<std::string> halvex_launch_program();

// Starts `argv[0]` with the arguments `argv` (argv[0] included), without a shell, and does not
// wait for it. The child inherits the working directory, the environment (without the TZ that
// pin_local_time_zone set) and standard input, output and error, and no other descriptor or
// handle; on POSIX it gets the default disposition of SIGPIPE back. Throws std::system_error
// when the program cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

#ifdef _WIN32
// The command line that gives `argv` (UTF-8) back unchanged to a program that parses its command
// line as the C runtime does: each argument quoted where it needs to be.
std::wstring windows_command_line(const std::vector<std::string>& argv);
#endif

// How a program that this process started ended.
struct ProgramEnd {
    bool by_signal = false;  // ended by signal `code` (POSIX only); otherwise exited with status
                             // `code` (on Windows the process's exit code, a DWORD, as an int)
    int code = 0;
};

// A program started as this process's direct child, so that its end and exit status can be seen.
// A moved-from object holds no program: poll() gives nothing, terminate() and kill() do nothing
// and pid() is -1.
class ChildProcess {
  public:
    // Starts `argv[0]` with the arguments `argv` as spawn_detached does (same inheritance and
    // signal defaults). Throws std::system_error when it cannot be started.
    static ChildProcess start(const std::vector<std::string>& argv);

    // Leaves a running child running and releases what this process holds of it (the process
    // handle on Windows). On POSIX a child whose end was not seen stays a zombie once it ends,
    // until this process ends: nothing reaps it any more.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          handle_(std::exchange(other.handle_, nullptr)),
          end_(std::exchange(other.end_, std::nullopt)),
          lost_(std::exchange(other.lost_, false)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            release();
            pid_ = std::exchange(other.pid_, -1);
            handle_ = std::exchange(other.handle_, nullptr);
            end_ = std::exchange(other.end_, std::nullopt);
            lost_ = std::exchange(other.lost_, false);
        }
        return *this;
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Without waiting: how it ended, or nothing while it runs. Once it has ended every later
    // call gives the same answer. Throws std::system_error when its end cannot be seen (on
    // POSIX: something else in this process reaped it).
    std::optional<ProgramEnd> poll();

    // Asks it to stop: SIGTERM on POSIX; on Windows, which has no gentler request for a console
    // program, TerminateProcess with exit code 1. Nothing when it has already ended. Throws
    // std::system_error when the request fails.
    void terminate();

    // Stops it at once: SIGKILL on POSIX; TerminateProcess with exit code 1 on Windows. Nothing
    // when it has already ended. Throws std::system_error when that fails.
    void kill();

    long long pid() const { return pid_; }

  private:
    ChildProcess(long long pid, void* handle) : pid_(pid), handle_(handle) {}
    void stop(bool at_once);
    void release() noexcept;

    long long pid_ = -1;
    void* handle_ = nullptr;  // Windows: the process handle; unused elsewhere
    std::optional<ProgramEnd> end_;
    bool lost_ = false;  // POSIX: reaped elsewhere, its identifier may name another process now
};

}  // namespace updater
