// Starting programs on Windows, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/lexical_path.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/windows_child.hpp"
#include "system/process_launch.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::env;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::this_program;
using test_support::wait_for_file;

// This program started again as the probe.
std::vector<std::string> probe_command() {
    return {path_to_utf8(this_program()), "--gtest_filter=WindowsLaunchProbe.*"};
}

// Polls until the child has ended. The bound is generous (a first start under Wine is slow): it
// only stops a hung test.
std::optional<ProgramEnd> wait_for_end(ChildProcess& child) {
    for (int i = 0; i < 2400; ++i) {
        if (auto end = child.poll()) {
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Not registered with CTest: the child that the tests below start from this same program. With
// HALVEX_PROBE_HANDLE and HALVEX_PROBE_RESULT it writes into the result file whether the handle
// of that value is open in this process; with HALVEX_PROBE_EXIT it ends at once with that exit
// code; with HALVEX_PROBE_HOLD it keeps running for two minutes at most (its parent ends it
// sooner).
TEST(WindowsLaunchProbe, ReportsOrHolds) {
    const auto handle = env("HALVEX_PROBE_HANDLE");
    const auto result = env("HALVEX_PROBE_RESULT");
    if (handle && result) {
        DWORD flags = 0;
        const bool open =
            ::GetHandleInformation(reinterpret_cast<HANDLE>(std::stoull(*handle)), &flags) != 0;
        test_support::write_file(*result + ".part", open ? "open" : "closed");
        fs::rename(*result + ".part", *result);
    } else if (const auto code = env("HALVEX_PROBE_EXIT")) {
        ::ExitProcess(static_cast<UINT>(std::stoul(*code)));
    } else if (env("HALVEX_PROBE_HOLD")) {
        std::this_thread::sleep_for(std::chrono::minutes(2));
    } else {
        GTEST_SKIP() << "a helper of WindowsLaunch and WindowsRunningProgram only";
    }
}

TEST(WindowsLaunch, AMissingProgramIsAFailure) {
    TempDir dir;
    test_support::ScopedCurrentDir here(dir.path());
    EXPECT_EQ(*halvex_launch_program(), ".\\Halvex.exe");
    EXPECT_THROW(spawn_detached({*halvex_launch_program(), "-d"}), std::system_error);
}

// The updater passes on the standard handles only: an inheritable handle of its own (here an
// event) is closed in the child, while a plain start that inherits every handle shows it open.
TEST(WindowsLaunch, OnlyTheStandardHandlesAreInherited) {
    TempDir dir;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ScopedEnv handle("HALVEX_PROBE_HANDLE",
                     std::to_string(reinterpret_cast<std::uintptr_t>(event)));
    const std::wstring filter = L"--gtest_filter=WindowsLaunchProbe.*";
    {
        ScopedEnv result("HALVEX_PROBE_RESULT", path_to_utf8(dir.path() / "plain"));
        Child plain(this_program(), filter);
        EXPECT_EQ(wait_for_file(dir.path() / "plain"), "open");
    }
    {
        ScopedEnv result("HALVEX_PROBE_RESULT", path_to_utf8(dir.path() / "launched"));
        spawn_detached({path_to_utf8(this_program()), "--gtest_filter=WindowsLaunchProbe.*"});
        EXPECT_EQ(wait_for_file(dir.path() / "launched"), "closed");
    }
    {
        ScopedEnv result("HALVEX_PROBE_RESULT", path_to_utf8(dir.path() / "watched"));
        ChildProcess watched = ChildProcess::start(probe_command());
        EXPECT_EQ(wait_for_file(dir.path() / "watched"), "closed");
        EXPECT_TRUE(wait_for_end(watched).has_value());
    }
    ::CloseHandle(event);
}

std::string describe(const std::optional<ProgramEnd>& end) {
    if (!end) {
        return "running";
    }
    return (end->by_signal ? "signal " : "exit ") + std::to_string(end->code);
}

// A probe with `name` set to `value` in its environment.
ChildProcess start_probe(const char* name, const std::string& value) {
    ScopedEnv set(name, value);
    return ChildProcess::start(probe_command());
}

TEST(WindowsChildProcess, TheExitCodeIsSeenAndThenRepeated) {
    for (const unsigned long code : {0ul, 7ul, 255ul, 1000ul}) {
        SCOPED_TRACE(code);
        ChildProcess child = start_probe("HALVEX_PROBE_EXIT", std::to_string(code));
        EXPECT_GT(child.pid(), 0);
        const std::string expected = "exit " + std::to_string(code);
        EXPECT_EQ(describe(wait_for_end(child)), expected);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(describe(child.poll()), expected);
        }
        // Requests to stop an ended child do nothing.
        child.terminate();
        child.kill();
        EXPECT_EQ(describe(child.poll()), expected);
    }
}

// Both end the process by TerminateProcess, with exit code 1.
TEST(WindowsChildProcess, TerminateAndKillEndARunningChild) {
    for (void (ChildProcess::*stop)() : {&ChildProcess::terminate, &ChildProcess::kill}) {
        ChildProcess child = start_probe("HALVEX_PROBE_HOLD", "1");
        EXPECT_EQ(describe(child.poll()), "running");
        (child.*stop)();
        EXPECT_EQ(describe(wait_for_end(child)), "exit 1");
        (child.*stop)();
        EXPECT_EQ(describe(child.poll()), "exit 1");
    }
}

TEST(WindowsChildProcess, AMissingProgramIsAFailure) {
    TempDir dir;
    test_support::ScopedCurrentDir here(dir.path());
    EXPECT_THROW(ChildProcess::start({*halvex_launch_program()}), std::system_error);
    EXPECT_THROW(ChildProcess::start({}), std::system_error);
}

// A dropped object leaves its child running; the moved-to object watches the child.
TEST(WindowsChildProcess, MovingHandsTheChildOnAndDroppingItLeavesItRunning) {
    ChildProcess first = start_probe("HALVEX_PROBE_HOLD", "1");
    const long long pid = first.pid();
    ChildProcess second = std::move(first);
    EXPECT_EQ(first.pid(), -1);
    EXPECT_EQ(describe(first.poll()), "running");
    EXPECT_EQ(second.pid(), pid);
    EXPECT_EQ(describe(second.poll()), "running");
    { ChildProcess third = std::move(second); }

    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 60000);
    ::CloseHandle(process);
}

}  // namespace
}  // namespace updater
