/*
 * Writes log records to a file that is rotated by local day, and remembers the text of the latest
 * error. setup_update_logger gives update_logger two sinks, and each record goes to both: the file
 * sink compares the record's time with rollover_at_, rotates if that moment is reached, then
 * appends and flushes, while LastErrorSink keeps the text if the level is high enough. The base
 * class holds its mutex around sink_it_ and flush_, so these and the helpers they call must not
 * lock it again.
 */
#include "system/log.hpp"

#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <system_error>

#include "base/lexical_path.hpp"
#include "system/clock.hpp"
#include "system/console.hpp"
#include "system/stdio_file.hpp"

namespace updater {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::shared_ptr<spdlog::logger> update_logger = std::make_shared<spdlog::logger>("updater");

namespace {

// Keeps the text of the last record at ERROR or above.
class LastErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        // The base class locks only around its own entry points, so this added method has to lock
        // for itself; it returns a copy that later records cannot change.
        const std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::err) {
            // The payload is only a view into the logging call's buffer, so the text is copied.
            text_.assign(msg.payload.data(), msg.payload.size());
        }
    }
    void flush_() override {}

  private:
    std::string text_;
};

// Present from the start, so last_error_text can be called before setup_update_logger and then
// gives an empty text.
std::shared_ptr<LastErrorSink> last_error = std::make_shared<LastErrorSink>();

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

// The first local midnight after `t`.
system_clock::time_point next_local_midnight(system_clock::time_point t) {
    std::tm tm = local_tm(system_clock::to_time_t(t));
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // mktime normalises the day: 31 January becomes day 32, which it turns into 1 February.
    tm.tm_mday += 1;
    // A clock change may lie between `t` and midnight, so mktime works out anew whether summer
    // time applies.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

std::string local_date(system_clock::time_point t) {
    return format_local_time("%Y-%m-%d", t);
}

}  // namespace

DailyLogFileSink::DailyLogFileSink(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path_, ec);
    // The current period is that of the file's last write, or today for a new file.
    start_period(ec ? system_clock::now()
                    : std::chrono::time_point_cast<system_clock::duration>(
                          std::chrono::file_clock::to_sys(mtime)));
    open_file();
}

DailyLogFileSink::~DailyLogFileSink() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void DailyLogFileSink::open_file() {
    file_ = open_stdio_file_for_append(path_);
    if (file_ == nullptr) {
        throw fs::filesystem_error("cannot open log file", path_,
                                   std::error_code(errno, std::generic_category()));
    }
}

// Both fields come from the same time, so the date in a rotated file's name matches the day that
// ended at rollover_at_.
void DailyLogFileSink::start_period(system_clock::time_point t) {
    period_date_ = local_date(t);
    rollover_at_ = next_local_midnight(t);
}

std::string DailyLogFileSink::format_record(const spdlog::details::log_msg& msg) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() %
        1000;
    std::string out = format_local_time("%Y-%m-%d %H:%M:%S", msg.time);
    // The remainder is negative for times before 1970; adding 1000 keeps the field within 0 to
    // 999, so -1 becomes 999.
    out += fmt::format(",{:03d} {} ", millis < 0 ? millis + 1000 : millis, level_name(msg.level));
    out.append(msg.payload.data(), msg.payload.size());
    out += '\n';
    return out;
}

void DailyLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // Midnight itself belongs to the new day. rotate must run first, as it names the old file by
    // period_date_, which start_period overwrites. A record older than the current period rotates
    // nothing and goes into the current file.
    if (msg.time >= rollover_at_) {
        rotate();
        start_period(msg.time);
    }
    if (file_ == nullptr) {
        return;  // the file could not be reopened at the last rotation: dropped
    }
    const std::string record = format_record(msg);
    std::fwrite(record.data(), 1, record.size(), file_);
    std::fflush(file_);  // a record is on disk once written, also if the program is killed
}

void DailyLogFileSink::flush_() {
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

void DailyLogFileSink::rotate() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    fs::path rotated = path_;
    rotated += "." + period_date_;
    std::error_code ec;
    // A file already rotated under this date gives way to the current one.
    fs::remove(rotated, ec);
    // Errors are ignored: if the rename fails, the file is reopened below under its old name and
    // goes on growing.
    fs::rename(path_, rotated, ec);
    // Runs after the rename, so the file just rotated counts among those kept.
    delete_old_rotations();
    // A log that cannot be reopened must not end the run: its records are dropped until a later
    // rotation opens the file again, and standard error says so once.
    file_ = open_stdio_file_for_append(path_);
    if (file_ == nullptr) {
        const std::string reason = std::error_code(errno, std::generic_category()).message();
        std::fprintf(
            stderr,
            "cannot reopen log file '%s' (%s): records are dropped until the next rotation\n",
            path_to_utf8(path_).c_str(), reason.c_str());
    }
}

void DailyLogFileSink::delete_old_rotations() const {
    const std::string prefix = path_.filename().string() + ".";
    static const std::regex date_suffix(R"(\d{4}-\d{2}-\d{2})");
    std::vector<fs::path> rotated;
    std::error_code ec;
    // A folder that cannot be opened gives an empty range through `ec`, and nothing is deleted.
    for (const auto& entry :
         fs::directory_iterator(path_.parent_path().empty() ? "." : path_.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // 10 is the length of YYYY-MM-DD: "updater.log." has 12 characters, so a match has 22. The
        // current log and files with other suffixes are passed over.
        if (name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0 &&
            std::regex_match(name.substr(prefix.size()), date_suffix)) {
            rotated.push_back(entry.path());
        }
    }
    if (rotated.size() <= BACKUP_COUNT) {
        return;
    }
    std::sort(rotated.begin(), rotated.end());  // the date suffix sorts by age
    // With five files and BACKUP_COUNT 3, i takes 0 and 1, and the two oldest go.
    for (size_t i = 0; i + BACKUP_COUNT < rotated.size(); ++i) {
        fs::remove(rotated[i], ec);
    }
}

std::shared_ptr<spdlog::logger> setup_update_logger() {
    const fs::path folder = "debug";
    fs::create_directory(folder);  // throws when a file is in the way or there is no right
    // Opened before the old sinks are cleared, so a failure here leaves the logger as it was.
    auto sink = std::make_shared<DailyLogFileSink>(folder / "updater.log");
    // The sink list has no lock of its own, so no other thread may be logging during this call.
    update_logger->sinks().clear();
    update_logger->sinks().push_back(std::move(sink));
    last_error = std::make_shared<LastErrorSink>();
    update_logger->sinks().push_back(last_error);
    update_logger->set_level(spdlog::level::debug);
    update_logger->flush_on(spdlog::level::debug);
    return update_logger;
}

std::string last_error_text() {
    return last_error->text();
}

void print_and_log(const std::string& text) {
    console_line(text);
    // Passed as an argument, so braces in the text are not read as format fields.
    update_logger->info("{}", text);
}

}  // namespace updater
