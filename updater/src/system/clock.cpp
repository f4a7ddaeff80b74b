/*
 * Sends clock reads and sleeps through one replaceable seam shared by the whole process, using the
 * real clock or sleep where a member is empty.
 */
#include "system/clock.hpp"

#include <cmath>
#include <thread>

namespace updater {
namespace {

ClockSeam& seam() {
    static ClockSeam instance;
    return instance;
}

}  // namespace

SteadyTime steady_now() {
    if (seam().now) {
        return seam().now();
    }
    return std::chrono::steady_clock::now();
}

void sleep_seconds(double seconds) {
    if (seam().sleep) {
        seam().sleep(seconds);
        return;
    }
    // Written as a negation so that NaN, for which every comparison is false, also returns here.
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void set_clock(ClockSeam replacement) {
    seam() = std::move(replacement);
}

void set_sleeper(std::function<void(double)> sleeper) {
    seam().sleep = std::move(sleeper);
}

std::string format_local_time(const char* format, std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(t));
    char buffer[64];
    // strftime gives 0 when the result and its NUL exceed the buffer, so such a format yields an
    // empty string.
    const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

}  // namespace updater
