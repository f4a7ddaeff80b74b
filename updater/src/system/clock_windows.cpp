#include "system/clock.hpp"

namespace updater {

// The C runtime here does not check a zone file at each conversion: nothing to pin.
void pin_local_time_zone() {}

bool local_time_zone_pinned() {
    return false;
}

void unpin_local_time_zone_for_testing() {}

std::tm local_tm(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}

std::tm utc_tm(std::time_t t) {
    std::tm out{};
    gmtime_s(&out, &t);
    return out;
}

}  // namespace updater
