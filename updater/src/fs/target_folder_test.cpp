#include "fs/target_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// A source that gives `chunks` pieces of "ab", calling `between` after the first.
ChunkSource chunks_of_ab(int chunks, std::function<void()> between = {}) {
    return [chunks, between = std::move(between), given = 0](char* buffer, std::size_t) mutable {
        if (given == chunks) {
            return std::size_t{0};
        }
        if (given++ == 1 && between) {
            between();
        }
        buffer[0] = 'a';
        buffer[1] = 'b';
        return std::size_t{2};
    };
}

// The writer tells whether the file it wrote is still in its place, so that its callers need
// not look again.
TEST(TargetFolderWrite, TellsWhetherTheFileIsStillInItsPlace) {
    TempDir dir;
    TargetFolder target(dir.path());
    EXPECT_TRUE(target.write_file(std::vector<std::string>{"sub", "kept.txt"}, chunks_of_ab(3)));
    EXPECT_EQ(read_file(dir.path() / "sub" / "kept.txt"), "ababab");

    const fs::path removed = dir.path() / "sub" / "removed.txt";
    bool was_removed = false;
    const bool in_place =
        target.write_file(std::vector<std::string>{"sub", "removed.txt"}, chunks_of_ab(3, [&] {
                              std::error_code error;
                              was_removed = fs::remove(removed, error);
                          }));
    if (!was_removed) {
        GTEST_SKIP() << "this system does not remove a file that is open for writing";
    }
    EXPECT_FALSE(in_place);
    EXPECT_FALSE(fs::exists(removed));
}

// A file written folder by folder can lie deeper than any path can name (POSIX: PATH_MAX); the
// steps after the unpacking address files by their paths, so there it is not in its place.
TEST(TargetFolderWrite, AFileBeyondWhatAPathCanNameIsNotInItsPlace) {
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "the Windows writer addresses every file by its whole path";
    }
    TempDir dir;
    TargetFolder target(dir.path());
    std::vector<std::string> components(50, std::string(100, 'd'));
    components.push_back("deep.txt");
    EXPECT_FALSE(target.write_file(components, chunks_of_ab(1)));
}

// A folder and a read-only file take a modification time, as the backups and copies of a tree
// give them (the C runtime of Windows can stamp neither).
TEST(CopyModificationTime, StampsFoldersAndReadOnlyFiles) {
    TempDir dir;
    const fs::path source = dir.path() / "source.txt";
    test_support::write_file(source, "s");
    const auto then = fs::last_write_time(source) - std::chrono::hours(24 * 400);
    fs::last_write_time(source, then);
    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    const fs::path read_only = dir.path() / "read_only.txt";
    test_support::write_file(read_only, "r");
    fs::permissions(read_only,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);

    copy_modification_time(source, folder);
    copy_modification_time(source, read_only);
    EXPECT_EQ(fs::last_write_time(folder), then);
    EXPECT_EQ(fs::last_write_time(read_only), then);
    fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
}  // namespace updater
