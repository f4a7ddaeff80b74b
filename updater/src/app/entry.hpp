// Start-up and dispatch of HalvexUpdater.
#pragma once

namespace updater {

// The whole program: start-up, dispatch under the top-level failure handler, and the exit status.
int run_updater(int argc, char** argv);

}  // namespace updater
