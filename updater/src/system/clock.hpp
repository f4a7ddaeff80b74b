// The one seam for time: reading the monotonic clock and sleeping. The program always reads the
// real clock and waits the real time; unit tests may replace both, so that waits, deadlines and
// countdowns run in virtual time.
//
// Also the calendar helpers: local and UTC broken-down times and local-time formatting.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

namespace updater {

using SteadyTime = std::chrono::steady_clock::time_point;

// The time on the monotonic clock, for deadlines and elapsed times.
SteadyTime steady_now();

// Sleeps for `seconds` (a non-positive or non-finite value returns at once).
void sleep_seconds(double seconds);

// A replacement of the seam. An empty member keeps the real clock or the real sleep.
struct ClockSeam {
    std::function<SteadyTime()> now;
    std::function<void(double seconds)> sleep;
};

// Replaces the seam; a default-constructed ClockSeam restores the real one. For tests.
void set_clock(ClockSeam seam);

// Replaces only the sleep; an empty function restores the real one. For tests that count
// sleeps and never read the clock.
void set_sleeper(std::function<void(double)> sleeper);

// Local broken-down time of `t`.
std::tm local_tm(std::time_t t);

// UTC broken-down time of `t`.
std::tm utc_tm(std::time_t t);

// `t` in local time, formatted with strftime's `format`.
std::string format_local_time(const char* format, std::chrono::system_clock::time_point t);

// Called once at start, before any other thread exists. Where TZ is unset on Linux, sets it to
// the system's zone file (":/etc/localtime", the zone the C library uses when TZ is unset): with
// TZ unset, every local-time conversion checks that file again (one stat per mktime, and libzip
// converts the time of every member it lists), with TZ set it is read once. Programs that the
// updater starts get the environment without it.
void pin_local_time_zone();

// True when pin_local_time_zone set TZ.
bool local_time_zone_pinned();

// Test seam: undoes pin_local_time_zone (TZ unset again).
void unpin_local_time_zone_for_testing();

}  // namespace updater
