// The one seam for sleeping: the program always waits the real time; unit tests may replace the
// sleeper so that countdowns run without waiting.
#pragma once

#include <functional>

namespace updater {

// Sleeps for `seconds` (a non-positive or non-finite value returns at once).
void sleep_seconds(double seconds);

// Replaces the sleeper; an empty function restores the real one. For tests.
void set_sleeper(std::function<void(double)> sleeper);

}  // namespace updater

#include <chrono>
#include <ctime>
#include <string>

namespace updater {

// Local broken-down time of `t`.
std::tm local_tm(std::time_t t);

// UTC broken-down time of `t`.
std::tm utc_tm(std::time_t t);

// `t` in local time, formatted with strftime's `format`.
std::string format_local_time(const char* format, std::chrono::system_clock::time_point t);

}  // namespace updater
