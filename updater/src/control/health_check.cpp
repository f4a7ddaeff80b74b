/*
 * Decides whether a freshly started version is healthy and remembers the packages that were not.
 * The metadata yields a HealthCheck, whose window and flag steer the watch loop; the loop combines
 * the child's end with the confirmation file into a verdict, from which the failure text is made.
 * A ProbationNote carries the check and the package's identity through JSON text. Its digest goes
 * into the state file, where later lookups find it again.
 */
#include "control/health_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/lexical_path.hpp"
#include "control/update_state.hpp"
#include "fs/fs_ops.hpp"
#include "system/clock.hpp"
#include "system/log.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr double MIN_WINDOW_S = 1;
constexpr double MAX_WINDOW_S = 3600;

// The key of the state file that lists the failed packages.
constexpr const char* FAILED_PACKAGES_KEY = "failed_packages";

// The type test comes first because get<double>() is only meant for numbers: "30" and true are
// refused here. Both limits are allowed.
bool is_window(const Json& value) {
    if (!value.is_number()) {
        return false;
    }
    const double seconds = value.get<double>();
    return std::isfinite(seconds) && seconds >= MIN_WINDOW_S && seconds <= MAX_WINDOW_S;
}

// The cast is needed because a duration counted in double does not convert implicitly to the
// clock's integer ticks; fractions of a tick are cut off.
SteadyTime after_seconds(SteadyTime from, double seconds) {
    return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
}

}  // namespace

std::optional<HealthCheck> read_health_check(const Json& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto it = record.find("health_check");
    if (it == record.end()) {
        return std::nullopt;
    }
    const Json& value = *it;
    // Starts with the defaults, so an absent key keeps its value: {} gives a window of 30 seconds
    // and no required confirmation.
    HealthCheck check;
    bool valid = value.is_object();
    if (valid) {
        if (const auto window = value.find("window_s"); window != value.end()) {
            valid = is_window(*window);
            check.window_s = valid ? window->get<double>() : check.window_s;
        }
        if (const auto confirm = value.find("require_confirm"); confirm != value.end()) {
            // Keeps an earlier failure: with a window of 0.5 and a correct flag, `valid` stays
            // false and the whole check is dropped. The next line relies on the short circuit to
            // read only a real boolean.
            valid = valid && confirm->is_boolean();
            check.require_confirm = valid && confirm->get<bool>();
        }
    }
    if (!valid) {
        update_logger->warn(
            "元数据中的 health_check 无效（应为 {{\"window_s\": 1 到 3600 秒, \"require_confirm\": "
            "true/false}}），不做健康检查: {}",
            json_text(value));
        return std::nullopt;
    }
    return check;
}

std::string health_result_name(HealthResult result) {
    switch (result) {
        case HealthResult::confirmed:
            return "confirmed";
        case HealthResult::ran:
            return "ran";
        case HealthResult::exited:
            return "exited";
        case HealthResult::signalled:
            return "signalled";
        case HealthResult::unconfirmed:
            return "unconfirmed";
    }
    return "unconfirmed";
}

std::string health_failure_reason(const HealthVerdict& verdict, const HealthCheck& check) {
    switch (verdict.result) {
        case HealthResult::exited:
            // An `exited` verdict without an end stands for a version that could not be started.
            return verdict.end ? fmt::format("新版本以状态 {} 退出", verdict.end->code)
                               : std::string("新版本无法启动");
        case HealthResult::signalled:
            // For an end by signal, `code` holds the signal number.
            return fmt::format("新版本被信号 {} 终止", verdict.end ? verdict.end->code : -1);
        case HealthResult::unconfirmed:
            return fmt::format("新版本未在 {} 秒内确认", check.window_s);
        case HealthResult::confirmed:
        case HealthResult::ran:
            break;
    }
    return "";
}

HealthVerdict watch_new_version(const HealthCheck& check,
                                const std::function<std::optional<ProgramEnd>()>& poll,
                                const fs::path& confirmation_file) {
    // The deadline is fixed once on the steady clock, so changes of the wall clock neither stretch
    // nor shorten the window.
    const SteadyTime window_end = after_seconds(steady_now(), check.window_s);
    std::optional<ProgramEnd> end;
    for (;;) {
        // A confirmation counts whenever it came, also just before the version ended.
        if (path_is_taken(confirmation_file)) {
            return {HealthResult::confirmed, end};
        }
        // Once an end is known it is kept and `poll` is not called again; later rounds only look
        // for the confirmation file.
        if (!end) {
            end = poll();
            // Looks again because the file may have been created between the first look and the
            // end that poll() just reported. Without this, a version that confirms and then
            // crashes could count as failed.
            if (end && path_is_taken(confirmation_file)) {
                return {HealthResult::confirmed, end};
            }
            // Must precede the status test: a signal number is non-zero too, so {true, 11} would
            // otherwise be reported as an exit with status 11.
            if (end && end->by_signal) {
                return {HealthResult::signalled, end};
            }
            if (end && end->code != 0) {
                return {HealthResult::exited, end};
            }
            if (end && !check.require_confirm) {
                return {HealthResult::ran, end};
            }
            // Ended with 0 while a confirmation is required: a process that it started may
            // still confirm within the window.
        }
        // The deadline is tested after the file and the process, so what happened during the last
        // sleep still counts.
        const SteadyTime now = steady_now();
        if (now >= window_end) {
            return {check.require_confirm ? HealthResult::unconfirmed : HealthResult::ran, end};
        }
        // The last sleep is cut to the time left: with 0.1 s to go it waits 0.1 s instead of 0.25
        // s.
        sleep_seconds(
            std::min(HEALTH_POLL_SECONDS, std::chrono::duration<double>(window_end - now).count()));
    }
}

// Takes up to two grace periods, one after terminate() and one after kill(), about 20 seconds in
// all. It returns after the second even if no end was collected.
void stop_new_version(ChildProcess& child) {
    if (child.poll()) {
        return;
    }
    update_logger->warn("新版本仍在运行，正在要求其退出: pid={}", child.pid());
    child.terminate();
    const SteadyTime give_up = after_seconds(steady_now(), STOP_GRACE_SECONDS);
    while (!child.poll()) {
        if (steady_now() >= give_up) {
            update_logger->warn("新版本在 {} 秒内未退出，强制结束: pid={}", STOP_GRACE_SECONDS,
                                child.pid());
            child.kill();
            // A killed process ends at once; its end is collected so that nothing of it holds
            // the installation's files while they are put back.
            const SteadyTime reaped_by = after_seconds(steady_now(), STOP_GRACE_SECONDS);
            while (!child.poll() && steady_now() < reaped_by) {
                sleep_seconds(0.05);
            }
            return;
        }
        sleep_seconds(0.05);
    }
}

// The keys written here must match those in parse_probation_note(), which requires all six.
std::string probation_note_text(const ProbationNote& note) {
    Json text = Json::object();
    text["window_s"] = note.check.window_s;
    text["require_confirm"] = note.check.require_confirm;
    text["package_name"] = note.package_name;
    text["package_sha256"] = note.package_sha256;
    text["version"] = note.version;
    text["strategy"] = note.strategy;
    return json_text(text);
}

ProbationNote parse_probation_note(const std::string& text) {
    // at() throws on a missing key and get() on a wrong type, so a partial note is never returned.
    // `version` is taken as it is, because null is allowed.
    const Json value = parse_json_document(text);
    ProbationNote note;
    note.check.window_s = value.at("window_s").get<double>();
    note.check.require_confirm = value.at("require_confirm").get<bool>();
    note.package_name = value.at("package_name").get<std::string>();
    note.package_sha256 = value.at("package_sha256").get<std::string>();
    note.version = value.at("version");
    note.strategy = value.at("strategy").get<std::string>();
    return note;
}

void mark_package_failed(const fs::path& state_file, const ProbationNote& note) {
    try {
        change_update_state(state_file, [&note](Json& state) {
            Json& failed = state[FAILED_PACKAGES_KEY];
            // An absent key, or one that holds something else, is replaced by an empty list; the
            // other keys of the state are left alone. Marking a package twice adds a second entry,
            // which does not change the lookup.
            if (!failed.is_array()) {
                failed = Json::array();
            }
            Json entry = Json::object();
            entry["sha256"] = note.package_sha256;
            entry["name"] = note.package_name;
            entry["version"] = note.version;
            failed.push_back(std::move(entry));
        });
        update_logger->info("更新包已标记为未通过健康检查，不再自动应用: {} (sha256={})",
                            note.package_name, note.package_sha256);
    } catch (const std::exception& exc) {
        update_logger->error("无法标记未通过健康检查的更新包 {}: {}", note.package_name,
                             exc.what());
    }
}

std::vector<std::string> failed_package_digests(const fs::path& state_file) {
    std::vector<std::string> digests;
    try {
        const std::optional<Json> state = load_update_state(state_file);
        if (!state || !state->is_object() || !state->contains(FAILED_PACKAGES_KEY)) {
            return digests;
        }
        const Json& failed = state->at(FAILED_PACKAGES_KEY);
        // The conditional yields a temporary Json, which the loop keeps alive until it ends. A
        // value that is not a list counts as empty, and entries without a text digest are skipped.
        for (const Json& entry : failed.is_array() ? failed : Json::array()) {
            if (entry.is_object() && entry.contains("sha256") && entry.at("sha256").is_string()) {
                digests.push_back(entry.at("sha256").get<std::string>());
            }
        }
    } catch (const std::exception& exc) {
        update_logger->warn("无法读取状态文件 {}: {}", path_to_utf8(state_file), exc.what());
    }
    return digests;
}

bool is_failed_package(const PackageFile& package, const std::vector<std::string>& failed) {
    if (failed.empty()) {
        return false;
    }
    const std::string digest = package.digest().sha256;
    // Digests are compared as exact text, so stored ones must be spelled as digest() spells them.
    return std::find(failed.begin(), failed.end(), digest) != failed.end();
}

}  // namespace updater
