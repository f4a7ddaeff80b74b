/*
 * Records how an update run ended as a small JSON file at a fixed path below a given root.
 * run_result_text builds the whole text, and write_run_result finds the place and stores it
 * atomically. A failure to write is only logged, so it does not change how the run ends.
 */
#include "control/run_result.hpp"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>

#include "fs/fs_ops.hpp"
#include "system/clock.hpp"
#include "system/log.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

const char* outcome_name(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::applied:
            return "applied";
        case RunOutcome::reverted:
            return "reverted";
        case RunOutcome::failed:
            return "failed";
        case RunOutcome::no_package:
            return "no_package";
        case RunOutcome::discarded:
            return "discarded";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new outcome is not handled.
    return "failed";
}

}  // namespace

std::string iso_utc(std::chrono::system_clock::time_point t) {
    const std::tm tm = utc_tm(std::chrono::system_clock::to_time_t(t));
    char text[32];
    // strftime returns the number of characters written, 20 for a four-digit year, and that count
    // becomes the string's length.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

std::string run_result_text(const RunResult& result) {
    Json record = Json::object();
    record["outcome"] = outcome_name(result.outcome);
    record["strategy"] = result.strategy ? Json(*result.strategy) : Json(nullptr);
    record["version"] = result.version;
    record["message"] = result.message;
    record["started_at"] = iso_utc(result.started_at);
    record["finished_at"] = iso_utc(result.finished_at);
    if (result.health_check) {
        Json check = Json::object();
        // 30.0 is written as 30, while 2.5 stays a fraction.
        const double window = result.health_check->window_s;
        // Whole seconds as an integer, as the metadata gives them.
        check["window_s"] =
            window == std::floor(window) ? Json(static_cast<std::int64_t>(window)) : Json(window);
        check["require_confirm"] = result.health_check->require_confirm;
        check["result"] = result.health_check->result;
        record["health_check"] = std::move(check);
    } else {
        record["health_check"] = nullptr;
    }
    // With the replace handler, invalid UTF-8 in a message becomes the replacement character; the
    // default handler would throw and the record would be lost.
    return record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void write_run_result(const fs::path& root, const RunResult& result) {
    try {
        // Resolved before any folder is created, so a failure here leaves nothing behind.
        const fs::path path = real_location_inside(root / RUN_RESULT_PATH, root);
        fs::create_directories(path.parent_path());
        write_file_atomically(path, run_result_text(result));
    } catch (const std::exception& exc) {
        update_logger->error("写入更新结果文件失败: {}", exc.what());
    }
}

}  // namespace updater
