// The update flows: the standard update and the recovery mode.
#pragma once

namespace updater {

void standard_update();
void recovery_mode();

}  // namespace updater
