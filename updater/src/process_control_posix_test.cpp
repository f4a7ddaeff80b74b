#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clock.hpp"
#include "process_control.hpp"
#include "scoped_state.hpp"

namespace updater {
namespace {

using ::testing::StartsWith;

class ParentWaitPosix : public ::testing::Test {
  protected:
    ParentWaitPosix() {
        set_sleeper([this](double) { ++sleeps; });
    }
    ~ParentWaitPosix() override { set_sleeper({}); }

    test_support::ScopedRuntimeOptions options;
    test_support::LogCapture log;
    int sleeps = 0;
};

TEST_F(ParentWaitPosix, AParentThatEndedIsGoneAlsoBeforeItIsReaped) {
    RUNTIME_OPTS.shutdown_timeout = 5;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const double created = find_process(child)->create_time();

    wait_for_parent_exit(child, created);  // a zombie: no timeout
    wait_for_parent_exit(child, std::nullopt);

    int status = 0;
    ::waitpid(child, &status, 0);
    wait_for_parent_exit(child, created);  // reaped: no such process
    EXPECT_EQ(sleeps, 0);
    for (const auto& record : log.records()) {
        EXPECT_THAT(record, StartsWith("INFO [步骤0] 等待主程序退出: "));
    }
}

}  // namespace
}  // namespace updater
