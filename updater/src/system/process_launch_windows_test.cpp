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

// Not registered with CTest: the child that the tests below start from this same program. With
// HALVEX_PROBE_HANDLE and HALVEX_PROBE_RESULT it writes into the result file whether the handle
// of that value is open in this process; with HALVEX_PROBE_HOLD it keeps running for two minutes
// at most (its parent ends it sooner).
TEST(WindowsLaunchProbe, ReportsOrHolds) {
    const auto handle = env("HALVEX_PROBE_HANDLE");
    const auto result = env("HALVEX_PROBE_RESULT");
    if (handle && result) {
        DWORD flags = 0;
        const bool open =
            ::GetHandleInformation(reinterpret_cast<HANDLE>(std::stoull(*handle)), &flags) != 0;
        test_support::write_file(*result + ".part", open ? "open" : "closed");
        fs::rename(*result + ".part", *result);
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
    ::CloseHandle(event);
}

}  // namespace
}  // namespace updater
