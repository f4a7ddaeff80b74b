// The health check of a new version. When the metadata asks for it ("health_check"), an update
// that applied stays on probation: the updater starts the new version as its own child and
// watches it for a window of time. The new version proves itself by creating the confirmation
// file, or, unless confirmation is required, by not failing within the window. A version that
// fails is put back to the old one, and its package is marked as failed so that it is never
// applied again automatically (kept in the updater's state file, update_state.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "fs/package_file.hpp"
#include "system/process_launch.hpp"

namespace updater {

// The file by which the new version confirms, relative to the installation root.
inline constexpr const char* CONFIRMATION_PATH = "update/update_confirmed";

// How often the watch looks at the new version and the confirmation file, in seconds.
inline constexpr double HEALTH_POLL_SECONDS = 0.25;

// How long a new version that fails is given to stop after it is asked to, in seconds.
inline constexpr double STOP_GRACE_SECONDS = 10;

struct HealthCheck {
    double window_s = 30;          // from 1 to 3600
    bool require_confirm = false;  // only the confirmation passes
};

// The metadata's "health_check": nothing when the key is absent. Anything but an object whose
// "window_s" (when present) is a number from 1 to 3600 and whose "require_confirm" (when present)
// is a boolean is logged as a WARNING and gives nothing.
std::optional<HealthCheck> read_health_check(const Json& record);

enum class HealthResult {
    confirmed,    // the confirmation file appeared: passed
    ran,          // no confirmation required, and it ran through the window or ended with 0
    exited,       // it ended with a non-zero status before the window closed
    signalled,    // it was ended by a signal before the window closed
    unconfirmed,  // confirmation required, and none came within the window
};

// The result's name in the result file.
std::string health_result_name(HealthResult result);

struct HealthVerdict {
    HealthResult result = HealthResult::ran;
    std::optional<ProgramEnd> end;  // how the new version ended, when it did

    bool passed() const { return result == HealthResult::confirmed || result == HealthResult::ran; }
};

// Why a verdict failed, in the words the user sees.
std::string health_failure_reason(const HealthVerdict& verdict, const HealthCheck& check);

// Watches the new version until the rule decides, looking every HEALTH_POLL_SECONDS (through the
// clock seam): the confirmation file at `confirmation_file` appearing passes at once; the new
// version ending with a non-zero status or by a signal fails at once; ending with 0 passes at once
// unless confirmation is required; when the window closes, no confirmation required passes and
// confirmation required fails. `poll` tells how the new version ended, or nothing while it runs.
HealthVerdict watch_new_version(const HealthCheck& check,
                                const std::function<std::optional<ProgramEnd>()>& poll,
                                const std::filesystem::path& confirmation_file);

// Asks a new version that still runs to stop, and stops it at once when it has not ended
// STOP_GRACE_SECONDS later.
void stop_new_version(ChildProcess& child);

// What the journal keeps of a run on probation, so that the run, or the next start after it was
// killed, can end it: the check, the package's identity and what the result file reports.
struct ProbationNote {
    HealthCheck check;
    std::string package_name;
    std::string package_sha256;
    Json version;  // the metadata's version, or null
    std::string strategy;
};
std::string probation_note_text(const ProbationNote& note);
// Throws on text that is not a note.
ProbationNote parse_probation_note(const std::string& text);

// Marks the package of `note` as failed in the state file `state_file` (written atomically).
// Failures are logged.
void mark_package_failed(const std::filesystem::path& state_file, const ProbationNote& note);

// The packages marked as failed in `state_file` (their SHA-256 digests); none when the file is
// missing or unreadable.
std::vector<std::string> failed_package_digests(const std::filesystem::path& state_file);

// Whether `package` is one marked as failed: its digest is among `failed` (read only when
// `failed` is not empty, so that a package is hashed only once something has failed).
bool is_failed_package(const PackageFile& package, const std::vector<std::string>& failed);

}  // namespace updater
