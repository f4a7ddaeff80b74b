/*
 * Sets up the logger before the start line goes through it, flushes, returns 0.
 */
#include "entry.hpp"

#include "console.hpp"
#include "log.hpp"
#include "runtime.hpp"

namespace updater {

int run_updater(int, char**) {
    setup_update_logger();
    update_logger->info("更新程序启动");
    console_flush();
    return 0;
}

}  // namespace updater
