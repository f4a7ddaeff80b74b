// The update flows: the standard update and the recovery mode. Each fills in `run`, the result of
// the run that the result file reports.
#pragma once

#include "control/run_result.hpp"

namespace updater {

void standard_update(RunResult& run);
void recovery_mode(RunResult& run);

// Writes the result file for `run`, once per run: just before Halvex is started (so that it finds
// the file), or by the entry point at the end of a run that did not start it. The message is the
// last ERROR text logged so far.
void record_run_result(RunResult& run);

}  // namespace updater
