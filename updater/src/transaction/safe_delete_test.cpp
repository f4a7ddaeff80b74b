/*
 * Runs the deletion and restore functions on real folders and judges them largely by comparing a
 * snapshot of the root taken before with one taken after. The fixture makes a fresh root the
 * working directory, because the functions under test read the installation from
 * fs::current_path(), and redirects the system's temporary folder to a private one. A root without
 * an "update" folder gets its backups in that temporary folder, where leftovers can be seen; a
 * root with one gets them inside the workspace. Rollbacks are forced by a list entry that is not
 * text, a pipe that cannot be copied, or a file that refuses deletion.
 */
#include "transaction/safe_delete.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support/file_system_facts.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"
#include "system/process_info.hpp"
#include "transaction/root_transaction.hpp"

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::snapshot_tree;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// An installation root as the working directory, a private system temporary folder, the log
// captured.
class SafeDeleteTest : public ::testing::Test {
  protected:
    fs::path root() const { return root_dir_.path(); }
    fs::path outside() const { return outside_dir_.path(); }
    // Names what still lies in the private temporary folder. A backup folder that nobody removed
    // shows up here, so an empty result means that the deletion cleaned up after itself.
    std::vector<std::string> temp_leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp_dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    test_support::TreeSnapshot snapshot() const { return snapshot_tree(root(), {}, true); }

    test_support::TempDir tmp_dir_;
    test_support::TempDir root_dir_;
    test_support::TempDir outside_dir_;
    // Must stay below the three folders: members are built in the order of their declaration, so
    // the paths exist by the time they are used here, and destroyed in reverse, so the
    // redirections end before the folders go.
    test_support::ScopedTempFolder tmpdir_{tmp_dir_.path()};
    test_support::ScopedCurrentDir cwd_{root_dir_.path()};
    test_support::LogCapture log;
};

TEST(IsUnderAny, NeedsTheSeparatorAfterAMemberAndComparesLetterCase) {
    // The empty member must match nothing. "/r/configs" begins with the text of "/r/config", but
    // an "s" follows where a separator would have to, so it is not under it; "/r/a" is a parent of
    // "/r/a/b", which does not count either.
    const std::vector<fs::path> set{"/r/config", "", "/r/a/b"};
    const struct {
        const char* path;
        bool under;
    } cases[] = {
        {"/r/config", true}, {"/r/config/x/y", true}, {"/r/configs", false}, {"/r/Config", false},
        {"/r", false},       {"/r/a", false},         {"/r/a/b/c", true},    {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_is_under_any(c.path, set), c.under) << c.path;
    }
    EXPECT_FALSE(_is_under_any("/r/x", {}));
    // A set that holds just an empty name protects nothing, the same as an empty set.
    EXPECT_FALSE(_is_under_any("/r/x", {""}));
}

TEST_F(SafeDeleteTest, RestoreWalksTheLastPairFirstAndGoesOnAfterAFailure) {
    const fs::path backups = outside();
    write_file(backups / "1" / "e.txt", "first copy");
    write_file(backups / "2" / "e.txt", "second copy");
    // This backup is a file while "d" is now a folder with content. The restore refuses the pair
    // before it touches the folder, and as the last pair it is the first one tried, so the other
    // three show that the walk goes on.
    write_file(backups / "3" / "d", "a file copy where a folder stands now");
    fs::create_directories(root() / "d" / "inner");
    _restore_from_backup({{root() / "e.txt", backups / "1" / "e.txt"},
                          {root() / "gone", backups / "missing"},
                          {root() / "e.txt", backups / "2" / "e.txt"},
                          {root() / "d", backups / "3" / "d"}});
    // The pairs run from the last to the first, so the first pair's copy is what stays.
    EXPECT_EQ(read_file(root() / "e.txt"), "first copy");
    EXPECT_TRUE(fs::is_directory(root() / "d" / "inner"));
    // The backup of "gone" does not exist, so its pair is passed over: nothing is created and
    // nothing is logged, which is why exactly one error is expected below.
    EXPECT_FALSE(fs::exists(root() / "gone"));
    const auto errors = log.messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("恢复 " + (root() / "d").string() + " 失败: "));
}

// "a/b" goes to slot 0 as 0/a/b and "a", by then without "b", to slot 1 as 1/a, so the two backups
// cannot collide. The rollback runs backwards: "a" returns first, then "b" is put back into it. In
// the other order "a" would meet a folder already standing at its name.
TEST_F(SafeDeleteTest, AFolderListedAfterAPathInsideItKeepsBothCopiesForTheRollback) {
    write_file(root() / "a" / "b" / "f.txt", "inner");
    write_file(root() / "a" / "g.txt", "outer");
    fs::permissions(root() / "a" / "g.txt", static_cast<fs::perms>(0640));
    // A time 50 hours back cannot be mistaken for that of a file written during the test.
    fs::last_write_time(root() / "a" / "b" / "f.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(50));
    const auto before = snapshot();
    // "a/b" is deleted, then "a"; the entry that is not text then fails the stage.
    EXPECT_FALSE(safe_delete_paths({"a/b", "a", 7}));
    EXPECT_EQ(test_support::tree_difference(snapshot(), before), "");
    EXPECT_THAT(log.messages("ERROR"), ElementsAre(HasSubstr("删除失败: ")));
    EXPECT_THAT(temp_leftovers(), IsEmpty());
}

TEST_F(SafeDeleteTest, ListedPathsOutsideTheRootMissingOrThroughALinkArePassedOver) {
    write_file(outside() / "secret.txt", "keep");
    const auto no_links = test_support::symlinks_unavailable();
    if (!no_links) {
        fs::create_directory_symlink(outside(), root() / "out");
    }
    write_file(root() / "kept.txt", "kept");
    const auto before = snapshot();
    const std::string outside_file = (outside() / "secret.txt").string();
    // Climbs out of the root and down into the other temporary folder, which reaches the real file
    // when both folders have the same parent.
    const std::string climbing = "../" + outside().filename().string() + "/secret.txt";
    // "", ".", "a/.." and "out/../kept.txt/.." fold to the root itself, which is not strictly
    // inside it. The absolute path replaces the root when joined to it. "out/secret.txt" looks
    // inside until its parent folder is resolved through the link. The last string is 10
    // characters long: cut at its NUL it would name "kept.txt", which exists, so it has to be
    // refused before the system sees it.
    EXPECT_TRUE(safe_delete_paths({"", ".", "a/..", "../x", climbing, outside_file, "missing",
                                   "out/secret.txt", "out/../kept.txt/..", std::string("\0", 1),
                                   std::string("kept.txt\0x", 10)}));
    EXPECT_EQ(test_support::tree_difference(snapshot(), before), "");
    EXPECT_EQ(read_file(outside() / "secret.txt"), "keep");
    EXPECT_THAT(log.records(), IsEmpty());
    // The backup folder is made before the list is read, so it existed here although nothing was
    // moved; a successful safe_delete_paths removes it.
    EXPECT_THAT(temp_leftovers(), IsEmpty());
    if (no_links) {
        GTEST_SKIP() << "the paths ran, those through the link as missing ones; the link not made "
                        "here: "
                     << *no_links;
    }
}

TEST_F(SafeDeleteTest, LinksAreDeletedAndRestoredAsLinksNeverFollowed) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    write_file(outside() / "dir" / "x.txt", "target content");
    write_file(root() / "file.txt", "f");
    fs::create_directory_symlink(outside() / "dir", root() / "to_dir");
    fs::create_symlink("file.txt", root() / "to_file");
    fs::create_symlink("nowhere", root() / "dangling");
    write_file(root() / "sub" / "y.txt", "y");
    // The text of this link is relative to "sub". It travels with its folder unchanged, so it
    // points to file.txt again only once "sub" is back in its place.
    fs::create_symlink("../file.txt", root() / "sub" / "up");
    const auto before = snapshot();

    // A rollback (the null entry fails the stage) brings the links back as links.
    EXPECT_FALSE(safe_delete_paths({"to_dir", "dangling", "sub", "to_file", nullptr}));
    EXPECT_EQ(test_support::tree_difference(snapshot(), before), "");

    EXPECT_TRUE(safe_delete_paths({"to_dir", "dangling", "to_file"}));
    // symlink_status looks at the link itself. Plain fs::exists follows it and would report the
    // dangling link as absent even while it still stood there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "to_dir")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "dangling")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "to_file")));
    EXPECT_EQ(read_file(outside() / "dir" / "x.txt"), "target content");
    EXPECT_EQ(read_file(root() / "file.txt"), "f");
    EXPECT_THAT(temp_leftovers(), IsEmpty());
}

TEST_F(SafeDeleteTest, DeleteAllExceptSparesProtectedNamesAndRollsBackWithCleanup) {
    write_file(root() / "config" / "settings.json", "{}");
    write_file(root() / "configs" / "x", "x");
    // A file system that does not tell names apart by letter case (Windows) has no room for
    // "Config" beside "config".
    const bool letter_case_differs = !fs::exists(root() / "Config");
    if (letter_case_differs) {
        write_file(root() / "Config", "C");
    }
    write_file(root() / "debug" / "updater.log", "log");
    write_file(root() / "app.bin", std::string(100000, 'z'));
    fs::permissions(root() / "app.bin", static_cast<fs::perms>(0755));
    write_file(root() / "lib" / "deep" / "m.so", "m");
    const auto before = snapshot();
    // The empty name must be dropped: joined to the root it would name the root itself and so
    // protect every entry. "absent" names nothing in the root and changes nothing.
    const std::vector<std::string> protect{"config", "debug", "", "absent"};

    SafeDeleteResult result = safe_delete_all_except(protect);
    ASSERT_TRUE(result.success);
    ASSERT_TRUE(result.backup_dir);
    std::vector<std::string> deleted;
    for (const auto& [entry, backup] : result.backups) {
        deleted.push_back(entry.filename().string());
        EXPECT_THAT(backup.string(), testing::StartsWith(result.backup_dir->string()));
    }
    std::vector<std::string> expected_deleted{"configs", "app.bin", "lib"};
    if (letter_case_differs) {
        expected_deleted.push_back("Config");
    }
    EXPECT_THAT(deleted, ::testing::UnorderedElementsAreArray(expected_deleted));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root())) {
        left.push_back(e.path().filename().string());
    }
    // The backup folder is not in this listing because the root has no "update" folder, so the
    // backups went to the temporary folder.
    EXPECT_THAT(left, UnorderedElementsAre("config", "debug"));

    // What a failed copy leaves behind is cleared, protected entries excepted, and the copies
    // come back.
    write_file(root() / "app.bin", "half");
    write_file(root() / "new" / "n", "n");
    // Has to come before the restore, which replaces "app.bin" but knows nothing of "new" and
    // would leave it behind. It deletes whatever is not protected, so had the backups been inside
    // the root, their folder would have to be among the protected names.
    _cleanup_root_except(protect);
    _restore_from_backup(result.backups);
    EXPECT_EQ(test_support::tree_difference(snapshot(), before), "");
    // The restore empties the backup folder but does not remove it; that is left to the owner of
    // the result.
    fs::remove_all(*result.backup_dir);
    if (!letter_case_differs) {
        GTEST_SKIP() << "the rest ran; \"Config\" beside \"config\" not made: this file system "
                        "does not tell names apart by letter case";
    }
}

TEST_F(SafeDeleteTest, ARootOfProtectedEntriesGivesNoPairsAndAnEmptyBackupFolder) {
    write_file(root() / "update" / "u", "u");
    const SafeDeleteResult result = safe_delete_all_except({"update"});
    EXPECT_TRUE(result.success);
    EXPECT_THAT(result.backups, IsEmpty());
    // The folder is made before the entries are looked at, so the caller receives one, and has to
    // remove it, even when nothing was moved.
    ASSERT_TRUE(result.backup_dir);
    EXPECT_TRUE(fs::is_empty(*result.backup_dir));
    fs::remove_all(*result.backup_dir);
}

TEST_F(SafeDeleteTest, EntriesAreMovedIntoTheWorkspaceAndMovedBackAsTheVeryFiles) {
    // Creates the workspace, which makes the backups renames within the root instead of copies in
    // the temporary folder.
    write_file(root() / "update" / "new_version" / "p.zip", "package");
    write_file(root() / "app.bin", "app");
    write_file(root() / "lib" / "m.so", "m");
    const auto no_links = test_support::symlinks_unavailable();
    if (!no_links) {
        fs::create_symlink("app.bin", root() / "link");
    }
    const auto before = snapshot();
    // Uses EXPECT and a default value because a fatal assertion cannot return from a lambda that
    // gives a value; a missing identity is still reported as a failure.
    const auto inode = [](const fs::path& path) {
        const auto identity = test_support::file_identity(path);
        EXPECT_TRUE(identity) << path;
        return identity.value_or(test_support::FileIdentity{});
    };
    // A copy with equal content and times would pass the tree comparison, but it would be a new
    // file. The identity tells a move from a copy.
    const auto app_inode = inode(root() / "app.bin");
    const auto lib_inode = inode(root() / "lib");

    SafeDeleteResult result = safe_delete_all_except({"update"});
    ASSERT_TRUE(result.success);
    ASSERT_TRUE(result.backup_dir);
    EXPECT_EQ(result.backup_dir->parent_path(), root() / "update");
    ASSERT_EQ(result.backups.size(), no_links ? 2u : 3u);
    for (const auto& [entry, backup] : result.backups) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << entry;
        EXPECT_TRUE(fs::exists(fs::symlink_status(backup))) << backup;
    }
    write_file(root() / "app.bin", "new app");
    // A file the old "lib" did not have. If the restore merged the folders instead of replacing
    // the new one, n.so would remain and the comparison below would show it.
    write_file(root() / "lib" / "n.so", "new lib");
    EXPECT_TRUE(_restore_from_backup(result.backups));
    // Slot 0 belongs to whichever entry was listed first. Its slot folder was made for the move,
    // and stays behind empty once the entry has moved out again.
    EXPECT_TRUE(fs::is_empty(*result.backup_dir / "0"));
    // The backup folder lies under "update", inside the root, so it must go before the snapshot or
    // it would count as a difference.
    fs::remove_all(*result.backup_dir);
    EXPECT_EQ(test_support::tree_difference(snapshot(), before), "");
    EXPECT_EQ(inode(root() / "app.bin"), app_inode);
    EXPECT_EQ(inode(root() / "lib"), lib_inode);
    EXPECT_THAT(temp_leftovers(), IsEmpty());
    if (no_links) {
        GTEST_SKIP() << "the file and the folder ran; the link not made here: " << *no_links;
    }
}

TEST_F(SafeDeleteTest, AFailureWhileCopyingToAnotherFileSystemPutsEverythingBack) {
    // The named pipe is what the copy fails on.
    if (const auto why = test_support::fifos_unavailable()) {
        GTEST_SKIP() << *why;
    }
    // Backups in /dev/shm (a memory file system on Linux) are copies: a rename cannot reach it.
    const fs::path elsewhere = "/dev/shm";
    const auto elsewhere_id = test_support::file_identity(elsewhere);
    const auto root_id = test_support::file_identity(root());
    // With equal device numbers the rename would succeed, even for a pipe, and the copying branch
    // would not run.
    if (!elsewhere_id || !root_id || elsewhere_id->device == root_id->device) {
        GTEST_SKIP() << "no second file system at " << elsewhere;
    }
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path far_tmp =
        elsewhere / ("halvex_test_tmp_" + std::to_string(current_process_id()));
    fs::create_directories(far_tmp);
    // Replaces the fixture's temporary folder for this test. The root has no "update" folder, so
    // the backups are made here, across the file system border.
    const test_support::ScopedTempFolder tmpdir{far_tmp};
    write_file(root() / "a", "a");
    write_file(root() / "d" / "x", "x");
    ASSERT_TRUE(test_support::make_fifo(root() / "pipe", 0600));
    write_file(root() / "z", "z");
    const auto before = snapshot();
    // "a" and "d" are copied and deleted, the copy of "pipe" throws, and "z" is not reached. The
    // rollback therefore has two pairs to copy back, while "pipe" and "z" still stand in their
    // places.
    const auto result = _safe_backup_then_delete(
        {root() / "a", root() / "d", root() / "pipe", root() / "z"}, root(), false);
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.backups, IsEmpty());
    EXPECT_FALSE(result.backup_dir);
    EXPECT_EQ(test_support::tree_difference(snapshot(), before), "");
    EXPECT_THAT(log.messages("ERROR"), ElementsAre(HasSubstr("安全删除失败: ")));
    EXPECT_TRUE(fs::is_empty(far_tmp));
    fs::remove_all(far_tmp);
}

// Keeps a file from being deleted, renamed or replaced while the object lives, or until
// release(): on Linux by the immutable flag, which stops even root (and which only root may
// set); on Windows by a handle that shares reading and writing but not deletion. held() is false
// when it could not be done.
class UndeletableFile {
  public:
    explicit UndeletableFile(const fs::path& path) : path_(path) {
#ifdef _WIN32
        handle_ = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        held_ = handle_ != INVALID_HANDLE_VALUE;
#else
        held_ = set_immutable(true);
#endif
    }
    // Lets go even when a test leaves early. A file still held would keep the fixture from
    // removing its folder.
    ~UndeletableFile() {
        release();
    }
    // A copy would let go of the same file a second time, and too early for the other object.
    UndeletableFile(const UndeletableFile&) = delete;
    UndeletableFile& operator=(const UndeletableFile&) = delete;

    bool held() const {
        return held_;
    }

    // May be called repeatedly: held_ is cleared the first time, so the destructor does nothing
    // after an explicit call.
    void release() {
        if (held_) {
#ifdef _WIN32
            ::CloseHandle(handle_);
#else
            set_immutable(false);
#endif
            held_ = false;
        }
    }

  private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    // Switches the one flag and reports whether that worked. The file is opened for reading only,
    // since an immutable file cannot be opened for writing and the flag could then not be taken
    // off again.
    bool set_immutable(bool on) const {
#ifdef __linux__
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // The file's other flags are kept as they were read; just the immutable bit changes.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // Runs only when the flags could be read. Otherwise the value would be built on 0 and
        // would wipe the other flags.
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
#else
        // Other systems have no way to hold the file here, so held() stays false and the test
        // skips itself.
        static_cast<void>(on);
        return false;
#endif
    }
#endif
    fs::path path_;
    bool held_ = false;
};

TEST_F(SafeDeleteTest, AFailureWhileDeletingTheThirdOfFivePutsAllFiveBack) {
    std::vector<fs::path> candidates;
    for (const std::string name : {"e1", "e2", "e3", "e4", "e5"}) {
        // The third entry is a file, not a folder, because only a file that stays whole after a
        // refused deletion is dropped from the list of pairs to restore.
        if (name == "e3") {
            write_file(root() / name, "cannot be deleted");
        } else {
            write_file(root() / name / "f.txt", "content of " + name);
        }
        candidates.push_back(root() / name);
    }
    // Comes after the file is written, as an immutable file takes no more content.
    UndeletableFile e3(root() / "e3");
    if (!e3.held()) {
        GTEST_SKIP() << "the file system does not support the immutable flag here";
    }
    const auto before = snapshot();
    // e1 and e2 are moved away. For e3 the rename is refused, so it is copied, the deletion fails,
    // and its pair and copy are dropped again. The error then stops the loop before e4 and e5, and
    // the rollback returns e2, then e1.
    const auto result = _safe_backup_then_delete(candidates, root(), false);
    // Taken while e3 is still held, so it shows what the rollback achieved under the same refusal;
    // the file is released before the checks.
    const auto after = snapshot();
    e3.release();
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.backups, IsEmpty());
    EXPECT_FALSE(result.backup_dir);
    // Everything is as it was: e3 stayed whole in its place, so no restore is tried for it (its
    // copy would meet the same refusal), and nothing else is logged as lost.
    EXPECT_EQ(test_support::tree_difference(after, before), "");
    EXPECT_THAT(log.messages("ERROR"), ElementsAre(HasSubstr("安全删除失败: ")));
    EXPECT_THAT(temp_leftovers(), IsEmpty());
}

}  // namespace
}  // namespace updater
