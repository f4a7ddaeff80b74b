#include "driver.hpp"

#include <stdexcept>

namespace updater {

// The update flows are not part of this build yet; reaching one is a failure, never a success.
void standard_update() {
    throw std::runtime_error("标准更新在此版本中尚不可用 (standard update not available yet)");
}

void recovery_mode() {
    throw std::runtime_error("恢复模式在此版本中尚不可用 (recovery mode not available yet)");
}

}  // namespace updater
