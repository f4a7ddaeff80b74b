#include <csignal>

#include "system/console.hpp"

namespace updater {

void ignore_lost_console() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// A terminal hands over the bytes typed, already in the locale's encoding (UTF-8).
bool read_console_line(std::string&) {
    return false;
}

// A terminal takes UTF-8 bytes as they are.
bool write_to_console(std::FILE*, std::string_view) {
    return false;
}

}  // namespace updater
