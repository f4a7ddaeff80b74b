/*
 * Sleeps through a replaceable function and turns time points into calendar fields or text. The
 * sleeper is state shared by the whole process.
 */
#include "clock.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace updater {
namespace {

// Empty until set_sleeper() fills it; an empty function selects the real wait.
std::function<void(double)>& sleeper() {
    static std::function<void(double)> instance;
    return instance;
}

}  // namespace

void sleep_seconds(double seconds) {
    // A replacement receives the value unfiltered, zero and negative ones included.
    if (sleeper()) {
        sleeper()(seconds);
        return;
    }
    // The negated comparison also catches NaN, for which every ordering test is false.
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void set_sleeper(std::function<void(double)> replacement) {
    sleeper() = std::move(replacement);
}

}  // namespace updater

namespace updater {

std::tm local_tm(std::time_t t) {
    std::tm out{};
#ifdef _WIN32
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
    return out;
}

std::tm utc_tm(std::time_t t) {
    std::tm out{};
#ifdef _WIN32
    gmtime_s(&out, &t);
#else
    gmtime_r(&t, &out);
#endif
    return out;
}

std::string format_local_time(const char* format, std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(t));
    char buffer[64];
    // strftime gives 0 when the text and its terminator exceed 64 bytes; the result is then empty.
    const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

}  // namespace updater
