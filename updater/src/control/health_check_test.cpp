/*
 * Exercises the health check from metadata to failed-package list without starting a process. The
 * watch runs on a virtual clock, with a lambda in place of the child and a file written from the
 * sleep hook as the confirmation. The package tests use real files in a temporary directory, so
 * that digests and the state file are the genuine ones. Log capture shows which metadata is
 * refused with a warning.
 */
#include "control/health_check.hpp"

#include <gtest/gtest.h>

#include "control/update_state.hpp"
#include "fs/fs_ops.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::read_file;
using test_support::ScopedCurrentDir;
using test_support::TempDir;
using test_support::VirtualClock;
using test_support::write_file;

TEST(HealthCheckRequest, TakesAnObjectWithAWindowOfOneSecondToAnHourAndAFlag) {
    const struct {
        const char* metadata;
        std::optional<HealthCheck> expected;
    } cases[] = {
        {R"({"version": "2"})", std::nullopt},
        {R"({"health_check": {}})", HealthCheck{30, false}},
        {R"({"health_check": {"window_s": 5, "require_confirm": true}})", HealthCheck{5, true}},
        {R"({"health_check": {"window_s": 1}})", HealthCheck{1, false}},
        {R"({"health_check": {"window_s": 3600, "other": 1}})", HealthCheck{3600, false}},
        {R"({"health_check": {"window_s": 2.5}})", HealthCheck{2.5, false}},
        // Any other shape: a WARNING, and no check.
        {R"({"health_check": {"window_s": 0.5}})", std::nullopt},
        {R"({"health_check": {"window_s": 3601}})", std::nullopt},
        {R"({"health_check": {"window_s": "30"}})", std::nullopt},
        {R"({"health_check": {"window_s": true}})", std::nullopt},
        {R"({"health_check": {"window_s": null}})", std::nullopt},
        {R"({"health_check": {"require_confirm": "yes"}})", std::nullopt},
        {R"({"health_check": {"require_confirm": 1}})", std::nullopt},
        {R"({"health_check": true})", std::nullopt},
        {R"({"health_check": null})", std::nullopt},
        {R"({"health_check": [30]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        // A fresh capture for each row keeps the warnings of one case out of the next count.
        const LogCapture log;
        const std::optional<HealthCheck> check = read_health_check(parse_json_document(c.metadata));
        ASSERT_EQ(check.has_value(), c.expected.has_value());
        if (check) {
            EXPECT_EQ(check->window_s, c.expected->window_s);
            EXPECT_EQ(check->require_confirm, c.expected->require_confirm);
        }
        // Only a refused "health_check" must warn, and exactly once. The first row lacks the key,
        // so it gives no check but has to stay silent.
        const bool shaped_wrong =
            !check && std::string(c.metadata).find("health_check") != std::string::npos;
        EXPECT_EQ(log.messages("WARNING").size(), shaped_wrong ? 1u : 0u);
    }
}

TEST(HealthCheckWatch, FollowsTheRuleInVirtualTime) {
    // Far beyond the 30-second window, so an event at this time does not happen within a case.
    constexpr double NEVER = 1e9;
    // Rows worth keeping: a confirmation and a crash both at 2 must pass; an exit with 0 at 1 must
    // leave room for a helper's confirmation at 5; a crash at 31 comes after the window closed at
    // 30 and no longer matters.
    const struct {
        const char* what;
        bool require_confirm;
        double ends_at;  // virtual seconds
        ProgramEnd end;
        double confirms_at;
        HealthResult result;
        double decided_at;
    } cases[] = {
        {"confirms while it runs", true, NEVER, {}, 2, HealthResult::confirmed, 2},
        {"confirms, then crashes at once", false, 2, {true, 11}, 2, HealthResult::confirmed, 2},
        {"exits with a status", false, 1, {false, 3}, NEVER, HealthResult::exited, 1},
        {"is killed by a signal", true, 1, {true, 9}, NEVER, HealthResult::signalled, 1},
        {"exits with 0, no confirmation needed", false, 1, {false, 0}, NEVER, HealthResult::ran, 1},
        {"exits with 0, its helper confirms", true, 1, {false, 0}, 5, HealthResult::confirmed, 5},
        {"exits with 0, nobody confirms",
         true,
         1,
         {false, 0},
         NEVER,
         HealthResult::unconfirmed,
         30},
        {"runs through the window", false, NEVER, {}, NEVER, HealthResult::ran, 30},
        {"runs through, unconfirmed", true, NEVER, {}, NEVER, HealthResult::unconfirmed, 30},
        {"crashes after the window", false, 31, {true, 11}, NEVER, HealthResult::ran, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const fs::path confirmation = dir.path() / "update_confirmed";
        VirtualClock clock;
        // The hook runs when the watch sleeps, so the file appears between two looks, as it would
        // from another process. The existence test writes it only once.
        clock.on_sleep = [&](size_t) {
            if (clock.elapsed() >= c.confirms_at && !fs::exists(confirmation)) {
                write_file(confirmation, "");
            }
        };
        // Reports the same end on every call from `ends_at` on, and nothing before.
        const auto poll = [&]() -> std::optional<ProgramEnd> {
            if (clock.elapsed() >= c.ends_at) {
                return c.end;
            }
            return std::nullopt;
        };
        const HealthVerdict verdict =
            watch_new_version({30, c.require_confirm}, poll, confirmation);
        // Comparing names instead of enum values makes a mismatch print as readable words.
        EXPECT_EQ(health_result_name(verdict.result), health_result_name(c.result));
        EXPECT_EQ(verdict.passed(),
                  c.result == HealthResult::confirmed || c.result == HealthResult::ran);
        // The decision may come at most one poll interval late: an event at 2 has to be noticed
        // between 2 and 2.25 virtual seconds.
        EXPECT_GE(clock.elapsed(), c.decided_at);
        EXPECT_LE(clock.elapsed(), c.decided_at + HEALTH_POLL_SECONDS);
        // Only the upper bound is checked, since the sleep before the deadline may be shorter.
        for (const double sleep : clock.sleeps) {
            EXPECT_LE(sleep, HEALTH_POLL_SECONDS);
        }
    }
}

TEST(HealthCheckFailure, SaysWhyInTheUsersWords) {
    // The window is a double, yet 12 has to appear as "12" in the message. Only the unconfirmed
    // case uses it.
    const HealthCheck check{12, true};
    EXPECT_EQ(health_failure_reason({HealthResult::exited, ProgramEnd{false, 3}}, check),
              "新版本以状态 3 退出");
    // Without an end, the same result has to read as a failed start, not as an exit status.
    EXPECT_EQ(health_failure_reason({HealthResult::exited, std::nullopt}, check), "新版本无法启动");
    EXPECT_EQ(health_failure_reason({HealthResult::signalled, ProgramEnd{true, 11}}, check),
              "新版本被信号 11 终止");
    EXPECT_EQ(health_failure_reason({HealthResult::unconfirmed, std::nullopt}, check),
              "新版本未在 12 秒内确认");
}

TEST(FailedPackages, AreKnownByTheirBytesAndKeepTheOtherStateKeys) {
    const TempDir dir;
    const ScopedCurrentDir in_dir(dir.path());
    const fs::path state = dir.path() / "update" / "halvex_state.json";
    // A key the failed-package code does not know; it must survive the marking below.
    write_file(state, R"({"highest_signed_version": "2.0"})");
    write_file(dir.path() / "bad.zip", "the failed package");
    // Same bytes as bad.zip under another name, which must not get it past the check.
    write_file(dir.path() / "renamed.zip", "the failed package");
    write_file(dir.path() / "good.zip", "another package");

    // The state has no failed list yet, so the digests are empty and nothing matches.
    EXPECT_FALSE(
        is_failed_package(PackageFile(dir.path() / "bad.zip"), failed_package_digests(state)));
    ProbationNote note;
    note.package_name = "bad.zip";
    // The digest comes from the file itself, because it is what later lookups compare; the name is
    // stored beside it but not matched.
    note.package_sha256 = PackageFile(dir.path() / "bad.zip").digest().sha256;
    note.version = "2.1";
    mark_package_failed(state, note);

    const std::vector<std::string> failed = failed_package_digests(state);
    EXPECT_TRUE(is_failed_package(PackageFile(dir.path() / "bad.zip"), failed));
    EXPECT_TRUE(is_failed_package(PackageFile(dir.path() / "renamed.zip"), failed));
    EXPECT_FALSE(is_failed_package(PackageFile(dir.path() / "good.zip"), failed));
    // Marking must add to the existing state rather than replace it.
    EXPECT_EQ(load_update_state(state)->at("highest_signed_version"), "2.0");

    // Text that does not parse must lead to an empty list, not to an exception in the caller.
    write_file(state, "not json");
    EXPECT_TRUE(failed_package_digests(state).empty());
}

TEST(ProbationNoteText, ReadsBackWhatWasWritten) {
    // Covers the values most likely to suffer in the round trip: a fractional window, a name with
    // a blank and non-ASCII characters, and a null version.
    const ProbationNote note{
        {2.5, true}, "pkg 中文.zip", std::string(64, 'a'), Json(nullptr), "repo_hotfix"};
    const ProbationNote back = parse_probation_note(probation_note_text(note));
    EXPECT_EQ(back.check.window_s, 2.5);
    EXPECT_TRUE(back.check.require_confirm);
    EXPECT_EQ(back.package_name, note.package_name);
    EXPECT_EQ(back.package_sha256, note.package_sha256);
    EXPECT_TRUE(back.version.is_null());
    EXPECT_EQ(back.strategy, "repo_hotfix");
    // A valid object that lacks the other keys has to throw instead of giving a half-filled note.
    EXPECT_THROW(parse_probation_note(R"({"window_s": 1})"), std::exception);
}

}  // namespace
}  // namespace updater
