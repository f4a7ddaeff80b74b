#include "transaction/stale_temp_dirs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "system/owner_mark.hpp"

#ifdef _WIN32
#include "support/windows_child.hpp"
#include "system/process_info.hpp"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// The identifier of a child of this process that has ended: no process has it now, or one that
// reuses it was created later.
long long ended_child_id() {
#ifdef _WIN32
    // This program started again and ended at once: end() terminates it, waits for it and
    // closes its handle.
    test_support::Child child(test_support::this_program(), test_support::PROBE_FILTER);
    const long long pid = child.pid();
    child.end();
    return pid;
#else
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
#endif
}

// The identifier of a process that runs while the test does: the parent of this one on POSIX;
// on Windows, where a process keeps no link to its parent, this very process.
long long running_process_id() {
#ifdef _WIN32
    return current_process_id();
#else
    return ::getppid();
#endif
}

TEST(StaleTempDirs, OnlyMarkedFoldersOfEndedProcessesAreRemoved) {
    test_support::TempDir tmp;
    test_support::TempDir root;  // its update/ workspace holds the extraction folders of updates
    const test_support::ScopedTempFolder tmpdir(tmp.path());
    const test_support::ScopedCurrentDir in_root(root.path());
    const long long child = ended_child_id();
    ASSERT_GT(child, 0);
    const std::string dead = owner_mark_text({child, 1000});
    // Runs, created otherwise.
    const std::string reused = owner_mark_text({running_process_id(), 1000});
    const std::string mine = owner_mark_text(current_owner_mark());
    const std::vector<std::pair<std::string, bool>> folders = {
        {"halvex_unpack_" + dead + "_aaaaaaaa", true},
        {"halvex_full_extract_" + reused + "_bbbbbbbb", true},
        {"halvex_delete_backup_" + dead + "_cccccccc", true},
        {"halvex_delete_backup_" + dead + "_needed", false},  // named by a journal
        {"halvex_unpack_" + mine + "_dddddddd", false},
        {"halvex_unpack_abcdefgh", false},  // no mark: not ours to judge
        {"other_" + dead, false},
    };
    for (const auto& [name, removed] : folders) {
        write_file(tmp.path() / name / "inner" / "file", "x");
    }
    write_file(tmp.path() / ("halvex_unpack_" + dead + "_file"), "a file, not a folder");
    const fs::path workspace = root.path() / "update";
    write_file(workspace / ("halvex_full_extract_" + dead + "_eeeeeeee") / "file", "x");
    write_file(workspace / ("halvex_unpack_" + mine + "_ffffffff") / "file", "x");
    EXPECT_EQ(remove_stale_temp_dirs({tmp.path() / ("halvex_delete_backup_" + dead + "_needed")}),
              4u);
    for (const auto& [name, removed] : folders) {
        EXPECT_EQ(fs::exists(tmp.path() / name), !removed) << name;
    }
    EXPECT_FALSE(fs::exists(workspace / ("halvex_full_extract_" + dead + "_eeeeeeee")));
    EXPECT_TRUE(fs::exists(workspace / ("halvex_unpack_" + mine + "_ffffffff")));
    EXPECT_TRUE(fs::exists(tmp.path() / ("halvex_unpack_" + dead + "_file")));
}

}  // namespace
}  // namespace updater
