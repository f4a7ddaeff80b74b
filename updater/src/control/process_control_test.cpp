/*
 * Tests the pure helpers with tables of values, and the parent wait and the lock checks with their
 * fixtures. The waits look at this test process itself, which is alive throughout, while a virtual
 * clock records the sleeps and moves time on at once. The lock checks compete with a second lock
 * object on the same key, which plays the running main application. Many expectations compare
 * whole log records and console texts, so a change of wording in the code under test must be made
 * here too.
 */
#include "control/process_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "base/text.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "system/process_launch.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A running process whose creation time is the given one; without one, create_time throws
// AccessDenied, which the comparison has to take as a match.
class FakeProcess final : public ProcessInfo {
  public:
    explicit FakeProcess(std::optional<double> create_time) : create_time_(create_time) {}
    long long pid() const override { return 4242; }
    double create_time() const override {
        if (!create_time_) {
            throw AccessDenied(4242);
        }
        return *create_time_;
    }
    bool is_running() const override { return true; }

  private:
    std::optional<double> create_time_;
};

TEST(ProcessControl, ExpectedParentWithinStrictlyLessThanAMillisecond) {
    const struct {
        std::optional<double> actual, expected;
        bool same;
    } cases[] = {
        {0.0, std::nullopt, true},  // nothing to compare with
        {std::nullopt, 5.0, true},  // the creation time cannot be read
        {0.0, 0.0, true},
        {0.0, 0.000999, true},
        {0.0, -0.000999, true},
        {0.0, 0.001, false},  // exactly the tolerance: another process
        {0.0, -0.001, false},
        {1797417692.58, 1797417692.5805, true},
        {1797417692.58, 1797417692.582, false},
        {1797417692.58, 1797417692.578, false},
    };
    // Doubles near 1.8e9 lie about 2.4e-7 apart, so the large cases keep clear of the 0.001 limit;
    // the exact limit is tested from 0.0, where no rounding blurs it.
    for (const auto& c : cases) {
        EXPECT_EQ(_is_expected_parent_process(FakeProcess(c.actual), c.expected), c.same)
            << c.actual.value_or(-1) << " vs " << c.expected.value_or(-1);
    }
}

TEST(ProcessControl, MaxChecksIsTheTimeoutInFiveSecondStepsButAtLeastThree) {
    // The quotient is rounded down before the minimum applies: 22.5 / 5 = 4.5 gives 4, and 19.9 /
    // 5 = 3.98 gives 3. The huge timeout checks that the count stops at INT_MAX.
    const struct {
        double timeout;
        int checks;
    } cases[] = {{180, 36}, {22.5, 4}, {20, 4},  {19.9, 3},
                 {0, 3},    {-40, 3},  {NAN, 3}, {1e300, INT_MAX}};
    for (const auto& c : cases) {
        EXPECT_EQ(_max_lock_checks(c.timeout), c.checks) << c.timeout;
    }
}

// Runs each test inside a fresh working directory. The members depend on their order: cwd needs
// dir, and base must be read after cwd has changed the directory.
class InstanceKey : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    test_support::ScopedCurrentDir cwd{dir.path()};
    test_support::ScopedRuntimeOptions options;
    // What getcwd reports (the temporary folder may itself be reached through a link).
    std::string base = fs::current_path().string();
};

TEST_F(InstanceKey, IsTheLexicalAbsolutePathOfTheExecutable) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    // The link really exists, so code that resolved links would give "real/Halvex" and fail the
    // last case.
    fs::create_directories("real");
    fs::create_directory_symlink("real", "link");
    const std::string parent = fs::path(base).parent_path().string();
    // Each key follows from folding the text alone: "bin/./x/../Halvex" loses "." and the pair
    // "x/..", which leaves "bin/Halvex" although no folder x exists.
    const struct {
        std::optional<std::string> exe_path;
        std::string key;
    } cases[] = {
        {std::nullopt, base + "/Halvex"},
        {"", base + "/Halvex"},
        {"bin/./x/../Halvex", base + "/bin/Halvex"},
        {"../other//Halvex", parent + "/other/Halvex"},
        {"./Halvex", base + "/Halvex"},
        {"/Opt/./Games/../HALVEX/", "/Opt/HALVEX"},  // letter case kept
        {"link/Halvex", base + "/link/Halvex"},      // the link is not resolved
    };
    for (const auto& c : cases) {
        RUNTIME_OPTS.halvex_exe_path = c.exe_path;
        EXPECT_EQ(_get_halvex_instance_key(), c.key) << c.exe_path.value_or("(absent)");
    }
}

// Parent waits against real processes (this test process, alive), in virtual time: the wait's
// sleeps move the clock on at once.
class ParentWait : public ::testing::Test {
  protected:
    LogCapture log;
    test_support::VirtualClock clock;
    // Declared before self_created, whose initializer reads it.
    const long long self = current_process_id();
    const double self_created = find_process(self)->create_time();
};

TEST_F(ParentWait, NoParentIdentifierMeansNoWaitAndNoRecord) {
    for (std::optional<long long> pid :
         {std::optional<long long>(), std::optional<long long>(0), std::optional<long long>(-12)}) {
        wait_for_parent_exit(pid, 1.0, 180.0, 0.25);
    }
    // The function returns before its opening record, so even that one must be absent.
    EXPECT_THAT(log.records(), IsEmpty());
    EXPECT_THAT(clock.sleeps, IsEmpty());
}

TEST_F(ParentWait, ALiveParentTimesOutAfterAtLeastOneLook) {
    // With a timeout of 0 the first look finds the parent, and the elapsed time of 0 already meets
    // the deadline, so the wait throws without a sleep.
    try {
        // Within the tolerance: the parent.
        wait_for_parent_exit(self, self_created + 0.0005, 0, 0.25);
        FAIL() << "no timeout";
    } catch (const ParentWaitTimeout& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("等待主程序退出超时: pid={} timeout=0.0s", self));
    }
    EXPECT_THAT(
        log.records(),
        ElementsAre(fmt::format("INFO [步骤0] 等待主程序退出: pid={} create_time={} timeout=0.0s",
                                self, format_seconds(self_created + 0.0005))));
    EXPECT_THAT(clock.sleeps, IsEmpty());

    // Looks at 0, 0.25, ..., 1.0 s: the look at the deadline finds the parent still there.
    EXPECT_THROW(wait_for_parent_exit(self, std::nullopt, 1.0, 0.25), ParentWaitTimeout);
    EXPECT_THAT(
        log.records().back(),
        fmt::format("INFO [步骤0] 等待主程序退出: pid={} create_time=None timeout=1.0s", self));
    // Four sleeps separate five looks. 0.25 is exact in binary, so the sum reaches 1.0 exactly and
    // the fifth look ends the wait.
    EXPECT_EQ(clock.sleeps, std::vector<double>(4, 0.25));
    EXPECT_EQ(clock.elapsed(), 1.0);
}

TEST_F(ParentWait, ADifferentCreationTimeMeansTheIdentifierWasReused) {
    // (Exactly 0.001 is tested above; at this magnitude a sum is not exact.)
    for (double offset : {0.0011, -0.002, 3600.0}) {
        wait_for_parent_exit(self, self_created + offset, 5, 0.25);
    }
    const auto records = log.records();
    // Each of the three waits writes its opening record and the reuse warning, so records[1] is
    // the warning of the first.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(
        records[1],
        fmt::format(
            "WARNING [步骤0] 检测到 PID 可能已复用（create_time 不匹配），视为主程序已退出: pid={}",
            self));
    EXPECT_THAT(clock.sleeps, IsEmpty());
}

TEST_F(ParentWait, APollIntervalOutOfRangeIsBoundedWithAWarning) {
    const struct {
        double requested, used;
    } cases[] = {
        {0.0, MIN_WAIT_POLL_INTERVAL},       {-3.0, MIN_WAIT_POLL_INTERVAL},
        {-INFINITY, MIN_WAIT_POLL_INTERVAL}, {NAN, 0.25},
        {INFINITY, MAX_WAIT_POLL_INTERVAL},  {1e9, MAX_WAIT_POLL_INTERVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // A capture of its own for each case keeps the warnings of earlier cases out of the
        // comparison below.
        LogCapture case_log;
        clock.sleeps.clear();
        // With the upper bound in use, a single sleep of 60 s passes the 2 s deadline and the
        // second look throws.
        EXPECT_THROW(wait_for_parent_exit(self, std::nullopt, 2.0, c.requested), ParentWaitTimeout);
        // Without this guard an empty list would equal the empty vector built from its own size,
        // and the next check would prove nothing.
        ASSERT_FALSE(clock.sleeps.empty());
        EXPECT_EQ(clock.sleeps, std::vector<double>(clock.sleeps.size(), c.used));
        // The shortest pause allows 2.0 / 0.01 = 200 sleeps; the one added leaves room for
        // rounding.
        EXPECT_LE(clock.sleeps.size(), 2.0 / MIN_WAIT_POLL_INTERVAL + 1) << "no spinning";
        EXPECT_THAT(
            case_log.messages("WARNING"),
            ElementsAre(fmt::format("[步骤0] 轮询间隔 {}s 不在 0.01s 到 60.0s 之间，改用 {}s",
                                    format_seconds(c.requested), format_seconds(c.used))));
    }
    // 0.01 is the lower bound itself, which is accepted unchanged and therefore without a warning.
    LogCapture in_range;
    EXPECT_THROW(wait_for_parent_exit(self, std::nullopt, 1.0, 0.01), ParentWaitTimeout);
    EXPECT_THAT(in_range.messages("WARNING"), IsEmpty());
}

// The lock checks against a lock that another holder in this process keeps (a second open of the
// lock file excludes the first just as another process does). Sleeps are recorded, not waited.
class EnsureNotRunning : public ::testing::Test {
  protected:
    // The lock is a global that outlives a test. Clearing it makes the first probe compute its key
    // from this test's folder and options.
    EnsureNotRunning() { _single_instance_lock.reset(); }
    // A destructor body runs before the members are destroyed, so the updater's lock is gone
    // before the temporary folder that dir stands for.
    ~EnsureNotRunning() override { _single_instance_lock.reset(); }

    // Runs ensure_halvex_not_running and gives back what it printed.
    std::string ensure(bool expect_exit = false, ExitRequest* exit = nullptr) {
        test_support::StdoutCapture out;
        try {
            EXPECT_TRUE(ensure_halvex_not_running());
            EXPECT_FALSE(expect_exit);
        } catch (const ExitRequest& e) {
            EXPECT_TRUE(expect_exit);
            if (exit != nullptr) {
                *exit = e;
            }
        }
        return out.take();
    }

    test_support::TempDir dir;
    test_support::ScopedCurrentDir cwd{dir.path()};
    ScopedEnv tmpdir{"TMPDIR", (dir.path() / "tmp").string()};
    // Kept as a member for the sake of its initializer, which creates the folder named by TMPDIR
    // before the lock below is built.
    bool made_tmp = fs::create_directory(dir.path() / "tmp");
    test_support::ScopedRuntimeOptions options;
    LogCapture log;
    test_support::VirtualClock clock;
    // A reference into clock, so it must be declared after it.
    std::vector<double>& sleeps = clock.sleeps;
    // Declared after cwd and options because its key is computed from both; the updater's first
    // probe then arrives at the same key.
    SingleInstanceLock halvex{_get_halvex_instance_key()};
};

std::string countdown() {
    return "  5秒后重新检查...\n  4秒后重新检查...\n  3秒后重新检查...\n  2秒后重新检查...\n"
           "  1秒后重新检查...\n";
}

// The 36 checks come from the shutdown timeout that the options hold by default, divided by 5.
TEST_F(EnsureNotRunning, AFreeLockPassesAtOnceAndStaysOurs) {
    const std::string passed =
        "[步骤1] 检查Halvex进程状态（最多检查36次）...\n[步骤1] Halvex进程未运行，可以继续更新\n";
    EXPECT_EQ(ensure(), passed);
    // A separate lock object with the same key is refused, which shows that passing the check also
    // took the lock.
    EXPECT_FALSE(halvex.acquire()) << "the updater keeps the lock";
    EXPECT_EQ(ensure(), passed) << "a second check passes at its first probe";
    EXPECT_THAT(log.records(),
                ElementsAre("INFO [步骤1] 检查Halvex进程状态（使用单实例锁检测，最多检查36次）...",
                            "INFO [步骤1] Halvex进程未运行，可以继续更新",
                            "INFO [步骤1] 检查Halvex进程状态（使用单实例锁检测，最多检查36次）...",
                            "INFO [步骤1] Halvex进程未运行，可以继续更新"));
    EXPECT_THAT(sleeps, IsEmpty());
}

TEST_F(EnsureNotRunning, ALockHeldThroughoutEndsTheProcessAfterTheLastCountdown) {
    // 22.5 / 5 rounds down to 4 checks.
    RUNTIME_OPTS.shutdown_timeout = 22.5;
    ASSERT_TRUE(halvex.acquire());
    ExitRequest exit;
    const std::string printed = ensure(true, &exit);
    const std::string failure = "更新失败：经过4次检查后Halvex仍在运行，无法继续更新";
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.message, failure);

    std::string expected = "[步骤1] 检查Halvex进程状态（最多检查4次）...\n";
    for (int i = 1; i <= 4; ++i) {
        expected += fmt::format("[步骤1] Halvex仍在运行（第{}/4次检查），5秒后重新检查...\n", i) +
                    countdown();
    }
    expected += failure + "\n";
    EXPECT_EQ(printed, expected);
    // Four checks with five sleeps of one second each; the final probe adds none.
    EXPECT_EQ(sleeps, std::vector<double>(20, 1.0));

    std::vector<std::string> records{
        "INFO [步骤1] 检查Halvex进程状态（使用单实例锁检测，最多检查4次）..."};
    for (int i = 1; i <= 4; ++i) {
        records.push_back(
            fmt::format("WARNING [步骤1] Halvex仍在运行（第{}/4次检查），5秒后重新检查...", i));
    }
    records.push_back("ERROR [步骤1] " + failure);
    records.push_back("ERROR " + failure);
    EXPECT_EQ(log.records(), records);
}

TEST_F(EnsureNotRunning, TheFinalProbeAfterTheLastCountdownMayStillPass) {
    // 10 / 5 = 2 is below the minimum, so 3 checks are made, with 15 sleeps in all.
    RUNTIME_OPTS.shutdown_timeout = 10;
    ASSERT_TRUE(halvex.acquire());
    // The hook frees the lock during sleep 15, after the third check has failed and before the
    // final probe, so only that probe can pass.
    clock.on_sleep = [this](size_t count) {
        if (count == 15) {  // the end of the third and last countdown
            halvex.release();
        }
    };
    const std::string printed = ensure();
    EXPECT_THAT(printed, ::testing::EndsWith(countdown()));
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("未运行")));
    EXPECT_EQ(sleeps.size(), 15u);
    // No parent is set, so the wait adds no record of its own.
    EXPECT_EQ(log.records().size(), 4u) << "the header and three warnings, nothing after";
}

TEST_F(EnsureNotRunning, AParentWaitThatTimesOutIsLoggedAndTheChecksGoOn) {
    const long long self = current_process_id();
    RUNTIME_OPTS.parent_pid = self;
    // Zero ends the parent wait at its first look, while the lock checks still get their minimum
    // of three.
    RUNTIME_OPTS.shutdown_timeout = 0;
    ensure();
    const auto records = log.records();
    // In order: the start of the wait, its failure, the header of the lock checks and the pass.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1],
              fmt::format("ERROR [步骤0] 等待主程序退出失败: 等待主程序退出超时: pid={} "
                          "timeout=0.0s",
                          self));
    EXPECT_EQ(records[3], "INFO [步骤1] Halvex进程未运行，可以继续更新");
}

TEST_F(EnsureNotRunning, TheLockFileFolderMustBeUsableOrTheCheckFails) {
    // A folder stands where the lock file belongs, so the probe throws. The error reaches the
    // caller and is not mistaken for a running application.
    fs::create_directories(SingleInstanceLock::_make_lock_path(_get_halvex_instance_key()));
    EXPECT_THROW(is_halvex_running(), fs::filesystem_error);
}

// A lock file that is a link (or not a regular file: the lock's own tests plant those) is never
// used, and says nothing about whether Halvex runs: the check ends at once with that cause (the
// lock file's path and what it is), without waiting for a change that waiting cannot bring.
TEST_F(EnsureNotRunning, ALinkAtTheLockFileEndsTheCheckWithThatCause) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    // This would allow three checks and 15 sleeps, so the empty sleep list at the end shows that
    // the run stopped at the first one.
    RUNTIME_OPTS.shutdown_timeout = 10;
    const fs::path lock_path = SingleInstanceLock::_make_lock_path(_get_halvex_instance_key());
    // The target is never created, so the link dangles; if opening the lock followed it and
    // created the file, the check on the target would notice.
    const fs::path target = dir.path() / "elsewhere.txt";
    fs::create_symlink(target, lock_path);
    ExitRequest exit;
    const std::string printed = ensure(true, &exit);
    const std::string cause =
        "the lock file '" + lock_path.string() + "' is a symbolic link; it is not followed";
    const std::string message = "更新失败：单实例锁文件无法使用（" + cause + "），无法继续更新";
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.message, message);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link was followed";
    // The first record comes from the probe, the second from ensure_halvex_not_running.
    EXPECT_THAT(log.messages("ERROR"),
                ::testing::ElementsAre("[步骤1] 单实例锁文件不可信，视为锁无法获取: " + cause,
                                       "[步骤1] " + message));
    EXPECT_THAT(printed, ::testing::HasSubstr(message + "\n"));
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("Halvex仍在运行")));
    EXPECT_TRUE(sleeps.empty());
}

TEST(StartHalvex, AFailedStartIsOnlyLogged) {
    if (test_support::test_emulator().find("qemu") != std::string::npos) {
        GTEST_SKIP()
            << "qemu-user runs the vfork-style clone of posix_spawn as a fork, so a failed "
               "exec comes back as a child that exits with 127, not as a failure to start";
    }
    test_support::TempDir dir;
    // The new working directory is empty, so the program, which is looked up there, cannot be
    // started.
    test_support::ScopedCurrentDir cwd(dir.path());
    test_support::ScopedRuntimeOptions options;
    LogCapture log;
    DIRECT_RUN_EXTRA_ARGS = {"-d"};
    EXPECT_NO_THROW(start_halvex_process());
    const auto records = log.records();
    // The command is logged before the start is tried, so a failed start leaves that record and
    // then the error.
    ASSERT_EQ(records.size(), 2u);
    const std::string program = *halvex_launch_program();
    EXPECT_EQ(records[0], "INFO 重启/启动 Halvex 进程: " + program + " -d");
    EXPECT_THAT(records[1], StartsWith("ERROR 启动Halvex程序失败: "));
    EXPECT_THAT(records[1], ::testing::HasSubstr(program));
}

}  // namespace
}  // namespace updater
