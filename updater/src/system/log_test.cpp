/*
 * Feeds DailyLogFileSink records with chosen times, so that midnights and whole days pass without
 * waiting, and then reads the files it leaves in a temporary folder. local_time builds those times
 * in the machine's own time zone, which is also the zone the sink rotates by, and write_record
 * hands them straight to the sink without a logger. The starting period depends on the file's last
 * write or on today, so some tests set the file's time or use the current time.
 */
#include "system/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2. It has no
// field for milliseconds, which are added afterwards.
system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second,
                                    int millis = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

// A logger would stamp the record with the current time; building the message here lets the test
// choose it. sink.log takes the sink's mutex and then calls sink_it_.
void write_record(spdlog::sinks::sink& sink, system_clock::time_point t,
                  spdlog::level::level_enum level, std::string_view text) {
    spdlog::details::log_msg msg(t, spdlog::source_loc{}, "updater", level,
                                 spdlog::string_view_t(text.data(), text.size()));
    sink.log(msg);
}

TEST(DailyLogFileSink, FormatsRecordsWithMillisecondsAndLevelNames) {
    test_support::TempDir dir;
    const auto path = dir.path() / "updater.log";
    {
        // The inner scope destroys the sink, and so closes the file, before the file is read.
        DailyLogFileSink sink(path);
        const auto t = local_time(2026, 3, 4, 5, 6, 7, 89);
        write_record(sink, t, spdlog::level::debug, "d");
        // Line breaks inside a text are kept as they are, and only its first line carries the time
        // and level.
        write_record(sink, t, spdlog::level::info, "\n====\n[x] 更新程序启动\n====");
        write_record(sink, t, spdlog::level::warn, "w");
        write_record(sink, t, spdlog::level::err, "e");
    }
    EXPECT_EQ(test_support::read_file(path),
              "2026-03-04 05:06:07,089 DEBUG d\n"
              "2026-03-04 05:06:07,089 INFO \n====\n[x] 更新程序启动\n====\n"
              "2026-03-04 05:06:07,089 WARNING w\n"
              "2026-03-04 05:06:07,089 ERROR e\n");
}

TEST(DailyLogFileSink, AppendsToTheFileOfTheSameDay) {
    test_support::TempDir dir;
    const auto path = dir.path() / "updater.log";
    test_support::write_file(path, "earlier\n");
    {
        // The file was written a moment ago, so its period is today and the record rotates
        // nothing.
        DailyLogFileSink sink(path);
        write_record(sink, system_clock::now(), spdlog::level::info, "later");
    }
    const std::string text = test_support::read_file(path);
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_NE(text.find(" INFO later\n"), std::string::npos);
    // One entry in the folder means that no rotated file was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DailyLogFileSink, RotatesAtMidnightUnderTheDateTheFileHolds) {
    test_support::TempDir dir;
    const auto path = dir.path() / "updater.log";
    DailyLogFileSink sink(path);
    // This time lies past today's midnight, so the record rotates the new, still empty file away
    // and starts the period 2030-01-10. It is one millisecond short of the next rollover.
    write_record(sink, local_time(2030, 1, 10, 23, 59, 59, 999), spdlog::level::info, "day one");
    // Exactly at rollover_at_, so it already counts as the next day and moves "day one" to the
    // file named 2030-01-10.
    write_record(sink, local_time(2030, 1, 11, 0, 0, 0), spdlog::level::info, "day two");
    sink.flush();
    EXPECT_NE(test_support::read_file(dir.path() / "updater.log.2030-01-10").find("day one"),
              std::string::npos);
    const std::string current = test_support::read_file(path);
    EXPECT_NE(current.find("day two"), std::string::npos);
    EXPECT_EQ(current.find("day one"), std::string::npos);
}

TEST(DailyLogFileSink, FileLastWrittenDaysAgoIsRotatedAtTheFirstRecordUnderItsOwnDate) {
    test_support::TempDir dir;
    const auto path = dir.path() / "updater.log";
    test_support::write_file(path, "old run\n");
    const auto old_time = local_time(2020, 5, 6, 12, 0, 0);
    // Set after the write, which would otherwise leave the current time on the file.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(old_time));
    // Four rotated files already there: after this rotation only the three newest remain.
    for (const char* date : {"2020-05-01", "2020-05-02", "2020-05-03", "2020-05-04"}) {
        test_support::write_file(dir.path() / (std::string("updater.log.") + date), date);
    }
    {
        DailyLogFileSink sink(path);
        EXPECT_EQ(test_support::read_file(path), "old run\n");  // opening rotates nothing
        write_record(sink, system_clock::now(), spdlog::level::info, "new run");
    }
    // The name carries the day of the last write, not the day before the rotation. That makes five
    // rotated files, of which 2020-05-01 and 2020-05-02 are removed.
    EXPECT_EQ(test_support::read_file(dir.path() / "updater.log.2020-05-06"), "old run\n");
    EXPECT_NE(test_support::read_file(path).find("new run"), std::string::npos);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    // A directory iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"updater.log", "updater.log.2020-05-03",
                                        "updater.log.2020-05-04", "updater.log.2020-05-06"}));
}

// The file cannot be reopened after a rotation (its folder is gone): the run goes on, the
// records are dropped with one line on standard error, and a later rotation that can open the
// file again brings the records back.
TEST(DailyLogFileSink, AFileThatCannotBeReopenedDropsRecordsUntilALaterRotation) {
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "it removes the log's folder while the sink holds the log file open, "
                        "which Windows refuses";
    }
    test_support::TempDir dir;
    const auto folder = dir.path() / "debug";
    fs::create_directory(folder);
    const auto path = folder / "updater.log";
    DailyLogFileSink sink(path);
    write_record(sink, local_time(2030, 1, 10, 12, 0, 0), spdlog::level::info, "day one");
    fs::remove_all(folder);

    test_support::StreamCapture err(test_support::StreamCapture::err);
    // Passes midnight, so the sink closes its file, fails to reopen it and prints the one line.
    // The period still moves on, to end at midnight on 12 January.
    write_record(sink, local_time(2030, 1, 11, 9, 0, 0), spdlog::level::info, "lost 1");
    // Before that midnight, so the sink neither tries to open the file again nor prints a second
    // line, even for an error.
    write_record(sink, local_time(2030, 1, 11, 10, 0, 0), spdlog::level::err, "lost 2");
    sink.flush();
    const std::string printed = err.take();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("cannot reopen log file '" + path.string() + "'"), std::string::npos)
        << printed;

    fs::create_directory(folder);
    // Passes the next midnight, and this rotation finds the folder there again. With no old file
    // to rename, it just creates a new one.
    write_record(sink, local_time(2030, 1, 12, 8, 0, 0), spdlog::level::info, "day three");
    sink.flush();
    const std::string text = test_support::read_file(path);
    EXPECT_NE(text.find(" INFO day three\n"), std::string::npos) << text;
    // Dropped records are not held back and written later.
    EXPECT_EQ(text.find("lost"), std::string::npos) << text;
}

}  // namespace
}  // namespace updater
