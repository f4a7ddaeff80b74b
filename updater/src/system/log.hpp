// The updater's log: one logger "updater" with one handler, the file debug/updater.log, appended
// in UTF-8, rotated at local midnight to updater.log.YYYY-MM-DD with three rotated files kept.
// Records read "2026-12-16 10:30:00,123 INFO message".
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/text.hpp"  // the renderings of values in records: repr_list, format_seconds

namespace updater {

// The one logger. Before setup_update_logger it has no handler and writes nothing.
extern std::shared_ptr<spdlog::logger> update_logger;

// Creates the folder `debug` (that one level) in the working directory, opens debug/updater.log
// and makes it the logger's only handler, at level DEBUG. Throws when the folder or the file
// cannot be created.
std::shared_ptr<spdlog::logger> setup_update_logger();

// The text of the last record at ERROR or above since setup_update_logger, or "".
std::string last_error_text();

// Prints `text` as a line on the console and writes the same text to the log at INFO.
void print_and_log(const std::string& text);

// Daily-rotating log file. Rotation is decided by each record's own time, so the first record
// of a run rotates a file that was last written on an earlier day.
class DailyLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static constexpr int BACKUP_COUNT = 3;

    explicit DailyLogFileSink(std::filesystem::path path);
    ~DailyLogFileSink() override;
    DailyLogFileSink(const DailyLogFileSink&) = delete;
    DailyLogFileSink& operator=(const DailyLogFileSink&) = delete;

    // One record as it stands in the file, with its line break.
    static std::string format_record(const spdlog::details::log_msg& msg);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void open_file();
    void start_period(std::chrono::system_clock::time_point t);
    void rotate();
    void delete_old_rotations() const;

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::chrono::system_clock::time_point rollover_at_;
    std::string period_date_;  // YYYY-MM-DD of the day the current file holds
};

}  // namespace updater
