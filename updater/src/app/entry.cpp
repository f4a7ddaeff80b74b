/*
 * Turns one start of the updater into an exit status. run_updater resets the shared state and sets
 * up logging, then dispatch picks a command from the arguments or asks through the menu. Both
 * update flows go through run_update_flow, which keeps their result in update_run, outside the
 * flow's own stack, so that it outlives an exception. Failures end in the handlers of run_updater,
 * and the result is recorded after them.
 */
#include "app/entry.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/driver.hpp"
#include "base/error_trace.hpp"
#include "base/lexical_path.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "control/workspace.hpp"
#include "system/clock.hpp"
#include "system/console.hpp"
#include "system/log.hpp"
#include "system/owner_mark.hpp"

namespace updater {
namespace {

const std::string SEPARATOR(60, '=');

// The run of an update flow, for the result file; none for the other commands.
std::optional<RunResult> update_run;

template <class Flow>
void run_update_flow(Flow flow) {
    update_run.emplace();
    update_run->started_at = std::chrono::system_clock::now();
    flow(*update_run);
}

void show_menu() {
    const std::string choice =
        console_read_line("1. 更新模式 / Standard update\n2. 恢复模式 / Recovery update\n");
    if (choice == "1") {
        run_update_flow(standard_update);
    } else if (choice == "2") {
        run_update_flow(recovery_mode);
    } else {
        console_line("无效输入 / Invalid input");
        console_read_line("按回车键继续... / Press Enter to continue...");
    }
}

void dispatch(const std::vector<std::string>& args) {
    // Without an argument the command is empty and ends at the menu, as an unknown one does.
    const std::string command = args.size() > 1 ? args[1] : std::string();
    if (command == "-update") {
        // Parsed into a local first: when parsing throws, none of the fields below is assigned.
        // args has at least two entries here, so "-update" alone gives an empty span.
        const UpdaterRuntimeOptions parsed =
            parse_update_options(std::span<const std::string>(args).subspan(2));
        RUNTIME_OPTS.parent_pid = parsed.parent_pid;
        RUNTIME_OPTS.parent_create_time = parsed.parent_create_time;
        RUNTIME_OPTS.halvex_exe_path = parsed.halvex_exe_path;
        RUNTIME_OPTS.shutdown_timeout = parsed.shutdown_timeout;
        RUNTIME_OPTS.wait_poll_interval = parsed.wait_poll_interval;
        run_update_flow(standard_update);
    } else if (command == "-generate-metadata") {
        generate_metadata_samples(
            args.size() > 2 ? std::optional<std::filesystem::path>(path_from_utf8(args[2]))
                            : std::nullopt);
    } else {
        show_menu();
    }
}

// Takes every failure that escaped a flow: one ERROR record, the message on the console, a pause.
int handle_uncaught(const std::exception& e) {
    const std::string message = "更新程序发生未捕获的异常: " + error_type_name(e) + ": " + e.what();
    update_logger->error(message);
    console_line("");
    console_line(message);
    try {
        console_read_line("按回车键退出... / Press Enter to exit...");
    } catch (const EndOfInput&) {
        // nothing more to read: end at once
    }
    return 1;
}

int end_with(const ExitRequest& request) {
    // Earlier output is flushed first, so that the error line comes after it.
    console_flush();
    if (!request.message.empty()) {
        console_error_line(request.message);
    }
    return request.status;
}

}  // namespace

int run_updater(int argc, char** argv) {
    ignore_lost_console();
    const std::vector<std::string> args = utf8_arguments(argc, argv);
    DIRECT_RUN_EXTRA_ARGS = _collect_direct_run_args(args);
    RUNTIME_OPTS = UpdaterRuntimeOptions{};
    update_run.reset();
    try {
        // Without a logger nothing is dispatched: the run ends with 1 and records no result.
        setup_update_logger();
    } catch (const std::exception& e) {
        console_error_line(e.what());
        return 1;
    }
    if (!DIRECT_RUN_EXTRA_ARGS.empty()) {
        update_logger->info("启动参数检测到直接运行标志，即将向 Halvex 透传: {}",
                            repr_list(DIRECT_RUN_EXTRA_ARGS));
    }
    update_logger->info("\n{}\n[{}] 更新程序启动\n{}", SEPARATOR,
                        format_local_time("%Y-%m-%d %H:%M:%S", std::chrono::system_clock::now()),
                        SEPARATOR);
    update_logger->info("更新程序启动, argv={}", repr_list(args));

    int status = 0;
    try {
        dispatch(args);
    } catch (const ExitRequest& request) {
        status = end_with(request);
    } catch (const std::exception& e) {
        status = handle_uncaught(e);
    } catch (...) {
        // A thrown value that is no std::exception is wrapped, so that it gets the same log
        // record, pause and status 1.
        status = handle_uncaught(std::runtime_error("unknown failure"));
    }
    // Comes after the handlers, so that an uncaught failure is logged before the result takes its
    // message from the last ERROR text. Empty after the metadata command or an invalid menu
    // choice.
    if (update_run) {
        record_run_result(*update_run);
    }
    console_flush();
    return status;
}

}  // namespace updater
