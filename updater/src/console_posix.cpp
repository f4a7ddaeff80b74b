/*
 * Keeps a write to a closed pipe from ending the process, and copies the arguments unchanged.
 */
#include <csignal>

#include "console.hpp"

namespace updater {

void ignore_lost_console() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace updater
