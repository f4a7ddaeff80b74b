// The Windows layer of the platform seams, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "extraction_io.hpp"
#include "instance_lock.hpp"
#include "lexical_path.hpp"
#include "process_info.hpp"
#include "process_launch.hpp"
#include "scoped_state.hpp"
#include "sha256.hpp"
#include "test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(WindowsProcessInfo, ThisProcessWasCreatedMomentsAgo) {
    const auto self = find_process(current_process_id());
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(self->is_running());
    EXPECT_LE(self->create_time(), now + 1);
    EXPECT_GT(self->create_time(), now - 3600);
    EXPECT_TRUE(pid_exists(current_process_id()));
}

TEST(WindowsProcessInfo, AnUnusedIdentifierIsNoSuchProcess) {
    const long long unused = 0x7FFFFFF0;
    EXPECT_THROW(find_process(unused), NoSuchProcess);
    EXPECT_THROW(find_process(-1), NoSuchProcess);
    EXPECT_FALSE(pid_exists(unused));
}

TEST(WindowsLockFile, AnEmptyFileGetsAZeroAndItsFirstByteIsHeldByOneHandle) {
    TempDir dir;
    const fs::path path = dir.path() / "halvex.lock";
    const lock_file::LockFileHandle first = lock_file::open(path);
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(first), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    ASSERT_TRUE(lock_file::try_lock(first));
    EXPECT_EQ(test_support::read_file(path), "0");

    const lock_file::LockFileHandle second = lock_file::open(path);
    EXPECT_FALSE(lock_file::try_lock(second));
    lock_file::unlock_and_close(first);
    EXPECT_TRUE(lock_file::try_lock(second));
    lock_file::unlock_and_close(second);
    EXPECT_EQ(test_support::read_file(path), "0");
}

TEST(WindowsSha256, DigestsKnownInputs) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WindowsLaunch, AMissingProgramIsAFailure) {
    TempDir dir;
    test_support::ScopedCurrentDir here(dir.path());
    EXPECT_EQ(*halvex_launch_program(), ".\\Halvex.exe");
    EXPECT_THROW(spawn_detached({*halvex_launch_program(), "-d"}), std::system_error);
}

// Names outside the ANSI code page reach the file system as they are and come back the same.
TEST(WindowsFileNames, ChineseNamesRoundTrip) {
    TempDir dir;
    TargetFolder target(dir.path());
    const std::vector<std::string> components = {"资源", "中文文件.txt"};
    target.write_file(components, [done = false](char* buffer, std::size_t) mutable {
        if (done) {
            return std::size_t{0};
        }
        done = true;
        buffer[0] = 'x';
        return std::size_t{1};
    });
    EXPECT_TRUE(
        fs::is_regular_file(dir.path() / L"\u8d44\u6e90" / L"\u4e2d\u6587\u6587\u4ef6.txt"));
    EXPECT_EQ(path_to_utf8(fs::directory_iterator(dir.path())->path().filename()), "资源");
}

TEST(WindowsFileNames, NamesWindowsCannotHoldAreRefusedBeforeAnythingIsCreated) {
    const std::vector<std::vector<std::string>> cases = {
        {"CON"},   {"aux.txt"},      {"sub", "Nul"}, {"com1", "file"},
        {"name."}, {"dir ", "file"}, {"a:b"},        {"a?"},
    };
    for (const auto& components : cases) {
        TempDir dir;
        TargetFolder target(dir.path());
        EXPECT_THROW(
            target.write_file(components, [](char*, std::size_t) { return std::size_t{0}; }),
            std::system_error)
            << components.back();
        EXPECT_TRUE(fs::is_empty(dir.path())) << components.back();
    }
}

}  // namespace
}  // namespace updater
