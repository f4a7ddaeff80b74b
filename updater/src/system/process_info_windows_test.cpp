// Process information on Windows, run under Windows or Wine.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/windows_child.hpp"
#include "system/process_info.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::this_program;

TEST(WindowsProcessInfo, ThisProcessWasCreatedMomentsAgo) {
    const auto self = find_process(current_process_id());
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(self->is_running());
    EXPECT_LE(self->create_time(), now + 1);
    EXPECT_GT(self->create_time(), now - 3600);
    EXPECT_TRUE(pid_exists(current_process_id()));
}

TEST(WindowsProcessInfo, TheProgramHoldingAFileIsNamed) {
    const TempDir dir;
    const fs::path file = dir.path() / "held.dll";
    HANDLE held = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::vector<std::string> holders = programs_holding(file);
    ::CloseHandle(held);
    EXPECT_TRUE(programs_holding(dir.path() / "nobody holds this").empty());
    if (holders.empty()) {
        GTEST_SKIP() << "this system's Restart Manager names no program (Wine's reports none)";
    }
    EXPECT_THAT(holders,
                ::testing::Contains(::testing::EndsWith(
                    " (" + std::to_string(current_process_id()) + ")")));
}

TEST(WindowsProcessInfo, AnUnusedIdentifierIsNoSuchProcess) {
    const long long unused = 0x7FFFFFF0;
    EXPECT_THROW(find_process(unused), NoSuchProcess);
    EXPECT_THROW(find_process(-1), NoSuchProcess);
    EXPECT_FALSE(pid_exists(unused));
}

// Another process, seen through its own handle: created after this one, running until it ends;
// the handle keeps the ended process's identifier from passing to a new process.
TEST(WindowsProcessInfo, AnotherProcessIsRunningUntilItEnds) {
    ScopedEnv hold("HALVEX_PROBE_HOLD", "1");
    Child child(this_program(), L"--gtest_filter=WindowsLaunchProbe.*");
    ASSERT_TRUE(child.running());
    const auto other = find_process(child.pid());
    EXPECT_EQ(other->pid(), child.pid());
    EXPECT_TRUE(other->is_running());
    EXPECT_TRUE(pid_exists(child.pid()));
    EXPECT_GE(other->create_time(), find_process(current_process_id())->create_time());
    const double created = other->create_time();
    child.end();
    EXPECT_FALSE(other->is_running());
    EXPECT_EQ(other->create_time(), created);
}

}  // namespace
}  // namespace updater
