/*
 * Runs _copy_temp_to_root on real folders and checks the result with stat and by reading files
 * back. Each test fills `tree` as the unpacked source and `root` as the installation, with the
 * process standing in `root`, because the copy's target is the working directory. One test covers
 * a merge that succeeds, the other a failure followed by a second try with the same tree.
 */
#include "transaction/tree_onto_root.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::console_of;
using test_support::read_file;
using test_support::write_file;
using ::testing::IsEmpty;

// Runs in a fresh installation root as the working directory.
class CopyToRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(root.path());
    }
    // Runs before the members are destroyed, so the process has left `root` by the time its
    // TempDir ends.
    void TearDown() override { fs::current_path(old_cwd_); }

    // Writes a file of the unpacked tree with the given mode and times (seconds since the epoch).
    void make_source_file(const std::string& rel, const std::string& content, fs::perms mode,
                          time_t atime, time_t mtime) {
        const fs::path path = tree.path() / rel;
        write_file(path, content);
        fs::permissions(path, mode);
        // Set last, since writing the content changes the modification time. The fractions of a
        // second make a copy that keeps whole seconds only fail the test.
        const struct timespec times[2] = {{atime, 123000000}, {mtime, 456000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    test_support::TempDir root;
    test_support::TempDir tree;

  private:
    fs::path old_cwd_;
};

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(CopyToRootTest, MergesKeepingModesAndTimesAndMakesExecutablesRunnable) {
    // The whole file name decides, in whatever folder: Halvex and lib/x/HalvexUpdater go from 0600
    // to 0755, while Halvex.txt stays at 0600.
    const struct {
        const char* rel;
        mode_t source_mode, copied_mode;
        time_t atime, mtime;
    } files[] = {{"top.txt", 0640, 0640, 1000000, 2000000},
                 {"a/b/deep.txt", 0600, 0600, 3000000, 4000000},
                 {"a/script.sh", 0700, 0700, 5000000, 6000000},
                 {"Halvex", 0600, 0755, 7000000, 8000000},
                 {"lib/x/HalvexUpdater", 0600, 0755, 7000000, 8000000},
                 {"Halvex.txt", 0600, 0600, 7000000, 8000000}};
    for (const auto& f : files) {
        make_source_file(f.rel, std::string("new ") + f.rel, static_cast<fs::perms>(f.source_mode),
                         f.atime, f.mtime);
    }
    fs::create_directories(tree.path() / "empty");
    // 40 bytes against the 16 of "new a/b/deep.txt": old bytes left behind the new content would
    // show.
    write_file(root.path() / "a/b/deep.txt", "old content, longer than the new content");
    write_file(root.path() / "a/keep.txt", "kept");

    const auto console = console_of([&] { _copy_temp_to_root(tree.path(), true); });

    EXPECT_EQ(read_file(root.path() / "a/keep.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(root.path() / "empty"));
    for (const auto& f : files) {
        // Taken before the file is read below, because reading can move the access time.
        const struct stat copied = stat_of(root.path() / f.rel);
        EXPECT_EQ(read_file(root.path() / f.rel), std::string("new ") + f.rel);
        EXPECT_EQ(copied.st_mode & 07777, f.copied_mode) << f.rel;
        EXPECT_EQ(copied.st_atim.tv_sec, f.atime) << f.rel;
        EXPECT_EQ(copied.st_atim.tv_nsec, 123000000) << f.rel;
        EXPECT_EQ(copied.st_mtim.tv_sec, f.mtime) << f.rel;
        EXPECT_EQ(copied.st_mtim.tv_nsec, 456000000) << f.rel;
    }

    // Built from current_path(), which has links resolved and so can differ from root.path(). The
    // order is left open, as a directory walk promises none.
    std::vector<std::string> expected;
    for (const auto& m : files) {
        expected.push_back("✓ 已复制: " + (fs::current_path() / m.rel).string());
    }
    EXPECT_THAT(console, ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(CopyToRootTest, QuietByDefaultAndFirstFailurePassesToTheCaller) {
    write_file(tree.path() / "a.txt", "a");
    write_file(tree.path() / "blocked/inner.txt", "inner");
    // A file where the copy needs a folder makes it fail.
    write_file(root.path() / "blocked", "a file where the tree has a folder");
    std::vector<std::string> console;
    EXPECT_THROW(console = console_of([&] { _copy_temp_to_root(tree.path()); }),
                 fs::filesystem_error);
    EXPECT_EQ(read_file(root.path() / "blocked"), "a file where the tree has a folder");

    fs::remove(root.path() / "blocked");
    console = console_of([&] { _copy_temp_to_root(tree.path()); });
    EXPECT_THAT(console, IsEmpty());
    EXPECT_EQ(read_file(root.path() / "blocked/inner.txt"), "inner");
}

}  // namespace
}  // namespace updater
