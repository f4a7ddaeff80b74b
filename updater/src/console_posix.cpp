#include <csignal>

#include "console.hpp"

namespace updater {

void ignore_lost_console() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace updater
