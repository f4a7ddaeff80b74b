/*
 * Pins the zone on Linux and converts times with the reentrant C functions, which fill the
 * caller's own struct.
 */
#include "system/clock.hpp"

#include <cstdlib>

namespace updater {

namespace {

bool& pinned() {
    static bool value = false;
    return value;
}

}  // namespace

void pin_local_time_zone() {
#ifdef __linux__
    // A TZ that is already set, even to an empty value, is kept and not marked as pinned, so
    // unpinning leaves it alone.
    if (std::getenv("TZ") == nullptr && ::setenv("TZ", ":/etc/localtime", 0) == 0) {
        pinned() = true;
    }
#endif
}

bool local_time_zone_pinned() {
    return pinned();
}

void unpin_local_time_zone_for_testing() {
    if (pinned()) {
        ::unsetenv("TZ");
        pinned() = false;
    }
}

std::tm local_tm(std::time_t t) {
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

std::tm utc_tm(std::time_t t) {
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

}  // namespace updater
