// The copy onto the root as one transaction: rename-based replacement, rollback after a failure
// part-way, and recovery by a later process after the copying process died at any step.
#include "transaction/root_transaction.hpp"

#include "fs/reserved_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fs/target_folder.hpp"
#include "support/file_system_facts.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/tree_state.hpp"
#include "system/log.hpp"
#include "system/process_info.hpp"
#include "system/sha256.hpp"
#include "transaction/recovery.hpp"
#include "transaction/tree_onto_root.hpp"
#include "transaction/update_journal.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::transaction_leftovers;
using TreeState = test_support::TreeDigest;

test_support::FileIdentity identity_of(const fs::path& path) {
    const auto identity = test_support::file_identity(path);
    EXPECT_TRUE(identity) << path;
    return identity.value_or(test_support::FileIdentity{});
}

// Why a child that dies part-way cannot be had here, or nothing when it can.
std::optional<std::string> forked_children_unavailable() {
    if (test_support::ON_WINDOWS) {
        return "the process that dies part-way is a forked child, and Windows has no fork";
    }
    return std::nullopt;
}

// The whole tree, update/ included.
TreeState state_of(const fs::path& root) {
    return test_support::tree_digest(root, {});
}

class RootTransactionTest : public ::testing::Test {
  protected:
    // A fresh old installation and package tree (tests that loop call it again).
    void SetUp() override {
        fs::remove_all(root());
        fs::remove_all(tree());
        fs::create_directories(tree());
        fs::create_directories(root() / "update");
        write_file(root() / "a.txt", "old a");
        write_file(root() / "sub" / "b.txt", "old b, longer than the new one");
        write_file(root() / "keep.txt", "kept");
        fs::permissions(root() / "a.txt", static_cast<fs::perms>(0640));
        // Where links cannot be made (Wine), the root has no link.txt: the package's file is
        // then new there.
        with_link_ = !test_support::symlinks_unavailable();
        if (with_link_) {
            fs::create_symlink("keep.txt", root() / "link.txt");
        }

        write_file(tree() / "a.txt", "new a");
        write_file(tree() / "sub" / "b.txt", "new b");
        write_file(tree() / "sub" / "deep" / "c.txt", "new c");
        write_file(tree() / "link.txt", "a file where a link stood");
        write_file(tree() / "d.txt", "new d");
        write_file(tree() / "HalvexUpdater", "new updater");
        fs::permissions(tree() / "a.txt", static_cast<fs::perms>(0600));
    }

    fs::path root() const { return root_.path() / "root"; }
    fs::path tree() const { return tree_.path(); }

    // The state that the copy should give; `link_stands`: link.txt is still there when the copy
    // runs (no deletion before it).
    TreeState new_state(bool link_stands = true) const {
        TreeState state = state_of(root());
        for (auto& [rel, value] : state_of(tree())) {
            state[rel] = value;
        }
        if (SETS_EXECUTABLE_MODE) {
            state["HalvexUpdater"] = "file 493 " + sha256_hex("new updater");
        }
        if (link_stands && with_link_) {
            // The link stays and the file it leads to, inside the root, takes the new content.
            state["keep.txt"] = state["link.txt"];
            state["link.txt"] = "link keep.txt";
        }
        return state;
    }

    std::set<std::string> leftovers() const { return transaction_leftovers(root()); }

    test_support::TempDir root_;
    test_support::TempDir tree_;
    bool with_link_ = true;  // the root has the link link.txt
};

// The two ways of putting a tree onto the root: copying it, and moving its files.
using PutTree = void (*)(const fs::path&, bool);
const std::pair<const char*, PutTree> PUT_TREE[] = {{"copy", &_copy_temp_to_root},
                                                    {"move", &move_temp_to_root}};

TEST_F(RootTransactionTest, ReplacesByRenameKeepingNoAsideFilesAndNoJournal) {
    for (const auto& [how, put_tree] : PUT_TREE) {
        SCOPED_TRACE(how);
        SetUp();
        const TreeState expected = new_state();
        const fs::path old_inode = root_.path() / "old_a_link";
        fs::remove(old_inode);
        fs::create_hard_link(root() / "a.txt", old_inode);
        const test_support::FileIdentity source = identity_of(tree() / "d.txt");
        {
            const test_support::ScopedCurrentDir in_root(root());
            put_tree(tree(), false);
        }
        EXPECT_EQ(state_of(root()), expected);
        EXPECT_EQ(read_file(old_inode), "old a");  // the old file was replaced, not rewritten
        if (with_link_) {
            EXPECT_EQ(read_file(root() / "keep.txt"), "a file where a link stood");  // followed
        }
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
        // A move takes the very file out of the tree; a copy leaves the tree as it was.
        const bool moved = identity_of(root() / "d.txt") == source;
        EXPECT_EQ(moved, put_tree == &move_temp_to_root);
        EXPECT_EQ(fs::exists(tree() / "d.txt"), !moved);
    }
    if (!with_link_) {
        GTEST_SKIP() << "the files ran; a link in the root that the copy follows not made here: "
                     << test_support::symlinks_unavailable().value_or("");
    }
}

TEST_F(RootTransactionTest, AMoveAcrossFileSystemsCopies) {
    // /dev/shm is a memory file system on Linux: a rename from there to the root cannot be made.
    const fs::path elsewhere = "/dev/shm";
    if (!fs::is_directory(elsewhere) ||
        identity_of(elsewhere).device == identity_of(root()).device) {
        GTEST_SKIP() << "no second file system at " << elsewhere;
    }
    const fs::path far_tree =
        elsewhere / ("halvex_test_tree_" + std::to_string(current_process_id()));
    fs::remove_all(far_tree);
    fs::copy(tree(), far_tree, fs::copy_options::recursive);
    fs::permissions(far_tree / "a.txt", static_cast<fs::perms>(0600));
    const TreeState expected = new_state();
    {
        const test_support::ScopedCurrentDir in_root(root());
        move_temp_to_root(far_tree);
    }
    EXPECT_EQ(state_of(root()), expected);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    fs::remove_all(far_tree);
}

TEST_F(RootTransactionTest, AFailurePartWayPutsTheOldTreeBackExactly) {
    const auto no_links = test_support::symlinks_unavailable();
    const struct {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& tree)> arrange;
        bool needs_link;
    } cases[] = {
        {"a folder of the package where the root has a file",
         [](const fs::path& root, const fs::path& tree) {
             write_file(root / "sub" / "zz", "a file");
             write_file(tree / "sub" / "zz" / "inner.txt", "x");
         },
         false},
        {"a file of the package where the root has a folder",
         [](const fs::path& root, const fs::path& tree) {
             write_file(root / "sub" / "zy" / "kept.txt", "a folder");
             write_file(tree / "sub" / "zy", "a file");
         },
         false},
        {"a source file that vanished",
         [](const fs::path&, const fs::path& tree) {
             fs::create_symlink("nowhere", tree / "sub" / "deep" / "dangling");
         },
         true},
    };
    for (const auto& [how, put_tree] : PUT_TREE) {
        for (const auto& c : cases) {
            if (c.needs_link && no_links) {
                continue;
            }
            SCOPED_TRACE(std::string(how) + ": " + c.what);
            SetUp();
            c.arrange(root(), tree());
            const TreeState before = state_of(root());
            const test_support::ScopedCurrentDir in_root(root());
            EXPECT_THROW(put_tree(tree(), false), std::exception);
            EXPECT_EQ(state_of(root()), before);
            EXPECT_THAT(leftovers(), ::testing::IsEmpty());
        }
    }
    if (no_links) {
        GTEST_SKIP() << "the other cases ran; a source file that vanished (a dangling link) not "
                        "made here: "
                     << *no_links;
    }
}

// Runs `action` in a child process that dies (as if killed) at its `kill_at`-th change to the
// disk. Gives true when the child died there, false when it ran to the end. Not on Windows
// (forked_children_unavailable).
#ifdef _WIN32
bool die_at_step(int, const std::function<void()>&) {
    ADD_FAILURE() << "no child can be forked here";
    return false;
}
#else
bool die_at_step(int kill_at, const std::function<void()>& action) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int steps = 0;
        set_transaction_step_hook_for_testing([&steps, kill_at] {
            if (++steps == kill_at) {
                ::_exit(42);
            }
        });
        try {
            action();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1);
    return WEXITSTATUS(status) == 42;
}
#endif

TEST_F(RootTransactionTest, AProcessKilledAtAnyStepIsUndoneOrFinishedByTheNextRun) {
    if (const auto why = forked_children_unavailable()) {
        GTEST_SKIP() << *why;
    }
    for (const auto& [how, put_tree] : PUT_TREE) {
        SCOPED_TRACE(how);
        SetUp();
        const TreeState old_state = state_of(root());
        const TreeState expected_new = new_state();
        int old_count = 0;
        int new_count = 0;
        for (int kill_at = 1;; ++kill_at) {
            SCOPED_TRACE(kill_at);
            SetUp();
            const test_support::ScopedCurrentDir in_root(root());
            const bool died = die_at_step(kill_at, [this, put = put_tree] { put(tree(), false); });
            if (!died) {
                EXPECT_EQ(state_of(root()), expected_new);
                break;
            }
            EXPECT_FALSE(recover_interrupted_update().needed_backup);
            const TreeState after = state_of(root());
            if (after == old_state) {
                EXPECT_EQ(new_count, 0) << "old again after a point that gave the new tree";
                ++old_count;
            } else {
                EXPECT_EQ(after, expected_new);
                ++new_count;
            }
            EXPECT_THAT(leftovers(), ::testing::IsEmpty());
            fs::remove_all(root());
        }
        EXPECT_GT(old_count, 10);
        EXPECT_GT(new_count, 0);  // killed while deleting the aside files of a committed copy
    }
}

TEST_F(RootTransactionTest, RecoveryRestoresTheBackupPairsOfADeletionBeforeTheCopy) {
    if (const auto why = forked_children_unavailable()) {
        GTEST_SKIP() << *why;
    }
    const TreeState old_state = state_of(root());
    test_support::TempDir tmp;
    const fs::path backup = tmp.path() / "halvex_delete_backup_p1t1_abc";
    fs::create_directories(backup);
    const auto delete_then_copy = [&](bool die_after_copy) {
        // What a full update does: back up and delete the top-level entries, then copy.
        UpdateJournal journal(root());
        std::vector<JournalBackupPair> pairs;
        for (const char* name : {"a.txt", "sub", "link.txt"}) {
            fs::copy(root() / name, backup / name,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            pairs.emplace_back((root() / name).string(), (backup / name).string());
        }
        journal.note_delete_backup(backup, pairs);
        for (const auto& pair : pairs) {
            fs::remove_all(pair.first);
        }
        _copy_temp_to_root(tree());
        if (die_after_copy) {
            ::_exit(42);
        }
        journal.clear();
    };
    const test_support::LogCapture log;
    {  // killed in the middle of the copy: the old tree comes back and the backup folder goes
        const test_support::ScopedCurrentDir in_root(root());
        ASSERT_TRUE(die_at_step(4, [&] { delete_then_copy(false); }));
        EXPECT_FALSE(recover_interrupted_update().needed_backup);
        EXPECT_EQ(state_of(root()), old_state);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_THAT(log.messages("WARNING"), ::testing::Contains("已将安装目录恢复为更新前的版本"));
    }
    {  // the system cleared the backup of one entry meanwhile: reported, the rest restored
        fs::create_directories(backup);
        const test_support::ScopedCurrentDir in_root(root());
        ASSERT_TRUE(die_at_step(4, [&] { delete_then_copy(false); }));
        fs::remove_all(backup / "sub");
        EXPECT_FALSE(recover_interrupted_update().needed_backup);
        TreeState expected = old_state;
        std::erase_if(expected, [](const auto& e) { return e.first.starts_with("sub"); });
        EXPECT_EQ(state_of(root()), expected);
        EXPECT_THAT(log.messages("ERROR"),
                    ::testing::Contains(::testing::StartsWith("备份已不存在，无法恢复: ")));
        EXPECT_FALSE(fs::exists(UpdateJournal::file_path(root())));
    }
    {  // killed after the copy committed, before the clean-up: the new tree stays
        SetUp();
        const TreeState expected_new = new_state(false);
        fs::create_directories(backup);
        const test_support::ScopedCurrentDir in_root(root());
        ASSERT_TRUE(die_at_step(0, [&] { delete_then_copy(true); }));
        EXPECT_FALSE(recover_interrupted_update().needed_backup);
        EXPECT_EQ(state_of(root()), expected_new);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    }
}

TEST_F(RootTransactionTest, AJournalOfARunningUpdateOrOutsideTheRootIsNotActedOn) {
    const test_support::ScopedCurrentDir in_root(root());
    const TreeState before = state_of(root());
    {  // this very process is the owner: it is still running
        UpdateJournal journal(root());
        journal.note_copy("tag1", {{false, "a.txt", false}});
        EXPECT_FALSE(recover_interrupted_update().needed_backup);
        journal.clear();
        EXPECT_EQ(state_of(root()), before);
    }
    {  // killed while writing its first journal: nothing changed, the cut-off copy goes
        const fs::path unpublished = root() / "update" / "halvex_update_journal.json.new";
        write_file(unpublished, R"({"format":1,"owner":"p12)");
        EXPECT_FALSE(recover_interrupted_update().needed_backup);
        EXPECT_FALSE(fs::exists(unpublished));
        EXPECT_EQ(state_of(root()), before);
    }
    for (const std::string rel : {"../outside.txt", "/etc/passwd", "sub/../../x", ""}) {
        SCOPED_TRACE(rel);
        JournalRecord record;
        record.owner = {999999999, 1};
        record.copy_tag = "tag2";
        record.copy_entries = {{false, rel, false}};
        EXPECT_THROW(journal_from_text(journal_to_text(record)), std::runtime_error);
    }
}

TEST(RootTransaction, NamesThatTheUpdateUsesForItselfAreReserved) {
    for (const char* rel :
         {"update/halvex_update_journal.json", "Update/Halvex_Update_Journal.JSON",
          "update\\halvex_update_journal.json.new", ".halvex_new_ab12_3",
          "lib/.halvex_aside_ab12_0", "a/.HALVEX_restore_old_x/b"}) {
        EXPECT_TRUE(is_reserved_for_update(rel)) << rel;
    }
    for (const char* rel :
         {"update/halvex_update_journal.jsonx", "halvex_update_journal.json",
          "update/new_version/halvex_update_journal.json", "lib/halvex_new_1", "a.halvex_new_1"}) {
        EXPECT_FALSE(is_reserved_for_update(rel)) << rel;
    }
    test_support::TempDir root;
    const std::vector<CopyPlanEntry> plan{{false, "a.txt", false},
                                          {false, "update/halvex_update_journal.json", true}};
    EXPECT_THROW(RootTransaction(root.path(), plan), std::runtime_error);
    EXPECT_FALSE(fs::exists(UpdateJournal::file_path(root.path())));  // refused before any note
}

}  // namespace
}  // namespace updater
