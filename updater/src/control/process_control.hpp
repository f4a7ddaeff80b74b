// Control of the main application's process: the wait for the process that started the updater,
// the probe of the main application's single-instance lock, and the (re)start of the main
// application.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "system/instance_lock.hpp"
#include "system/process_info.hpp"
#include "system/process_launch.hpp"

namespace updater {

// The process-wide lock, created by the first probe with the instance key of that moment and then
// kept until the process ends. The updater never releases it: the system drops it at exit.
extern std::unique_ptr<SingleInstanceLock> _single_instance_lock;

// The parent process was still there when the wait's deadline passed.
class ParentWaitTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The instance key: the main application's executable path (`halvex_exe_path` when given and
// not empty, else "Halvex" / "Halvex.exe" in the working directory), made absolute against the
// working directory lexically: "." and ".." parts and repeated separators are folded, symbolic
// links are not resolved and letter case is kept. UTF-8.
std::string _get_halvex_instance_key();

// True if `process` is still the one that started the updater: no expected creation time, a
// creation time that cannot be read, or one within 0.001 s (strictly) of the expected one.
bool _is_expected_parent_process(const ProcessInfo& process,
                                 std::optional<double> expected_create_time);

// The pause between two looks at the parent is kept between these bounds: a pause of zero or
// less would poll without rest until the deadline, a very long one would overrun the deadline
// by far.
inline constexpr double MIN_WAIT_POLL_INTERVAL = 0.01;
inline constexpr double MAX_WAIT_POLL_INTERVAL = 60.0;

// `requested` within those bounds; a pause that is not a number becomes the default 0.25 s.
double _bounded_poll_interval(double requested);

// Returns once the parent process is gone: at once for an absent, zero or negative identifier;
// also when the identifier now belongs to a process with another creation time. Looks every
// `poll_interval` seconds (bounded as above, with a WARNING record when it had to be); throws
// ParentWaitTimeout when the parent still runs after `shutdown_timeout` seconds (measured on the
// clock seam's monotonic clock). The process is looked at at least once.
void wait_for_parent_exit(std::optional<long long> parent_pid,
                          std::optional<double> parent_create_time, double shutdown_timeout,
                          double poll_interval);

// True while the single-instance lock cannot be taken. A lock file that is a link or not a regular
// file counts as a lock that cannot be taken and is reported (ERROR record and console line).
// Throws when the lock file cannot be opened.
bool is_halvex_running();

// How many lock checks `ensure_halvex_not_running` makes: the larger of 3 and the floor of
// `shutdown_timeout` / 5 (3 for a timeout that is not a number).
int _max_lock_checks(double shutdown_timeout);

// Waits for the parent (identifier, creation time, timeout and poll interval as given in
// RUNTIME_OPTS), then probes the lock up to `_max_lock_checks`
// times, five seconds apart with a countdown on the console. Returns true once the lock is taken;
// when the main application still runs after the last check, throws ExitRequest{1, message}.
bool ensure_halvex_not_running();

// Starts the main application from the working directory ("./Halvex", ".\Halvex.exe" on Windows)
// with DIRECT_RUN_EXTRA_ARGS appended, without a shell and without waiting. A failure is only
// logged.
void start_halvex_process();

// Starts the main application as start_halvex_process does, as this process's own child, so
// that its end and exit status can be seen. Nothing when it cannot be started (logged).
std::optional<ChildProcess> start_halvex_child();

// Lets go of the single-instance lock, so that a main application started while this process
// goes on running can take it.
void release_halvex_lock();

}  // namespace updater
