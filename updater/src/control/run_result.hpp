// The result file: at the end of every run of the standard update or the recovery, what happened
// is written to update/last_result.json for the main application to show its user:
//   {"outcome": "applied" | "reverted" | "failed" | "no_package" | "discarded",
//    "strategy": "in_place" | "full" | "mirror_hotfix" | "repo_hotfix" | null,
//    "version": the metadata's version or null, "message": the last ERROR text or "",
//    "started_at": ISO 8601 UTC, "finished_at": ISO 8601 UTC,
//    "health_check": null | {"window_s": W, "require_confirm": C,
//                            "result": "confirmed" | "ran" | "exited" | "signalled" |
//                            "unconfirmed"}}
// in that order of keys; readers must allow more keys after them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace updater {

// Where the result file lies, relative to the installation root.
inline constexpr const char* RUN_RESULT_PATH = "update/last_result.json";

enum class RunOutcome {
    applied,     // the package was applied
    reverted,    // applied, then put back
    failed,      // not applied: the reason is the message
    no_package,  // there was nothing to apply
    discarded,   // the package reached the limit of attempts and was deleted
};

// The health check of a new version, as the result file reports it (health_check.hpp).
struct HealthCheckReport {
    double window_s = 0;
    bool require_confirm = false;
    std::string result;
};

struct RunResult {
    RunOutcome outcome = RunOutcome::failed;
    std::optional<std::string> strategy;  // "in_place", "full", "mirror_hotfix", "repo_hotfix"
    Json version;                         // null when there is none
    std::string message;
    std::chrono::system_clock::time_point started_at;
    std::chrono::system_clock::time_point finished_at;
    std::optional<HealthCheckReport> health_check;  // none when no check was asked for
    bool recorded = false;                          // the file has been written for this run
};

// `t` as ISO 8601 in UTC to the second: "2026-12-18T07:25:11Z".
std::string iso_utc(std::chrono::system_clock::time_point t);

// The file's JSON text: the keys in their documented order, 2-space indent, non-ASCII as is.
std::string run_result_text(const RunResult& result);

// Writes the result file under the installation root `root` atomically, creating update/ when it
// is missing; never outside the installation through a link. A failure is logged as an ERROR.
void write_run_result(const std::filesystem::path& root, const RunResult& result);

}  // namespace updater
