#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "system/instance_lock.hpp"
#include "system/temp_dir.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// The descriptors of this process that have `path` open.
std::vector<int> descriptors_of(const fs::path& path) {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == path) {
            fds.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return fds;
}

class SingleInstanceLockPosix : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
};

TEST_F(SingleInstanceLockPosix, HeldFileIsCloseOnExecAndClosedOnRelease) {
    SingleInstanceLock lock("/opt/halvex/Halvex");
    ASSERT_TRUE(lock.acquire());
    const auto fds = descriptors_of(*lock.lock_path);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    lock.release();
    EXPECT_TRUE(descriptors_of(*lock.lock_path).empty());

    SingleInstanceLock loser("/opt/halvex/Halvex");
    ASSERT_TRUE(lock.acquire());
    EXPECT_FALSE(loser.acquire());
    EXPECT_EQ(descriptors_of(*lock.lock_path).size(), 1u) << "a failed acquire closes its file";
}

// flock needs no content: a new lock file stays empty, and the standard temporary folder is /tmp.
TEST_F(SingleInstanceLockPosix, ANewLockFileStaysEmptyInTheTemporaryFolder) {
    SingleInstanceLock fresh("/opt/halvex/other");
    ASSERT_TRUE(fresh.acquire());
    EXPECT_EQ(test_support::read_file(*fresh.lock_path), "");
    EXPECT_EQ(temp_folder::standard_temp_dir(), "/tmp");
}

// The main application locks with flock; a lock of that kind held by another process must be
// seen, and the lock must come free when that process ends.
TEST_F(SingleInstanceLockPosix, SeesAWholeFileFlockOfAnotherProcess) {
    const fs::path path = SingleInstanceLock::_make_lock_path("/opt/halvex/Halvex");
    int ready[2];
    int finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(finish[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    SingleInstanceLock lock("/opt/halvex/Halvex");
    EXPECT_FALSE(lock.acquire());

    (void)!::write(finish[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) {
        ::close(fd);
    }
    EXPECT_TRUE(lock.acquire());
}

// The lock file's folder is shared by every user: whatever another user plants at its name is
// never followed or waited on. It counts as a lock that cannot be taken, with the reason kept;
// the link's target is neither created nor changed.
TEST_F(SingleInstanceLockPosix, APlantedLinkOrFifoIsRefusedAndNeverFollowed) {
    const fs::path path = SingleInstanceLock::_make_lock_path("/opt/halvex/Halvex");
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    test_support::write_file(elsewhere / "existing", "precious");
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
        fs::path untouched;
    } cases[] = {
        {"link to a missing file", [&] { fs::create_symlink(elsewhere / "created", path); },
         "is a symbolic link", elsewhere / "created"},
        {"link to an existing file", [&] { fs::create_symlink(elsewhere / "existing", path); },
         "is a symbolic link", elsewhere / "existing"},
        {"dangling link into a missing folder",
         [&] { fs::create_symlink(elsewhere / "no" / "such", path); }, "is a symbolic link",
         elsewhere / "no"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "is not a regular file", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        c.plant();
        SingleInstanceLock lock("/opt/halvex/Halvex");
        EXPECT_FALSE(lock.acquire());
        EXPECT_FALSE(lock.held());
        ASSERT_TRUE(lock.refusal().has_value());
        EXPECT_NE(lock.refusal()->find(path.string()), std::string::npos) << *lock.refusal();
        EXPECT_NE(lock.refusal()->find(c.reason), std::string::npos) << *lock.refusal();
        EXPECT_TRUE(descriptors_of(path).empty());
        if (c.untouched == elsewhere / "existing") {
            EXPECT_EQ(test_support::read_file(c.untouched), "precious");
        } else if (!c.untouched.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.untouched)));
        }
    }
    // Once the planted file is gone the lock is taken as usual and the reason forgotten.
    fs::remove(path);
    SingleInstanceLock lock("/opt/halvex/Halvex");
    EXPECT_TRUE(lock.acquire());
    EXPECT_FALSE(lock.refusal().has_value());
}

}  // namespace
}  // namespace updater
