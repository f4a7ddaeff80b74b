/*
 * Runs the copy of an unpacked tree onto the working directory against real temporary folders and
 * checks contents, modes, times, console lines and the error of a blocked copy. The fixture makes
 * a fresh root the working directory, because the copy takes its destination from there. Sources
 * get fixed times through set_file_times, and file_times reads them back from the copies. Both
 * helpers have a Windows and a POSIX form behind one signature, so the tests themselves differ by
 * system only in what they expect.
 */
#include "transaction/tree_onto_root.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::console_of;
using test_support::read_file;
using test_support::write_file;
using ::testing::IsEmpty;

// A time of a file: seconds since the epoch and nanoseconds.
struct FileTime {
    long long seconds = 0;
    long nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

// Lets a failed EXPECT_EQ print readable times, such as 2000000s+456000000ns.
std::ostream& operator<<(std::ostream& out, const FileTime& time) {
    return out << time.seconds << "s+" << time.nanoseconds << "ns";
}

// The times of a file that a copy keeps: the access and the modification time on POSIX, the
// modification time alone on Windows (there `access` is neither set nor read).
struct FileTimes {
    std::optional<FileTime> access;
    FileTime modified;
};

#ifdef _WIN32
// Seconds between 1601-01-01, where a FILETIME counts from in steps of 100 ns, and 1970-01-01.
constexpr long long FILETIME_EPOCH_SECONDS = 11644473600;

class AttributeHandle {
  public:
    // FILE_FLAG_BACKUP_SEMANTICS lets the call open folders as well as files, and OPEN_EXISTING
    // keeps it from creating a missing one. A failed open leaves INVALID_HANDLE_VALUE, which
    // callers must test for.
    AttributeHandle(const fs::path& path, DWORD access)
        : handle_(::CreateFileW(path.c_str(), access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    ~AttributeHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    // A copy would close the same handle twice.
    AttributeHandle(const AttributeHandle&) = delete;
    AttributeHandle& operator=(const AttributeHandle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

bool set_file_times(const fs::path& path, const FileTimes& times) {
    // Counts 100 ns steps from 1601: 2000000 s and 456000000 ns become 11646473600 * 10000000 +
    // 4560000 = 116464736004560000. Nanoseconds below a multiple of 100 are lost.
    const unsigned long long steps =
        static_cast<unsigned long long>(times.modified.seconds + FILETIME_EPOCH_SECONDS) *
            10000000ULL +
        static_cast<unsigned long long>(times.modified.nanoseconds / 100);
    const FILETIME written{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
    const AttributeHandle file(path, FILE_WRITE_ATTRIBUTES);
    // The two null pointers leave the creation and access times as they are.
    return file.get() != INVALID_HANDLE_VALUE &&
           ::SetFileTime(file.get(), nullptr, nullptr, &written) != 0;
}

FileTimes file_times(const fs::path& path) {
    FILETIME written{};
    const AttributeHandle file(path, FILE_READ_ATTRIBUTES);
    // A failure does not stop the test: `written` stays zero and the result is a time in 1601.
    EXPECT_TRUE(file.get() != INVALID_HANDLE_VALUE &&
                ::GetFileTime(file.get(), nullptr, nullptr, &written) != 0)
        << path;
    const unsigned long long steps =
        (static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    // The reverse of set_file_times: a remainder of 4560000 steps gives back 456000000 ns.
    return {std::nullopt,
            {static_cast<long long>(steps / 10000000ULL) - FILETIME_EPOCH_SECONDS,
             static_cast<long>(steps % 10000000ULL) * 100}};
}
#else
// `times.access` must hold a value here, since it is dereferenced unchecked.
bool set_file_times(const fs::path& path, const FileTimes& times) {
    const struct timespec set[2] = {
        {static_cast<time_t>(times.access->seconds), times.access->nanoseconds},
        {static_cast<time_t>(times.modified.seconds), times.modified.nanoseconds}};
    return ::utimensat(AT_FDCWD, path.c_str(), set, 0) == 0;
}

// stat reads the times without opening the file, so it does not itself move the access time.
FileTimes file_times(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {FileTime{st.st_atim.tv_sec, st.st_atim.tv_nsec},
            FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}
#endif

// Runs in a fresh installation root as the working directory.
class CopyToRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(root.path());
    }
    // Runs before the members are destroyed, so the process has left `root` by then; Windows
    // refuses to remove a folder that is a working directory.
    void TearDown() override { fs::current_path(old_cwd_); }

    // Writes a file of the unpacked tree with the given mode and times.
    void make_source_file(const std::string& rel, const std::string& content, fs::perms mode,
                          const FileTimes& times) {
        const fs::path path = tree.path() / rel;
        write_file(path, content);
        fs::permissions(path, mode);
        // The times come last because writing the content sets the modification time. A failed
        // ASSERT here leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(set_file_times(path, times)) << path;
    }

    test_support::TempDir root;
    test_support::TempDir tree;

  private:
    fs::path old_cwd_;
};

TEST_F(CopyToRootTest, MergesKeepingModesAndTimesAndMakesExecutablesRunnable) {
    // The mode changes only for the exact names, at any depth: lib/x/HalvexUpdater goes from 0600
    // to 0755, while Halvex.txt stays 0600 and script.sh keeps its own 0700.
    const struct {
        const char* rel;
        unsigned source_mode, copied_mode;
        long long atime, mtime;  // seconds since the epoch
    } files[] = {{"top.txt", 0640, 0640, 1000000, 2000000},
                 {"a/b/deep.txt", 0600, 0600, 3000000, 4000000},
                 {"a/script.sh", 0700, 0700, 5000000, 6000000},
                 {"Halvex", 0600, 0755, 7000000, 8000000},
                 {"lib/x/HalvexUpdater", 0600, 0755, 7000000, 8000000},
                 {"Halvex.txt", 0600, 0600, 7000000, 8000000}};
    // Where the system keeps the access time through a copy, it is set and checked too.
    const auto times_of = [](const auto& f) {
        // Both fractions are multiples of 100 ns, so a FILETIME can hold them exactly.
        return FileTimes{
            test_support::ON_WINDOWS ? std::nullopt : std::optional(FileTime{f.atime, 123000000}),
            FileTime{f.mtime, 456000000}};
    };
    for (const auto& f : files) {
        make_source_file(f.rel, std::string("new ") + f.rel, static_cast<fs::perms>(f.source_mode),
                         times_of(f));
    }
    // No file leads to this folder, so it arrives only if folders are copied in their own right.
    fs::create_directories(tree.path() / "empty");
    // The longer old text would leave a tail behind if the file were overwritten without being cut
    // short.
    write_file(root.path() / "a/b/deep.txt", "old content, longer than the new content");
    write_file(root.path() / "a/keep.txt", "kept");

    const auto console = console_of([&] { _copy_temp_to_root(tree.path(), true); });

    EXPECT_EQ(read_file(root.path() / "a/keep.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(root.path() / "empty"));
    for (const auto& f : files) {
        const fs::path copied = root.path() / f.rel;
        const FileTimes times = file_times(copied);  // before the read sets the access time
        EXPECT_EQ(read_file(copied), std::string("new ") + f.rel);
        if (!test_support::ON_WINDOWS) {
            EXPECT_EQ(static_cast<unsigned>(fs::status(copied).permissions() & fs::perms::mask),
                      f.copied_mode)
                << f.rel;
        }
        EXPECT_EQ(times.access, times_of(f).access) << f.rel;
        EXPECT_EQ(times.modified, times_of(f).modified) << f.rel;
    }

    // One line per file and none for folders. The paths start from fs::current_path(), as the
    // copy's do, because its spelling can differ from root.path() where a link is involved.
    std::vector<std::string> expected;
    for (const auto& m : files) {
        expected.push_back("✓ 已复制: " + (fs::current_path() / m.rel).string());
    }
    EXPECT_THAT(console, ::testing::UnorderedElementsAreArray(expected));
    // Skips only after every check above has run, so that the report shows the modes were not
    // covered.
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "the contents and modification times ran; Windows has no POSIX mode bits "
                        "to keep or make runnable, and its copy keeps the modification time alone";
    }
}

TEST_F(CopyToRootTest, QuietByDefaultAndFirstFailurePassesToTheCaller) {
    write_file(tree.path() / "a.txt", "a");
    write_file(tree.path() / "blocked/inner.txt", "inner");
    // A file cannot hold inner.txt, so the copy has to fail; the old file must still be there with
    // its content afterwards.
    write_file(root.path() / "blocked", "a file where the tree has a folder");
    std::vector<std::string> console;
    EXPECT_THROW(console = console_of([&] { _copy_temp_to_root(tree.path()); }),
                 fs::filesystem_error);
    EXPECT_EQ(read_file(root.path() / "blocked"), "a file where the tree has a folder");

    // With the obstacle gone the same tree is copied again, which works because a copy, unlike a
    // move, leaves its source files in place.
    fs::remove(root.path() / "blocked");
    console = console_of([&] { _copy_temp_to_root(tree.path()); });
    EXPECT_THAT(console, IsEmpty());
    EXPECT_EQ(read_file(root.path() / "blocked/inner.txt"), "inner");
}

}  // namespace
}  // namespace updater
