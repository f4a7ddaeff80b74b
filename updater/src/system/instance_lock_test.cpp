/*
 * Tests the path that a lock key maps to, the choice of the temporary folder, and what acquire and
 * release answer for free, held, leftover and unopenable lock files. The lock tests first build a
 * LockFolder, so they neither meet nor disturb a lock in the machine's real temporary folder. Two
 * lock objects in one process stand for two running programs; that works because the lock belongs
 * to an opened file and not to the process.
 */
#include "system/instance_lock.hpp"

#include <gtest/gtest.h>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "system/temp_dir.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Every temporary-folder variable pointed at a fresh folder for one test.
class LockFolder {
  public:
    // TEMP and TMP get no value, so that the fresh folder in TMPDIR is the only candidate.
    LockFolder()
        : tmpdir_("TMPDIR", dir_.path().string()),
          temp_("TEMP", std::nullopt),
          tmp_("TMP", std::nullopt) {}
    const fs::path& path() const { return dir_.path(); }

  private:
    // Declared before the variables because members are initialised in this order and the
    // constructor reads dir_.path() for TMPDIR.
    TempDir dir_;
    ScopedEnv tmpdir_, temp_, tmp_;
};

TEST(SingleInstanceLock, LockPathIsNamedByTheKeysSha256InTheTemporaryFolder) {
    LockFolder folder;
    // Digests computed with sha256sum over the keys' UTF-8 bytes.
    const struct {
        const char* key;
        // Sixteen hex digits, a quarter of the 64 in a full SHA-256 digest.
        const char* digest16;
    } cases[] = {
        {"/opt/halvex/Halvex", "330f3be322f13dea"},
        {"/opt/halvex/halvex", "203ae5796a1c76df"},  // letter case makes another lock
        {"/opt/海尔维克斯/Halvex", "d4a5b5dd018f3ad4"},
        {"/home/user/Halvex Games/Halvex", "3769dc6b83fa09fa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SingleInstanceLock::_make_lock_path(c.key),
                  folder.path() / (std::string("halvex_single_instance_") + c.digest16 + ".lock"))
            << c.key;
    }
}

TEST(SystemTempDir, TakesTheFirstVariableThatNamesAUsableFolder) {
    TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(c);
    test_support::write_file(dir.path() / "file", "x");
    const std::string missing = (dir.path() / "missing").string();
    const std::string file = (dir.path() / "file").string();
    using Env = std::optional<std::string>;
    // The variables are tried in the order TMPDIR, TEMP, TMP. With TMPDIR missing and TEMP set to
    // b, the answer is b although TMP is usable too; with a missing folder, a plain file and no
    // TMP, the standard folder is left.
    const struct {
        Env tmpdir, temp, tmp;
        fs::path expected;
    } cases[] = {
        {a.string(), b.string(), c.string(), a},
        {missing, b.string(), c.string(), b},
        {file, std::nullopt, c.string(), c},
        {"", b.string(), std::nullopt, b},
        {missing, file, std::nullopt, temp_folder::standard_temp_dir()},
        {std::nullopt, std::nullopt, std::nullopt, temp_folder::standard_temp_dir()},
        {a.string() + "/../b/.", std::nullopt, std::nullopt, b},
    };
    for (const auto& c : cases) {
        ScopedEnv tmpdir("TMPDIR", c.tmpdir), temp("TEMP", c.temp), tmp("TMP", c.tmp);
        // Path equality compares the written elements, not the files, so a/../b/. passes only if
        // the result comes back normalised to b.
        EXPECT_EQ(system_temp_dir(), c.expected)
            << c.tmpdir.value_or("-") << " " << c.temp.value_or("-") << " " << c.tmp.value_or("-");
    }
    // No probe file is left behind in the folder that was tried.
    EXPECT_TRUE(fs::is_empty(a));
}

TEST(SystemTempDir, MakesARelativeFolderAbsolute) {
    TempDir dir;
    fs::create_directories(dir.path() / "rel");
    // Declared after dir, so the process leaves the folder before it is removed.
    test_support::ScopedCurrentDir cwd(dir.path());
    ScopedEnv tmpdir("TMPDIR", "rel"), temp("TEMP", std::nullopt), tmp("TMP", std::nullopt);
    EXPECT_EQ(system_temp_dir(), fs::current_path() / "rel");
}

TEST(SingleInstanceLock, TwoHoldersOfOneKeyExcludeEachOther) {
    LockFolder folder;
    SingleInstanceLock first("/opt/halvex/Halvex");
    SingleInstanceLock second("/opt/halvex/Halvex");
    SingleInstanceLock other_case("/opt/halvex/halvex");
    EXPECT_FALSE(first.lock_path.has_value());

    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(first.lock_path, SingleInstanceLock::_make_lock_path("/opt/halvex/Halvex"));
    EXPECT_TRUE(first.acquire()) << "a held lock answers true at once";
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(other_case.acquire()) << "another key is another lock";

    first.release();
    EXPECT_FALSE(first.held());
    first.release();  // not held: nothing happens
    EXPECT_TRUE(second.acquire());
    EXPECT_FALSE(first.acquire());
    // If release deleted it, a process that had already opened the old file could lock that one
    // while another locked a new file of the same name.
    EXPECT_TRUE(fs::exists(*first.lock_path)) << "the lock file is never deleted";
}

TEST(SingleInstanceLock, LeftoverLockFileIsTakenAndKeepsItsContent) {
    LockFolder folder;
    const fs::path path = SingleInstanceLock::_make_lock_path("/opt/halvex/Halvex");
    test_support::write_file(path, "left by an earlier run\n");
    {
        SingleInstanceLock lock("/opt/halvex/Halvex");
        ASSERT_TRUE(lock.acquire());
        lock.release();
        ASSERT_TRUE(lock.acquire());
    }  // destroyed while held
    EXPECT_EQ(test_support::read_file(path), "left by an earlier run\n");
}

TEST(SingleInstanceLock, ALockFileThatCannotBeOpenedIsAFailureNotAnAnswer) {
    LockFolder folder;
    // A folder at the lock's name makes the open itself fail. That must reach the caller as an
    // exception, since false would read as "another instance holds it".
    fs::create_directories(SingleInstanceLock::_make_lock_path("/opt/halvex/Halvex"));
    SingleInstanceLock lock("/opt/halvex/Halvex");
    EXPECT_THROW(lock.acquire(), fs::filesystem_error);
    EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace updater
