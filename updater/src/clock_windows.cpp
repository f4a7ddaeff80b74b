/*
 * Fills a local struct through the Windows calls, which take the destination first.
 */
#include "clock.hpp"

namespace updater {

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
