#include "fs/fs_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The atomic write replaces the file, never writes through what stands at its temporary name
// (a link left there points elsewhere), and gives the new file the usual mode.
TEST(WriteFileAtomically, ReplacesTheFileAndNeverFollowsALinkAtItsTemporaryName) {
    test_support::TempDir dir;
    test_support::TempDir outside;
    const fs::path file = dir.path() / "update_metadata.json";
    write_file(file, "old");
    write_file(outside.path() / "victim", "untouched");
    fs::create_symlink(outside.path() / "victim", dir.path() / "update_metadata.json.new");

    const mode_t mask = ::umask(022);
    write_file_atomically(file, "new content");
    ::umask(mask);

    EXPECT_EQ(read_file(file), "new content");
    EXPECT_EQ(read_file(outside.path() / "victim"), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "update_metadata.json.new")));
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0644));
}

}  // namespace
}  // namespace updater
