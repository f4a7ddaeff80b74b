/*
 * Gets the updater past a running main application and starts that application again afterwards.
 * ensure_halvex_not_running first waits for the parent process, but a failed or timed-out wait is
 * only logged; the lock probes that follow decide whether the update may go on. The probes share
 * one lock object, and a successful probe leaves it held, so later probes pass at once. A caller
 * that starts the application while this process goes on must call release_halvex_lock first. The
 * checks end a hopeless run by throwing ExitRequest, while the start functions turn exceptions
 * into log records.
 */
#include "control/process_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>

#include "base/lexical_path.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "system/clock.hpp"
#include "system/console.hpp"
#include "system/log.hpp"
#include "system/process_launch.hpp"

namespace updater {

namespace fs = std::filesystem;

std::unique_ptr<SingleInstanceLock> _single_instance_lock;

std::string _get_halvex_instance_key() {
    const auto& configured = RUNTIME_OPTS.halvex_exe_path;
    const fs::path exe = configured && !configured->empty() ? path_from_utf8(*configured)
                                                            : fs::path(halvex_executable_name());
    // The lock is found through this text, so two spellings of one executable that differ in
    // letter case or pass through a link give different keys.
    return path_to_utf8(lexical_absolute(exe));
}

bool _is_expected_parent_process(const ProcessInfo& process,
                                 std::optional<double> expected_create_time) {
    if (!expected_create_time) {
        return true;
    }
    double actual;
    try {
        actual = process.create_time();
    } catch (const std::exception&) {
        // An unreadable time counts as a match: a wrong match costs at most the wait until the
        // deadline, while a wrong mismatch would end the wait with the parent still alive.
        return true;
    }
    // A NaN on either side makes this comparison false, so the process then counts as another one.
    return std::fabs(actual - *expected_create_time) < 0.001;
}

double _bounded_poll_interval(double requested) {
    // Tested before the clamp because comparisons with NaN are false, so std::clamp would hand the
    // NaN back as the pause.
    if (std::isnan(requested)) {
        return UpdaterRuntimeOptions{}.wait_poll_interval;
    }
    return std::clamp(requested, MIN_WAIT_POLL_INTERVAL, MAX_WAIT_POLL_INTERVAL);
}

void wait_for_parent_exit(std::optional<long long> parent_pid,
                          std::optional<double> parent_create_time, double shutdown_timeout,
                          double poll_interval) {
    if (!parent_pid || *parent_pid <= 0) {
        return;
    }
    const long long pid = *parent_pid;
    const double timeout = shutdown_timeout;
    update_logger->info("[步骤0] 等待主程序退出: pid={} create_time={} timeout={}s", pid,
                        parent_create_time ? format_seconds(*parent_create_time) : "None",
                        format_seconds(timeout));
    const double poll = _bounded_poll_interval(poll_interval);
    // NaN compares unequal to everything, so a NaN request is reported here as well.
    if (!(poll == poll_interval)) {
        update_logger->warn("[步骤0] 轮询间隔 {}s 不在 {}s 到 {}s 之间，改用 {}s",
                            format_seconds(poll_interval), format_seconds(MIN_WAIT_POLL_INTERVAL),
                            format_seconds(MAX_WAIT_POLL_INTERVAL), format_seconds(poll));
    }
    // Measured on the steady clock, so that a change of the system time neither ends the wait
    // early nor stretches it. A timeout that is not a number never passes.
    const SteadyTime start = steady_now();
    // The look comes before the deadline test, so a timeout of 0 still looks once. With a timeout
    // of 1 s and a poll of 0.25 s the looks fall at 0, 0.25, 0.5, 0.75 and 1.0 s, with four sleeps
    // between them.
    for (;;) {
        try {
            const auto process = find_process(pid);
            // Compared before is_running, since a stranger that took over the identifier is
            // running too and would hold the wait until the deadline.
            if (!_is_expected_parent_process(*process, parent_create_time)) {
                update_logger->warn(
                    "[步骤0] 检测到 PID 可能已复用（create_time 不匹配），视为主程序已退出: "
                    "pid={}",
                    pid);
                return;
            }
            if (!process->is_running()) {
                return;
            }
        } catch (const NoSuchProcess&) {
            return;
        } catch (const AccessDenied&) {
            // Denied access does not tell whether the process ended, so only its existence is
            // asked for. An exception thrown here leaves the function, because the handler below
            // does not cover its sibling.
            if (!pid_exists(pid)) {
                return;
            }
        } catch (const std::exception& e) {
            // An unexpected error counts as "still there" and falls through to the deadline test,
            // so an error that persists ends in ParentWaitTimeout.
            update_logger->debug("[步骤0] 等待主程序退出时出现异常（将继续轮询）: {}", e.what());
        }
        const std::chrono::duration<double> elapsed = steady_now() - start;
        if (elapsed.count() >= timeout) {
            throw ParentWaitTimeout(fmt::format("等待主程序退出超时: pid={} timeout={}s", pid,
                                                format_seconds(timeout)));
        }
        // The pause is not cut to the time left, so the timeout can be overrun by up to one poll
        // interval.
        sleep_seconds(poll);
    }
}

bool is_halvex_running() {
    if (!_single_instance_lock) {
        _single_instance_lock = std::make_unique<SingleInstanceLock>(_get_halvex_instance_key());
    }
    // Success takes the lock and keeps it, so a false result also shuts out a main application
    // that starts later.
    if (_single_instance_lock->acquire()) {
        return false;
    }
    if (const auto& refusal = _single_instance_lock->refusal()) {
        const std::string report = "[步骤1] 单实例锁文件不可信，视为锁无法获取: " + *refusal;
        update_logger->error(report);
        console_line(report);
    }
    return true;
}

int _max_lock_checks(double shutdown_timeout) {
    // A timeout of 22.5 s gives 4.5 and thus 4 checks; 180 s gives 36.
    const double quotient = std::floor(shutdown_timeout / 5);
    if (!(quotient > 3)) {  // also for a timeout that is not a number
        return 3;
    }
    // The bound is tested before the cast because converting a double outside the range of int is
    // undefined behaviour; infinity ends here too.
    return quotient >= INT_MAX ? INT_MAX : static_cast<int>(quotient);
}

bool ensure_halvex_not_running() {
    try {
        wait_for_parent_exit(RUNTIME_OPTS.parent_pid, RUNTIME_OPTS.parent_create_time,
                             RUNTIME_OPTS.shutdown_timeout, RUNTIME_OPTS.wait_poll_interval);
    } catch (const std::exception& e) {
        update_logger->error("[步骤0] 等待主程序退出失败: {}", e.what());
    } catch (...) {
        update_logger->error("[步骤0] 等待主程序退出失败: {}", "unknown error");
    }

    const int max_checks = _max_lock_checks(RUNTIME_OPTS.shutdown_timeout);
    update_logger->info("[步骤1] 检查Halvex进程状态（使用单实例锁检测，最多检查{}次）...",
                        max_checks);
    console_line(fmt::format("[步骤1] 检查Halvex进程状态（最多检查{}次）...", max_checks));

    for (int check_count = 1; check_count <= max_checks; ++check_count) {
        if (!is_halvex_running()) {
            const std::string ready = "[步骤1] Halvex进程未运行，可以继续更新";
            update_logger->info(ready);
            console_line(ready);
            return true;
        }
        // The pointer is set here, because the probe just above created the lock if there was
        // none.
        if (const auto& refusal = _single_instance_lock->refusal()) {
            // A lock file that is a link or not a regular file says nothing about Halvex, and
            // waiting does not change it: the run ends with that cause, not "still running".
            const std::string message =
                fmt::format("更新失败：单实例锁文件无法使用（{}），无法继续更新", *refusal);
            update_logger->error("[步骤1] " + message);
            console_line(message);
            throw ExitRequest{1, message};
        }
        const std::string still_running = fmt::format(
            "[步骤1] Halvex仍在运行（第{}/{}次检查），5秒后重新检查...", check_count, max_checks);
        update_logger->warn(still_running);
        console_line(still_running);
        // The countdown also runs after the last check in this loop, which is why one more probe
        // follows it.
        for (int sec = 5; sec >= 1; --sec) {
            console_line(fmt::format("  {}秒后重新检查...", sec));
            console_flush();
            sleep_seconds(1.0);
        }
    }

    // With 4 checks this is the fifth probe, made after 20 s of countdown; passing here writes no
    // "not running" message.
    if (!is_halvex_running()) {
        return true;
    }
    const std::string message =
        fmt::format("更新失败：经过{}次检查后Halvex仍在运行，无法继续更新", max_checks);
    update_logger->error("[步骤1] " + message);
    update_logger->error(message);
    console_line(message);
    throw ExitRequest{1, message};
}

namespace {

// The command that starts the main application, logged; nothing on a system without one.
std::optional<std::vector<std::string>> halvex_command() {
    const auto program = halvex_launch_program();
    if (!program) {
        update_logger->error("不支持的操作系统");
        return std::nullopt;
    }
    std::vector<std::string> command{*program};
    command.insert(command.end(), DIRECT_RUN_EXTRA_ARGS.begin(), DIRECT_RUN_EXTRA_ARGS.end());
    update_logger->info("重启/启动 Halvex 进程: {}", join_words(command));
    console_flush();  // what this process printed stands before anything the child prints
    return command;
}

}  // namespace

void start_halvex_process() {
    try {
        if (const auto command = halvex_command()) {
            spawn_detached(*command);
        }
    } catch (const std::exception& e) {
        update_logger->error("启动Halvex程序失败: {}", e.what());
    }
}

std::optional<ChildProcess> start_halvex_child() {
    try {
        if (const auto command = halvex_command()) {
            return ChildProcess::start(*command);
        }
    } catch (const std::exception& e) {
        update_logger->error("启动Halvex程序失败: {}", e.what());
    }
    return std::nullopt;
}

void release_halvex_lock() {
    // Does nothing when no probe has made a lock yet. The next probe after this builds a new lock
    // with a key computed afresh.
    _single_instance_lock.reset();
}

}  // namespace updater
