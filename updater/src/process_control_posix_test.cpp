/*
 * Checks that waiting for a parent process that has already ended returns without a single sleep,
 * both while it is a zombie and after it is reaped.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process_control.hpp"
#include "scoped_state.hpp"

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
    if (child == 0) {
        ::_exit(0);
    }
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child a zombie, so its pid still exists for
    // find_process and the first two waits.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const double created = find_process(child)->create_time();

    wait_for_parent_exit(child, created, 5, 0.25);  // a zombie: no timeout
    wait_for_parent_exit(child, std::nullopt, 5, 0.25);

    int status = 0;
    ::waitpid(child, &status, 0);
    wait_for_parent_exit(child, created, 5, 0.25);  // reaped: no such process
    EXPECT_TRUE(clock.sleeps.empty());
    for (const auto& record : log.records()) {
        EXPECT_THAT(record, StartsWith("INFO [步骤0] 等待主程序退出: "));
    }
}

}  // namespace
}  // namespace updater
