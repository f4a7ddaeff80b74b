#include "fs/target_folder.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace updater
