// Information about other processes by identifier: whether one exists, when it was created and
// whether it still runs. One implementation per platform (process_info_<platform>.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace updater {

// No process has the identifier.
class NoSuchProcess : public std::runtime_error {
  public:
    explicit NoSuchProcess(long long pid);
    long long pid;
};

// A process has the identifier, but this process may not look at it.
class AccessDenied : public std::runtime_error {
  public:
    explicit AccessDenied(long long pid);
    long long pid;
};

// One process, found by identifier at one moment. It stays bound to that very process: once the
// process has ended, a later process that reuses the identifier is not it.
class ProcessInfo {
  public:
    virtual ~ProcessInfo() = default;

    virtual long long pid() const = 0;

    // Creation time in seconds since the epoch. The main application passes this same value on
    // the updater's command line, so both must compute it the same way. Throws NoSuchProcess,
    // AccessDenied or std::runtime_error.
    virtual double create_time() const = 0;

    // True while the process runs. A process that has ended but has not yet been reaped by its
    // parent (a zombie) no longer runs.
    virtual bool is_running() const = 0;
};

// Looks up the process with identifier `pid`. Throws NoSuchProcess or AccessDenied for those two
// cases, std::runtime_error for any other failure.
std::unique_ptr<ProcessInfo> find_process(long long pid);

// True if any process has identifier `pid`, also one that this process may not look at.
bool pid_exists(long long pid);

// The identifier of this process.
long long current_process_id();

// The programs that hold the file at `path` open, each as "NAME (PID)", as far as the system
// tells: on Windows the Restart Manager names them (a file that a virus scanner or an indexer
// holds without delete sharing); elsewhere, and where the system cannot say, the list is empty.
// Never throws.
std::vector<std::string> programs_holding(const std::filesystem::path& path);

}  // namespace updater
