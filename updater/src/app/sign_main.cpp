/*
 * Runs the signing tool on the UTF-8 arguments and flushes its output before returning the status.
 */
#include "app/sign_tool.hpp"
#include "system/console.hpp"

int main(int argc, char** argv) {
    updater::ignore_lost_console();
    const int status = updater::run_sign_tool(updater::utf8_arguments(argc, argv));
    updater::console_flush();
    return status;
}
