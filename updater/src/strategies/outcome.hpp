// What a strategy gives back to the driver, which acts on it: a package that was applied is
// retired and the application started; one that was not ends the run with a failure, after the
// application is started where the strategy's failure path asks for it. Each strategy makes its
// own running check, and does its own logging and clean-up (a package that it deleted, or kept
// for the next start, is not the driver's affair).
#pragma once

namespace updater {

struct StrategyOutcome {
    bool applied = false;       // the package is in place
    bool start_halvex = false;  // not applied, and the application is to be started again

    static StrategyOutcome success() { return {true, false}; }
    // Not applied; the application is started again (the installation is as it was).
    static StrategyOutcome failure_and_restart() { return {false, true}; }
    // Not applied; the application is left alone (it was found running, or nothing was begun).
    static StrategyOutcome failure() { return {false, false}; }
};

}  // namespace updater
