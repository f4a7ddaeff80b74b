#include "fs/file_system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// 40 folders of 49 characters: about 2,000 characters below the test folder, far beyond
// Windows' MAX_PATH (260) and within what every system takes.
fs::path deep_below(const fs::path& folder) {
    fs::path path = folder;
    for (int i = 0; i < 40; ++i) {
        path /= std::string(48, 'd') + static_cast<char>('a' + i % 26);
    }
    return path;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const files::FolderEntry& entry : files::list_folder(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every operation at a depth that plain Windows paths cannot reach: the folder listing names
// the deep folder's own entries (not the working folder's), sizes, copies, renames and the
// removal of the whole tree work there, and every path given back is plain.
TEST(FileSystem, WorksOnATreeFarDeeperThanMaxPath) {
    test_support::TempDir dir;
    const fs::path deep = deep_below(dir.path());
    ASSERT_GT(deep.native().size(), 2000u);

    EXPECT_TRUE(files::create_directories(deep / "sub"));
    EXPECT_FALSE(files::create_directories(deep / "sub"));
    write_file(deep / "a.txt", "alpha");
    ASSERT_EQ(read_file(deep / "a.txt"), "alpha");
    EXPECT_TRUE(fs::is_directory(files::status(deep)));
    EXPECT_TRUE(fs::is_regular_file(files::symlink_status(deep / "a.txt")));
    EXPECT_EQ(files::file_size(deep / "a.txt"), 5u);

    EXPECT_TRUE(files::copy_file(deep / "a.txt", deep / "sub" / "b.txt", fs::copy_options::none));
    files::rename(deep / "a.txt", deep / "c.txt");
    EXPECT_EQ(names_in(deep), (std::vector<std::string>{"c.txt", "sub"}));
    EXPECT_EQ(read_file(deep / "sub" / "b.txt"), "alpha");
    for (const files::FolderEntry& entry : files::list_folder(deep)) {
        EXPECT_EQ(entry.path().parent_path(), deep);  // plain, as given
        EXPECT_EQ(entry.is_directory(), entry.path().filename() == "sub");
    }

    std::error_code ec;
    const fs::space_info space = files::space(deep, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(space.capacity, 0u);

    const fs::path top = dir.path() / *fs::relative(deep, dir.path()).begin();
    EXPECT_EQ(files::remove_all(top), 40u + 3u);  // the folders, "sub" and the two files
    EXPECT_FALSE(fs::exists(files::symlink_status(top, ec)));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// A missing path reads as std::filesystem reports it: no such file, never an exception for a
// look or a removal; what fails names the plain path and compares equal to the portable reason.
TEST(FileSystem, ReportsMissingPathsAndFailuresAsStdFilesystemDoes) {
    test_support::TempDir dir;
    const fs::path missing = dir.path() / "missing" / "x.txt";
    std::error_code ec;

    EXPECT_EQ(files::symlink_status(missing).type(), fs::file_type::not_found);
    EXPECT_EQ(files::status(missing, ec).type(), fs::file_type::not_found);
    EXPECT_FALSE(files::remove(missing, ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(files::remove_all(missing, ec), 0u);
    EXPECT_FALSE(ec) << ec.message();

    files::rename(missing, dir.path() / "y.txt", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
    files::list_folder(missing, ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
    files::canonical(missing, ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();

    write_file(dir.path() / "file", "x");
    EXPECT_FALSE(files::create_directory(dir.path()));  // a folder there already
    try {
        files::create_directory(dir.path() / "file");
        ADD_FAILURE() << "a folder was made where a file stands";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists) << error.code().message();
        EXPECT_EQ(error.path1(), dir.path() / "file");
        EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("\\\\?\\")));
    }
    try {
        files::list_folder(missing);
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), missing);
    }
}

// Removal takes a file that may not be written (the read-only attribute on Windows), alone and
// inside a tree; taking the write permission away and giving it back is seen by status.
TEST(FileSystem, RemovesFilesWithoutWritePermission) {
    test_support::TempDir dir;
    const fs::path tree = deep_below(dir.path() / "tree");
    write_file(tree / "ro.txt", "read only");
    write_file(dir.path() / "alone.txt", "read only");
    const fs::perms writable = fs::perms::owner_write;
    for (const fs::path& file : {tree / "ro.txt", dir.path() / "alone.txt"}) {
        files::permissions(file, writable, fs::perm_options::remove);
        EXPECT_EQ(files::status(file).permissions() & writable, fs::perms::none);
    }
    files::permissions(tree / "ro.txt", writable, fs::perm_options::add);
    EXPECT_EQ(files::status(tree / "ro.txt").permissions() & writable, writable);
    files::permissions(tree / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(files::status(tree / "ro.txt").permissions() & writable, fs::perms::none);

    EXPECT_TRUE(files::remove(dir.path() / "alone.txt"));
    std::error_code ec;
    files::remove_all(dir.path() / "tree", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// The real location of a folder without links is the folder, in the plain form, at any depth.
TEST(FileSystem, CanonicalGivesThePlainRealLocation) {
    test_support::TempDir dir;
    const fs::path deep = deep_below(dir.path());
    files::create_directories(deep);
    const fs::path real_dir = files::canonical(dir.path());
    EXPECT_EQ(files::canonical(deep), deep_below(real_dir));
    EXPECT_EQ(files::canonical(deep / ".." / "."), deep_below(real_dir).parent_path());
}

}  // namespace
}  // namespace updater
