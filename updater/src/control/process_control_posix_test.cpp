/*
 * Exercises process control against real child processes. One test shows that an ended parent
 * counts as gone both as a zombie and after it is reaped. The other starts a shell to see which TZ
 * value a detached program receives, with the zone pinned by the updater and with one set by the
 * user.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/process_control.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "system/clock.hpp"
#include "system/process_launch.hpp"

namespace updater {
namespace {

using ::testing::StartsWith;

class ParentWaitPosix : public ::testing::Test {
  protected:
    test_support::LogCapture log;
    test_support::VirtualClock clock;
};

TEST_F(ParentWaitPosix, AParentThatEndedIsGoneAlsoBeforeItIsReaped) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it neither runs the test program's exit handlers nor
    // flushes output buffers copied by the fork.
    if (child == 0) {
        ::_exit(0);
    }
    siginfo_t info{};
    // WNOWAIT waits for the end without reaping, so the child is certain to be a zombie in the
    // calls below.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const double created = find_process(child)->create_time();

    wait_for_parent_exit(child, created, 5, 0.25);  // a zombie: no timeout
    wait_for_parent_exit(child, std::nullopt, 5, 0.25);

    int status = 0;
    ::waitpid(child, &status, 0);
    wait_for_parent_exit(child, created, 5, 0.25);  // reaped: no such process
    // No sleep means that each of the three waits ended at its first look.
    EXPECT_TRUE(clock.sleeps.empty());
    // Only the opening record is allowed, so none of the waits ended through the reused-identifier
    // warning.
    for (const auto& record : log.records()) {
        EXPECT_THAT(record, StartsWith("INFO [步骤0] 等待主程序退出: "));
    }
}

// What a started program sees of TZ, as the text it wrote to `out`.
std::string zone_seen_by_a_started_program(const std::filesystem::path& out) {
    // The text goes to a ".part" file that is then renamed, so once `out` exists it is complete.
    spawn_detached({"/bin/sh", "-c",
                    "printf %s \"${TZ-unset}\" > \"$0.part\" && mv \"$0.part\" \"$0\"",
                    out.string()});
    // Waits for the detached program's answer; a generous bound only stops a hung test.
    for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    return text.str();
}

TEST(LocalTimeZone, ThePinnedZoneIsTheUpdatersOwnAndAZoneOfTheUserIsPassedOn) {
    const test_support::TempDir dir;
    {
        const test_support::ScopedEnv unset("TZ", std::nullopt);
        pin_local_time_zone();
#ifdef __linux__
        EXPECT_TRUE(local_time_zone_pinned());
        ASSERT_NE(std::getenv("TZ"), nullptr);
        EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
#endif
        // The updater's own environment holds the pinned value, yet the started program must find
        // TZ unset.
        EXPECT_EQ(zone_seen_by_a_started_program(dir.path() / "pinned"), "unset");
        unpin_local_time_zone_for_testing();
        EXPECT_EQ(std::getenv("TZ"), nullptr);
    }
    const test_support::ScopedEnv users("TZ", "Asia/Shanghai");
    pin_local_time_zone();
    EXPECT_FALSE(local_time_zone_pinned());
    EXPECT_EQ(zone_seen_by_a_started_program(dir.path() / "users"), "Asia/Shanghai");
}

}  // namespace
}  // namespace updater
