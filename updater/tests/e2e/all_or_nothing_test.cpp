// End-to-end: after a failure the installation is the old one byte for byte, and a package that
// replaces the running updater is applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>

#include "support/installation.hpp"
#include "support/tree_state.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FixtureMember;
using test_support::Installation;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The installation's tree without the update workspace, the log, and what the test keeps beside
// them (the private temporary folder and the record of starts).
test_support::TreeDigest tree_digest(const fs::path& root,
                                     std::set<std::string> skip = {"update", "debug", "tmp",
                                                                   "starts.jsonl"}) {
    return test_support::tree_digest(root, skip);
}

// A sample old installation: a few files, one of them large, in folders.
void write_old_installation(const Installation& inst) {
    write_file(inst.root() / "a.txt", "old a");
    write_file(inst.root() / "lib" / "big.bin", random_bytes(3 << 20, 1));
    write_file(inst.root() / "lib" / "sub" / "c.txt", "old c");
    write_file(inst.root() / "keep.txt", "not in the package");
}

TEST(AllOrNothing, AnUpdaterStartedFromTheRootReplacesItsOwnExecutable) {
#ifdef _WIN32
    const std::string updater_name = "HalvexUpdater.exe";
#else
    const std::string updater_name = "HalvexUpdater";
#endif
    Installation inst;
    fs::copy_file(HALVEX_UPDATER_BIN, inst.root() / updater_name);
    write_file(inst.root() / "a.txt", "old a");
    write_zip(inst.new_version() / "pkg.zip",
              {{updater_name, "the new updater"}, {"a.txt", "new a"}, {"Halvex.d/x.txt", "new x"}});
    const auto result = test_support::run_program((fs::path(".") / updater_name).string(),
                                                  {"-update"}, inst.root(), "", inst.env());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(inst.root() / updater_name), "the new updater");
#ifndef _WIN32
    EXPECT_EQ(fs::status(inst.root() / updater_name).permissions(), static_cast<fs::perms>(0755));
#endif
    EXPECT_EQ(read_file(inst.root() / "a.txt"), "new a");
    EXPECT_EQ(read_file(inst.root() / "Halvex.d" / "x.txt"), "new x");
    EXPECT_TRUE(test_support::transaction_leftovers(inst.root()).empty());
    EXPECT_EQ(inst.starts(1).size(), 1u);
}

// The validated extraction's failure as a whole: message, countdown, package and metadata
// deleted, Halvex started, status 1, and the installation exactly as it was.
void expect_failed_as_a_whole(const Installation& inst, const test_support::ProgramResult& result,
                              const test_support::TreeDigest& before) {
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    EXPECT_NE(result.out.find("[解压] ✗ 严重错误: 解压过程出错: "), std::string::npos);
    EXPECT_EQ(tree_digest(inst.root()), before);
    EXPECT_TRUE(test_support::transaction_leftovers(inst.root()).empty());
    EXPECT_FALSE(fs::exists(inst.new_version() / "pkg.zip"));
    EXPECT_FALSE(fs::exists(inst.new_version() / "update_metadata.json"));
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

TEST(AllOrNothingSlow, AFailedMemberMeansNothingOfThePackageIsApplied) {
    Installation inst;
    write_old_installation(inst);
    const fs::path pkg = inst.new_version() / "pkg.zip";
    write_zip(pkg, {{"a.txt", "new a"},
                    {"crc.txt", std::string(1000, 'a'), ZIP_FL_ENC_UTF_8, false, true},
                    {"lib/sub/c.txt", "new c"},
                    {"long.txt", std::string(1000, 'b'), ZIP_FL_ENC_UTF_8, false, true},
                    {"added.txt", "new"},
                    // would take the place of the journal of the copy
                    {"update/halvex_update_journal.json", "{}"}});
    test_support::patch_member_field(pkg, "crc.txt", test_support::LOCAL_CRC,
                                     test_support::CENTRAL_CRC, 0x12345678);
    test_support::patch_member_field(pkg, "long.txt", test_support::LOCAL_SIZE,
                                     test_support::CENTRAL_SIZE, 10);
    write_file(inst.new_version() / "update_metadata.json", R"({"source": "other"})");
    const auto before = tree_digest(inst.root());
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(count_of(result.out, "[解压] ✗ 错误: 提取 "), 3u);
    EXPECT_NE(result.out.find("[解压] ✗ 错误: 提取 update/halvex_update_journal.json 失败: "
                              "文件名为更新程序自身保留，不能由更新包写入: "
                              "update/halvex_update_journal.json\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("[解压] 解压完成，共成功解压 3/6 个文件\n"), std::string::npos);
    EXPECT_NE(result.out.find("解压过程出错: 3 个文件解压失败，未复制任何文件\n"),
              std::string::npos);
    EXPECT_EQ(result.out.find("[解压] 开始复制文件到目标目录..."), std::string::npos);
    EXPECT_EQ(count_of(result.out, "[解压] 等待5秒后继续...\n"), 4u);  // three members, the whole
    expect_failed_as_a_whole(inst, result, before);
}

TEST(AllOrNothingSlow, ACopyThatFailsPartWayIsRolledBack) {
    Installation inst;
    write_old_installation(inst);
    write_file(inst.root() / "lib" / "blocked", "a file where the package has a folder");
    // Top-level files are copied before the level below, where the copy fails.
    write_zip(inst.new_version() / "pkg.zip", {{"a.txt", "new a"},
                                               {"new.txt", "new"},
                                               {"lib/big.bin", "small now"},
                                               {"lib/blocked/inner.txt", "x"}});
    const auto before = tree_digest(inst.root());
    const auto result = inst.run_updater({"-update"});
    EXPECT_NE(result.out.find("✓ 已复制: " + (inst.root() / "a.txt").string()), std::string::npos);
    expect_failed_as_a_whole(inst, result, before);
}

// The installation root is a small file system of its own, in a private mount namespace, with
// room for the old files but not for the package's large file as well. Each strategy checks the
// declared sizes against the free space before it writes or deletes anything: the installation
// stays as it was, and a full disk being a passing condition, the package and its metadata stay
// for the next start (the attempt counted as usual), and Halvex is started again.
TEST(AllOrNothingSlow, APackageBeyondTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
    if (!test_support::running_as_root() || std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and private mount namespaces (unshare -m) for a small tmpfs";
    }
    struct Case {
        std::string metadata;
        int attempts;  // after the run
    };
    const Case cases[] = {
        {R"({"source": "other", "attempts": 0})", 1},
        {R"({"source": "github", "mode": "full", "attempts": 0})", 2},  // a failure counts again
        {R"({"source": "mirror", "mode": "hotfix", "attempts": 0})", 1},
        {R"({"source": "github", "mode": "hotfix", "attempts": 0})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metadata);
        Installation inst;
        write_old_installation(inst);
        write_file(inst.root() / "interface.json", R"({"name": "Demo"})");
        write_file(inst.root() / "bundle" / "Demo" / "interface.jsonc", R"({"name": "Demo"})");
        write_zip(inst.new_version() / "pkg.zip",
                  {{"a.txt", "new a"},
                   {"change.json", R"({"deleted": ["a.txt"]})"},
                   {"lib/big.bin", random_bytes(6 << 20, 2), ZIP_FL_ENC_UTF_8, false, true},
                   {"lib/sub/c.txt", "new c"}});
        write_file(inst.new_version() / "update_metadata.json", c.metadata);
        // The repository hotfix makes its (empty) hotfix folder before it opens the package.
        const std::set<std::string> skip = {"update", "debug", "tmp", "starts.jsonl", "hotfix"};
        const auto before = tree_digest(inst.root(), skip);
        const test_support::TempDir outside;
        const fs::path staged = outside.path() / "staged";
        const fs::path after = outside.path() / "after";
        fs::copy(inst.root(), staged, fs::copy_options::recursive);
        fs::create_directories(after);
        std::uintmax_t used = 0;
        for (const auto& e : fs::recursive_directory_iterator(staged)) {
            used += e.is_regular_file() ? e.file_size() : 0;
        }
        // Room for the old files, the package and the log, not for the new large file as well.
        const std::uintmax_t size_kb = used / 1024 + 3 * 1024;
        fs::create_directories(outside.path() / "tmp");
        const std::string env = "TMPDIR='" + (outside.path() / "tmp").string() +
                                "' HALVEX_STANDIN_RECORD='" + inst.record_file().string() + "' ";
        const std::string script =
            "unshare -m sh -c \"mount -t tmpfs -o size=" + std::to_string(size_kb) + "k tmpfs '" +
            inst.root().string() + "' && cp -a '" + staged.string() + "/.' '" +
            inst.root().string() + "/' && cd '" + inst.root().string() + "' && " + env + "'" +
            HALVEX_UPDATER_BIN + "' -update > '" + outside.path().string() + "/out' 2> '" +
            outside.path().string() + "/err'; echo \\$? > '" + outside.path().string() +
            "/status'; sleep 1; cp -a '" + inst.root().string() + "/.' '" + after.string() + "/'\"";
        ASSERT_EQ(std::system(script.c_str()), 0) << script;
        const std::string out = read_file(outside.path() / "out");
        EXPECT_EQ(read_file(outside.path() / "status"), "1\n") << out;
        EXPECT_NE(out.find("磁盘空间不足: " + inst.root().string() + "/"), std::string::npos)
            << out;
        EXPECT_NE(out.find(" 所在的文件系统需要 "), std::string::npos) << out;
        EXPECT_EQ(out.find("正在解压"), std::string::npos) << out;  // no member was written
        EXPECT_EQ(tree_digest(after, skip), before);
        EXPECT_TRUE(test_support::transaction_leftovers(after).empty());
        EXPECT_TRUE(fs::exists(after / "update" / "new_version" / "pkg.zip"));
        const auto metadata = nlohmann::json::parse(
            read_file(after / "update" / "new_version" / "update_metadata.json"));
        EXPECT_EQ(metadata.value("attempts", -1), c.attempts);
        EXPECT_EQ(inst.starts(1, std::chrono::seconds(15)).size(), 1u);
        for (const auto& entry : fs::directory_iterator(outside.path() / "tmp")) {
            EXPECT_TRUE(entry.path().filename().string().starts_with("halvex_single_instance_"))
                << entry.path();
        }
    }
}

}  // namespace
