#include "console.hpp"

namespace updater {

// Windows has no broken-pipe signal: a write to a console that has gone fails and is dropped.
void ignore_lost_console() {}

}  // namespace updater
