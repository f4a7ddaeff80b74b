// A watched child on POSIX: how it ended as poll() sees it, the requests that stop it, and a
// start that passes on what spawn_detached passes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "system/clock.hpp"
#include "system/process_launch.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

const std::string SH = "/bin/sh";
const std::string SLEEP = "/bin/sleep";

std::string describe(const std::optional<ProgramEnd>& end) {
    if (!end) {
        return "running";
    }
    return (end->by_signal ? "signal " : "exit ") + std::to_string(end->code);
}

std::string describe(const ProgramEnd& end) {
    return describe(std::optional<ProgramEnd>(end));
}

// Polls until the child has ended. The bound is generous: it only stops a hung test.
std::optional<ProgramEnd> wait_for_end(ChildProcess& child) {
    for (int i = 0; i < 3000; ++i) {
        if (auto end = child.poll()) {
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Kills the child when the scope ends, so that a failed test leaves nothing running.
class KillAtEnd {
  public:
    explicit KillAtEnd(ChildProcess& child) : child_(child) {}
    ~KillAtEnd() {
        try {
            child_.kill();
            wait_for_end(child_);
        } catch (const std::system_error&) {
        }
    }
    KillAtEnd(const KillAtEnd&) = delete;
    KillAtEnd& operator=(const KillAtEnd&) = delete;

  private:
    ChildProcess& child_;
};

struct EndCase {
    const char* name;
    std::vector<std::string> argv;
    ProgramEnd expected;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class ChildProcessEnd : public ::testing::TestWithParam<EndCase> {};

// The exit status and the ending signal come apart, and once seen the end is given again: a
// second waitpid would find no child.
TEST_P(ChildProcessEnd, IsSeenAndThenRepeated) {
    ChildProcess child = ChildProcess::start(GetParam().argv);
    KillAtEnd guard(child);
    EXPECT_GT(child.pid(), 0);
    const std::string expected = describe(GetParam().expected);
    EXPECT_EQ(describe(wait_for_end(child)), expected);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(describe(child.poll()), expected);
    }
    // Requests to stop an ended child do nothing.
    child.terminate();
    child.kill();
    EXPECT_EQ(describe(child.poll()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessEnd,
    ::testing::Values(EndCase{"ExitZero", {SH, "-c", "exit 0"}, {false, 0}},
                      EndCase{"ExitSeven", {SH, "-c", "exit 7"}, {false, 7}},
                      EndCase{"ExitHighest", {SH, "-c", "exit 255"}, {false, 255}},
                      // No core file: the signal is what counts.
                      EndCase{
                          "Segfault", {SH, "-c", "ulimit -c 0; kill -SEGV $$"}, {true, SIGSEGV}},
                      EndCase{"Hangup", {SH, "-c", "kill -HUP $$"}, {true, SIGHUP}}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

struct StopCase {
    const char* name;
    void (ChildProcess::*stop)();
    int signal;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class ChildProcessStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ChildProcessStop, EndsARunningChildByItsSignal) {
    ChildProcess child = ChildProcess::start({SLEEP, "120"});
    KillAtEnd guard(child);
    EXPECT_EQ(describe(child.poll()), "running");
    (child.*GetParam().stop)();
    const std::string expected = describe(ProgramEnd{true, GetParam().signal});
    EXPECT_EQ(describe(wait_for_end(child)), expected);
    (child.*GetParam().stop)();
    EXPECT_EQ(describe(child.poll()), expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, ChildProcessStop,
                         ::testing::Values(StopCase{"Terminate", &ChildProcess::terminate, SIGTERM},
                                           StopCase{"Kill", &ChildProcess::kill, SIGKILL}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

// terminate() is a request that the program may answer in its own way.
TEST(ChildProcess, TerminateLetsTheProgramEndInItsOwnWay) {
    test_support::TempDir dir;
    const fs::path ready = dir.path() / "ready";
    ChildProcess child = ChildProcess::start(
        {SH, "-c", "trap 'exit 3' TERM; : > \"$0\"; while :; do sleep 1; done", ready.string()});
    KillAtEnd guard(child);
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(ready));
    child.terminate();
    EXPECT_EQ(describe(wait_for_end(child)), "exit 3");
}

TEST(ChildProcess, AProgramThatCannotBeStartedThrows) {
    test_support::TempDir dir;
    const fs::path not_executable = dir.path() / "plain";
    test_support::write_file(not_executable, "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);

    const auto code_of = [](const std::vector<std::string>& argv) {
        try {
            ChildProcess::start(argv);
        } catch (const std::system_error& e) {
            return e.code();
        }
        return std::error_code();
    };
    EXPECT_EQ(code_of({}), std::errc::invalid_argument);
    if (test_support::test_emulator().find("qemu") != std::string::npos) {
        // qemu-user runs the vfork-style clone of posix_spawn as a fork: a failed exec comes
        // back as a child that exits with 127, not as a failure to start.
        for (const fs::path& program : {dir.path() / "missing", not_executable}) {
            ChildProcess child = ChildProcess::start({program.string()});
            EXPECT_EQ(describe(wait_for_end(child)), "exit 127");
        }
        return;
    }
    EXPECT_EQ(code_of({(dir.path() / "missing").string()}), std::errc::no_such_file_or_directory);
    EXPECT_EQ(code_of({not_executable.string()}), std::errc::permission_denied);
}

// The child gets what spawn_detached gives: the working directory, SIGPIPE at its default even
// when this process ignores it, and not the TZ that the updater pinned for itself.
TEST(ChildProcess, StartsAsSpawnDetachedDoes) {
    test_support::TempDir dir;
    const fs::path here = fs::canonical(dir.path());
    {
        test_support::ScopedCurrentDir cwd(here);
        ChildProcess child =
            ChildProcess::start({SH, "-c", "[ \"$(pwd -P)\" = \"$0\" ]", here.string()});
        EXPECT_EQ(describe(wait_for_end(child)), "exit 0");
    }
    {
        struct sigaction ignore {};
        struct sigaction old {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
        ChildProcess child = ChildProcess::start({SH, "-c", "kill -PIPE $$; exit 0"});
        ::sigaction(SIGPIPE, &old, nullptr);
        EXPECT_EQ(describe(wait_for_end(child)), describe(ProgramEnd{true, SIGPIPE}));
    }
#ifdef __linux__
    {
        const test_support::ScopedEnv unset("TZ", std::nullopt);
        pin_local_time_zone();
        ASSERT_TRUE(local_time_zone_pinned());
        ChildProcess child = ChildProcess::start({SH, "-c", "[ -z \"${TZ+set}\" ]"});
        unpin_local_time_zone_for_testing();
        EXPECT_EQ(describe(wait_for_end(child)), "exit 0");
    }
#endif
}

// A descriptor of this process without close-on-exec does not reach the child, while standard
// error does.
TEST(ChildProcess, OnlyTheStandardDescriptorsAreInherited) {
#if !defined(__APPLE__) && \
    !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
    GTEST_SKIP() << "here the updater relies on opening every descriptor close-on-exec";
#else
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    ASSERT_EQ(::fcntl(stray, F_GETFD) & FD_CLOEXEC, 0);
    ChildProcess child = ChildProcess::start(
        {SH, "-c", "[ -e /dev/fd/2 ] && ! [ -e \"/dev/fd/$0\" ]", std::to_string(stray)});
    ::close(stray);
    EXPECT_EQ(describe(wait_for_end(child)), "exit 0");
#endif
}

// A dropped object does not stop its child nor reap it; the moved-to object watches the child.
TEST(ChildProcess, MovingHandsTheChildOnAndDroppingItLeavesItRunning) {
    ChildProcess first = ChildProcess::start({SLEEP, "120"});
    const long long pid = first.pid();
    ChildProcess second = std::move(first);
    EXPECT_EQ(first.pid(), -1);
    EXPECT_EQ(describe(first.poll()), "running");
    EXPECT_EQ(second.pid(), pid);
    EXPECT_EQ(describe(second.poll()), "running");
    { ChildProcess third = std::move(second); }

    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, WNOHANG), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (reaped == -1 && errno == EINTR);
    ASSERT_EQ(reaped, pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// When something else reaped the child its identifier may already name another process: its end
// is an error, and it is no longer signalled.
TEST(ChildProcess, AChildReapedElsewhereIsAnError) {
    ChildProcess child = ChildProcess::start({SH, "-c", "exit 0"});
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(static_cast<pid_t>(child.pid()), &status, 0);
    } while (reaped == -1 && errno == EINTR);
    ASSERT_EQ(reaped, child.pid());
    EXPECT_THROW(child.poll(), std::system_error);
    EXPECT_THROW(child.poll(), std::system_error);
    EXPECT_THROW(child.terminate(), std::system_error);
    EXPECT_THROW(child.kill(), std::system_error);
}

}  // namespace
}  // namespace updater
