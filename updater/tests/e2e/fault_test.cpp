// End-to-end: the real HalvexUpdater in a hostile environment: a file and a folder of the
// installation that cannot be written, a temporary folder that cannot be used, metadata that
// cannot be saved, and a disk that fills up while the deleted entries are backed up. Afterwards
// the installation is compared by content with what the update promises: the old one, byte for
// byte, or the new one.
//
// The tests run as root, which mode bits do not stop: a read-only file or folder is made real by
// running the updater as an unprivileged user (setpriv) on an installation that user owns, or by
// the immutable attribute (chattr +i), which stops root too; the full disk is a small tmpfs in a
// private mount namespace (unshare -m). Each test says why it skips when its means are missing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/strategy_cases.hpp"
#include "support/tree_state.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Installation;
using test_support::read_file;
using test_support::TreeSnapshot;
using test_support::write_file;
using test_support::write_zip;

bool command_works(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Why an unprivileged run cannot be had here, or nothing.
std::optional<std::string> no_unprivileged_runs() {
    if (!test_support::running_as_root()) {
        return "needs root to run the updater as an unprivileged user";
    }
    if (!command_works("setpriv --reuid=65534 --regid=65534 --clear-groups true")) {
        return "setpriv cannot drop to an unprivileged user here";
    }
    return std::nullopt;
}

// Hands the installation (root, temporary folder, record of starts) to the unprivileged user
// (POSIX only: elsewhere no_unprivileged_runs() has said why not).
void give_to_unprivileged_user(const Installation& inst) {
#ifndef _WIN32
    constexpr uid_t UNPRIVILEGED = 65534;
    write_file(inst.record_file(), "");
    for (const fs::path& top : {inst.root(), inst.tmp(), inst.record_file()}) {
        ASSERT_EQ(::lchown(top.c_str(), UNPRIVILEGED, UNPRIVILEGED), 0) << top;
        if (fs::is_directory(top)) {
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                ASSERT_EQ(::lchown(entry.path().c_str(), UNPRIVILEGED, UNPRIVILEGED), 0)
                    << entry.path();
            }
        }
    }
#else
    (void)inst;
#endif
}

test_support::ProgramResult run_unprivileged(Installation& inst) {
    return test_support::run_program(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", HALVEX_UPDATER_BIN, "-update"},
        inst.root(), "", inst.env());
}

// Puts the immutable attribute on a file for the test's length, and takes it off again so that
// the file can be removed.
class Immutable {
  public:
    explicit Immutable(fs::path path) : path_(std::move(path)) {
        set_ = command_works("chattr +i '" + path_.string() + "'");
    }
    ~Immutable() {
        if (set_) {
            command_works("chattr -i '" + path_.string() + "'");
        }
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

  private:
    fs::path path_;
    bool set_ = false;
};

const std::vector<test_support::FixtureMember> PACKAGE{
    {"a.txt", "new a"}, {"lib/c.txt", "new c"}, {"lib/new.txt", "new"}};

// An old installation (a few files in folders beside the stand-in Halvex) and a package that
// replaces two of its files and adds one.
void write_old_installation(const Installation& inst) {
    write_file(inst.root() / "a.txt", "old a");
    write_file(inst.root() / "lib" / "c.txt", "old c");
    write_file(inst.root() / "lib" / "sub" / "d.txt", "old d");
    write_zip(inst.new_version() / "pkg.zip", PACKAGE);
}

// The installation with modes, without the workspace and the log.
TreeSnapshot digest(const Installation& inst) {
    return test_support::tree_digest(inst.root());
}

// The old installation with the package laid over it, kinds and contents.
TreeSnapshot old_with_package(const TreeSnapshot& old_contents) {
    TreeSnapshot expected = old_contents;
    for (const auto& m : PACKAGE) {
        test_support::add_file_to(expected, m.name, m.content);
    }
    return expected;
}

// The validated extraction refused the package as a whole: the old installation byte for byte,
// package and metadata deleted, Halvex started, no temporary folder left.
void expect_old_installation_after_fatal_path(const Installation& inst,
                                              const test_support::ProgramResult& result,
                                              const TreeSnapshot& before,
                                              const std::string& reason) {
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    EXPECT_NE(result.out.find("[解压] ✗ 严重错误: 解压过程出错: "), std::string::npos);
    EXPECT_NE(result.out.find(reason), std::string::npos) << result.out;
    EXPECT_EQ(test_support::tree_difference(digest(inst), before), "");
    EXPECT_TRUE(test_support::transaction_leftovers(inst.root()).empty());
    EXPECT_FALSE(fs::exists(inst.new_version() / "pkg.zip"));
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

// Renaming the new file over the old one needs only the folder to be writable: a file that its
// owner may not write is replaced like any other.
TEST(FaultsSlow, AReadOnlyFileInTheRootIsReplaced) {
    if (const auto why = no_unprivileged_runs()) {
        GTEST_SKIP() << *why;
    }
    Installation inst;
    write_old_installation(inst);
    fs::permissions(inst.root() / "a.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    give_to_unprivileged_user(inst);
    const TreeSnapshot expected = old_with_package(test_support::installation_contents(inst));

    const auto result = run_unprivileged(inst);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(test_support::tree_difference(test_support::installation_contents(inst), expected),
              "");
    EXPECT_TRUE(fs::exists(inst.update_back() / "pkg.zip"));
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

// A file that not even root may replace (immutable): the copy fails at it and puts back
// everything it had already replaced.
TEST(FaultsSlow, AnImmutableFileInTheRootLeavesTheOldInstallation) {
    if (!test_support::running_as_root()) {
        GTEST_SKIP() << "needs root to set the immutable attribute";
    }
    Installation inst;
    write_old_installation(inst);
    const Immutable immutable(inst.root() / "lib" / "c.txt");
    if (!immutable.set()) {
        GTEST_SKIP() << "chattr +i is not supported on the temporary folder's file system";
    }
    const TreeSnapshot before = digest(inst);
    const auto result = inst.run_updater({"-update"});
    expect_old_installation_after_fatal_path(inst, result, before, "Operation not permitted");
}

TEST(FaultsSlow, AReadOnlyFolderInTheRootLeavesTheOldInstallation) {
    if (const auto why = no_unprivileged_runs()) {
        GTEST_SKIP() << *why;
    }
    Installation inst;
    write_old_installation(inst);
    give_to_unprivileged_user(inst);
    fs::permissions(inst.root() / "lib", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    const TreeSnapshot before = digest(inst);
    const auto result = run_unprivileged(inst);
    expect_old_installation_after_fatal_path(inst, result, before, "Permission denied");
}

// Without a usable temporary folder nothing can be unpacked: TMPDIR names a file, and the
// standard /tmp is read-only (a read-only bind mount in a private mount namespace, with the test's
// own folder writable again below it). The lock file cannot be made there either: the run stops
// through the top-level failure handler with a message before it changes anything.
TEST(FaultsSlow, AnUnusableTemporaryFolderChangesNothing) {
    if (!test_support::running_as_root() || !command_works("unshare -m true")) {
        GTEST_SKIP() << "needs root and private mount namespaces (unshare -m) for a read-only /tmp";
    }
    Installation inst;
    if (!inst.root().string().starts_with("/tmp/")) {
        GTEST_SKIP() << "the test's folder must lie below /tmp to stay writable there";
    }
    write_old_installation(inst);
    write_file(inst.new_version() / "update_metadata.json", R"({"source": "other"})");
    const fs::path dir = inst.root().parent_path();
    const fs::path not_a_folder = dir / "tmp_file";
    write_file(not_a_folder, "a file where the temporary folder should be");
    const TreeSnapshot before = digest(inst);
    const std::string out = (dir / "out").string();
    const std::string script =
        "unshare -m sh -c \"mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && "
        "mount --bind '" +
        dir.string() + "' '" + dir.string() + "' && mount -o remount,bind,rw '" + dir.string() +
        "' && cd '" + inst.root().string() + "' && TMPDIR='" + not_a_folder.string() +
        "' HALVEX_STANDIN_RECORD='" + inst.record_file().string() + "' '" + HALVEX_UPDATER_BIN +
        "' -update --shutdown-timeout 2 > '" + out + ".out' 2> '" + out +
        ".err' < /dev/null; echo \\$? > '" + out + ".status'\"";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    const std::string console = read_file(out + ".out") + read_file(out + ".err");
    EXPECT_EQ(read_file(out + ".status"), "1\n") << console;
    EXPECT_NE(
        console.find("更新程序发生未捕获的异常: filesystem_error: filesystem error: cannot open "
                     "lock file: Read-only file system [/tmp/halvex_single_instance_"),
        std::string::npos)
        << console;
    EXPECT_EQ(test_support::tree_difference(digest(inst), before), "");
    EXPECT_TRUE(fs::exists(inst.new_version() / "pkg.zip"));
    EXPECT_EQ(read_file(not_a_folder), "a file where the temporary folder should be");
}

// Metadata that cannot be saved (its folder is read-only to the updater's user): the count of
// attempts and the retirement fail and are logged; the package is still applied.
TEST(FaultsSlow, UnwritableMetadataStillAppliesThePackage) {
    if (const auto why = no_unprivileged_runs()) {
        GTEST_SKIP() << *why;
    }
    Installation inst;
    write_old_installation(inst);
    const std::string metadata = R"({"source": "other", "attempts": 0})";
    write_file(inst.new_version() / "update_metadata.json", metadata);
    give_to_unprivileged_user(inst);
    fs::permissions(inst.new_version(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const TreeSnapshot expected = old_with_package(test_support::installation_contents(inst));

    const auto result = run_unprivileged(inst);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(test_support::tree_difference(test_support::installation_contents(inst), expected),
              "");
    EXPECT_EQ(read_file(inst.new_version() / "update_metadata.json"), metadata);
    EXPECT_NE(inst.log().find("ERROR 写入更新元数据失败: "), std::string::npos) << inst.log();
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

// The update workspace is a file system of its own, so that the backups of the deletion are
// copies in the temporary folder, and that is a small tmpfs (both in a private mount namespace):
// the package would unpack into it, but the backup of the large file that the update deletes
// would not fit as well. The check of the free space counts both before anything is written or
// deleted: the old installation stays, the package and its metadata stay for the next start.
TEST(FaultsSlow, BackupsThatWouldNotFitBesideThePackageAreCountedBeforeAnythingIsDeleted) {
    if (!test_support::running_as_root() || !command_works("unshare -m true")) {
        GTEST_SKIP() << "needs root and private mount namespaces (unshare -m) for a small tmpfs";
    }
    const struct {
        const char* metadata;
        bool starts_halvex;
        int attempts;
    } strategies[] = {
        {R"({"source": "github", "mode": "full", "attempts": 0})", true, 2},
        {R"({"source": "mirror", "mode": "hotfix", "attempts": 0})", true, 1},
    };
    for (const auto& s : strategies) {
        SCOPED_TRACE(s.metadata);
        Installation inst;
        write_old_installation(inst);
        std::string large(4 << 20, '\0');
        for (std::size_t i = 0; i < large.size(); ++i) {
            large[i] = static_cast<char>(i * 2654435761u >> 24);
        }
        write_file(inst.root() / "lib" / "large.bin", large);
        std::vector<test_support::FixtureMember> package = PACKAGE;
        package.push_back({"Halvex", read_file(HALVEX_STANDIN_BIN)});
        package.push_back({"change.json", R"({"deleted": ["lib"]})"});
        write_zip(inst.new_version() / "pkg.zip", package);
        write_file(inst.new_version() / "update_metadata.json", s.metadata);
        const TreeSnapshot before = digest(inst);

        // Room for the unpacked package (the stand-in Halvex is most of it), with what the
        // check of the free space adds per member, but not for the backup of lib/ as well.
        const std::uintmax_t size_kb = fs::file_size(HALVEX_STANDIN_BIN) / 1024 + 2048;
        const fs::path out = inst.root().parent_path() / "out";
        std::string env;
        for (const auto& [name, value] : inst.env()) {
            env += name + "='" + value + "' ";
        }
        // update/ goes onto a tmpfs with its content, and comes back from it afterwards.
        const std::string saved = out.string() + ".update";
        const std::string script =
            "unshare -m sh -c \"mount -t tmpfs -o size=" + std::to_string(size_kb) + "k tmpfs '" +
            inst.tmp().string() + "' && cd '" + inst.root().string() + "' && mv update '" + saved +
            "' && mkdir update && mount -t tmpfs -o size=64m tmpfs update && cp -a '" + saved +
            "'/. update/ && rm -rf '" + saved + "' && " + env + "'" + HALVEX_UPDATER_BIN +
            "' -update > '" + out.string() + ".out' 2> '" + out.string() + ".err'; echo \\$? > '" +
            out.string() + ".status'; ls -A '" + inst.tmp().string() + "' > '" + out.string() +
            ".tmp'; cp -a update '" + saved + "'\"";
        ASSERT_EQ(std::system(script.c_str()), 0) << script;
        fs::remove_all(inst.root() / "update");
        fs::rename(saved, inst.root() / "update");
        const std::string console = read_file(out.string() + ".out");
        EXPECT_EQ(read_file(out.string() + ".status"), "1\n") << console;
        EXPECT_EQ(read_file(out.string() + ".err"), "更新文件处理失败\n");
        EXPECT_NE(inst.log().find("磁盘空间不足: " + inst.tmp().string() + " 所在的文件系统需要 "),
                  std::string::npos)
            << inst.log();
        EXPECT_EQ(inst.log().find("No space left on device"), std::string::npos) << inst.log();
        EXPECT_EQ(test_support::tree_difference(digest(inst), before), "");
        EXPECT_TRUE(test_support::transaction_leftovers(inst.root()).empty());
        EXPECT_TRUE(fs::exists(inst.new_version() / "pkg.zip"));
        EXPECT_EQ(test_support::attempts_in(inst), s.attempts);
        EXPECT_EQ(
            inst.starts(s.starts_halvex ? 1 : 0, std::chrono::seconds(s.starts_halvex ? 15 : 0))
                .size(),
            s.starts_halvex ? 1u : 0u);
        for (const std::string& name : test_support::text_lines(read_file(out.string() + ".tmp"))) {
            EXPECT_TRUE(name.starts_with("halvex_single_instance_")) << "left in TMPDIR: " << name;
        }
    }
}

}  // namespace
