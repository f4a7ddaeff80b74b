// The lock file on Windows, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "system/instance_lock.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Calls the lock_file functions directly with two handles in one process, as Windows ties the lock
// to the handle.
TEST(WindowsLockFile, AnEmptyFileGetsAZeroAndItsFirstByteIsHeldByOneHandle) {
    TempDir dir;
    const fs::path path = dir.path() / "halvex.lock";
    const LockFileHandle first = lock_file::open(path);
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(first), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    ASSERT_TRUE(lock_file::try_lock(first));
    EXPECT_EQ(test_support::read_file(path), "0");

    const LockFileHandle second = lock_file::open(path);
    // The file already holds one character, so try_lock skips the write and fails at the lock
    // itself.
    EXPECT_FALSE(lock_file::try_lock(second));
    lock_file::unlock_and_close(first);
    // The handle opened earlier can take the freed byte without being reopened.
    EXPECT_TRUE(lock_file::try_lock(second));
    lock_file::unlock_and_close(second);
    EXPECT_EQ(test_support::read_file(path), "0");
}

}  // namespace
}  // namespace updater
