/*
 * Fills a local struct through the reentrant POSIX calls, avoiding the C library's shared buffer.
 */
#include "clock.hpp"

namespace updater {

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
