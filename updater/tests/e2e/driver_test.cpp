// End-to-end: the standard update and the recovery mode of the real HalvexUpdater, with the
// stand-in main application and real packages.
#include <gtest/gtest.h>

#include <regex>

#include "support/installation.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FixtureMember;
using test_support::Installation;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;
using Json = nlohmann::ordered_json;

// Overlapping matches count too, because the search resumes one character after the start of the
// last hit, not after its end: "aa" in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Takes raw text rather than a Json value, so a test can store a wrong shape such as [1] or null
// and later compare the file byte for byte.
void write_metadata(const Installation& inst, const std::string& json) {
    write_file(inst.new_version() / "update_metadata.json", json);
}

// Lists one level only, subfolders included. The iterator throws when the folder is missing, so a
// test that expects an empty list also proves that the folder itself survived.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; without the sort, comparisons with a fixed list
    // would depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StandardUpdate, PackageWithoutMetadataIsExtractedRetiredAndHalvexRestarted) {
    Installation inst;
    // Not a member of the package, so it must survive: the update lays files over the installation
    // and does not replace the folder as a whole.
    write_file(inst.root() / "keep.txt", "untouched");
    write_file(inst.root() / "data" / "a.txt", "old");
    // The folder entry "data/" counts as a member, which gives the 4 in the messages below and
    // makes data/b/c.txt number 3 of 4. The folder data/b has no entry of its own and has to be
    // created for its file.
    write_zip(inst.new_version() / "pkg.zip",
              {{"data/", ""}, {"data/a.txt", "new"}, {"data/b/c.txt", "added"}, {"Halvex2", "x"}});
    const auto result = inst.run_updater({"-update", "-d"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(inst.root() / "data" / "a.txt"), "new");
    EXPECT_EQ(read_file(inst.root() / "data" / "b" / "c.txt"), "added");
    EXPECT_EQ(read_file(inst.root() / "keep.txt"), "untouched");
    // The exact list also shows that no metadata file is made up for a package that came without
    // one.
    EXPECT_EQ(names_in(inst.update_back()), std::vector<std::string>{"pkg.zip"});
    EXPECT_TRUE(names_in(inst.new_version()).empty());
    // Each line is searched for on its own, so their order is not checked. The first one shows the
    // defaults without metadata: source unknown, mode full and an empty version.
    for (const std::string& line : std::vector<std::string>{
             "检测到更新包: pkg.zip 来源: unknown 模式: full 版本: \n",
             "[解压] 找到 4 个文件需要解压\n", "[解压] ✓ 已解压 (3/4): data/b/c.txt\n",
             "[解压] 解压完成，共成功解压 4/4 个文件\n", "[解压] 开始复制文件到目标目录...\n",
             "[解压] 文件复制完成\n", "更新文件处理完成\n",
             "更新包已移入备份目录: " + (inst.update_back() / "pkg.zip").string() + "\n",
             "重启Halvex程序...\n"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    }
    const auto starts = inst.starts(1);
    // An assertion that ends the test, since starts[0] below would be out of range if Halvex had
    // not been started.
    ASSERT_EQ(starts.size(), 1u);
    // The -d given to the updater is handed on to Halvex, while -update is not.
    EXPECT_EQ(starts[0]["argv"], Json::array({*updater::halvex_launch_program(), "-d"}));
    EXPECT_EQ(starts[0]["cwd"], inst.root().string());
    // Only the three standard descriptors are open in the started program: a lock or log file of
    // the updater must not be inherited by a process that outlives it.
    EXPECT_EQ(starts[0]["fds"], Json::parse("[0, 1, 2]"));
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

TEST(StandardUpdate, MetadataIsCountedAndRetiredBesideThePackage) {
    Installation inst;
    // The upper-case extension must still be recognised as a package, and the name keeps its case
    // in the messages and in the backup folder.
    write_zip(inst.new_version() / "Pkg.ZIP", {{"f.txt", "v2"}});
    write_metadata(inst, R"({"source": "Github", "version": "版本2", "extra": 1})");
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("检测到更新包: Pkg.ZIP 来源: Github 模式: full 版本: 版本2\n"),
              std::string::npos);
    EXPECT_EQ(read_file(inst.root() / "f.txt"), "v2");
    // The missing "attempts" counts as 0 and is appended as 1. The unknown key "extra" and the
    // order of the keys are kept, which is why the whole text can be compared.
    EXPECT_EQ(read_file(inst.update_back() / "Pkg.ZIP.metadata.json"),
              "{\n  \"source\": \"Github\",\n  \"version\": \"版本2\",\n  \"extra\": 1,\n"
              "  \"attempts\": 1\n}");
    EXPECT_EQ(inst.starts(1).size(), 1u);
}

TEST(StandardUpdate, HostileAndEncodedMemberNamesLandInsideTheInstallation) {
    Installation inst;
    // The escape ends at the dot because that is no hex digit; a name going on with a letter from
    // a to f would need the literal split there.
    const std::string cp437_name = "caf\x82.txt";  // "café" in code page 437
    write_zip(inst.new_version() / "pkg.zip", {{"../x1", "1"},
                                               {"/etc/x2", "2"},
                                               {"a/../../x3", "3"},
                                               {"C:/x4", "4"},
                                               {"dir\\x5", "5"},
                                               {"中文/名.txt", "6"},
                                               {cp437_name, "7", ZIP_FL_ENC_CP437}});
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(inst.root() / "x1"), "1");
    EXPECT_EQ(read_file(inst.root() / "etc" / "x2"), "2");
    // The ".." parts are dropped, not resolved: a/../../x3 becomes a/x3, where resolving step by
    // step would climb above the root.
    EXPECT_EQ(read_file(inst.root() / "a" / "x3"), "3");
    // The drive prefix is dropped like the leading slash of /etc/x2, leaving a path relative to
    // the root.
    EXPECT_EQ(read_file(inst.root() / "x4"), "4");
#ifdef _WIN32
    EXPECT_EQ(read_file(inst.root() / "dir" / "x5"), "5");  // a separator there
#else
    EXPECT_EQ(read_file(inst.root() / "dir\\x5"), "5");  // an ordinary character here
#endif
    EXPECT_EQ(read_file(inst.root() / u8"中文" / u8"名.txt"), "6");
    EXPECT_EQ(read_file(inst.root() / u8"café.txt"), "7");
    // This is where "../x1" would land if it were joined to the root as it stands.
    EXPECT_FALSE(fs::exists(inst.root().parent_path() / "x1"));
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

// A package with no members is a success, not an error: the run reports 0/0 and retires the
// archive like any other.
TEST(StandardUpdate, EmptyArchiveSucceeds) {
    Installation inst;
    write_zip(inst.new_version() / "empty.zip", {});
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[解压] 找到 0 个文件需要解压\n"), std::string::npos);
    EXPECT_NE(result.out.find("[解压] 解压完成，共成功解压 0/0 个文件\n"), std::string::npos);
    EXPECT_EQ(names_in(inst.update_back()), std::vector<std::string>{"empty.zip"});
}

TEST(StandardUpdate, NoPackageDeletesTheMetadataAndRestartsHalvex) {
    // A record, and values that count as no record (an empty text as much as null).
    for (const std::string metadata : {R"({"source": "mirror", "attempts": 0})", "\"\"", "null"}) {
        SCOPED_TRACE(metadata);
        Installation inst;
        write_metadata(inst, metadata);
        // Ends in .part, so it is no package; it must neither be applied nor be swept away with
        // the metadata.
        write_file(inst.new_version() / "notes.zip.part", "partial download");
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find("未找到更新文件，清理元数据并启动Halvex\n"), std::string::npos);
        EXPECT_EQ(names_in(inst.new_version()), std::vector<std::string>{"notes.zip.part"});
        EXPECT_NE(inst.log().find("INFO 已删除元数据文件: "), std::string::npos);
        EXPECT_EQ(inst.starts(1).size(), 1u);
    }
}

// The count is raised first and compared afterwards, so a stored 2 is the last value that still
// lets the package through.
TEST(StandardUpdate, AttemptsAreLimited) {
    {  // 2 becomes 3: the package is still applied
        Installation inst;
        write_zip(inst.new_version() / "pkg.zip", {{"f.txt", "new"}});
        write_metadata(inst, R"({"source": "other", "attempts": 2})");
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(read_file(inst.root() / "f.txt"), "new");
        EXPECT_NE(read_file(inst.update_back() / "pkg.zip.metadata.json").find("\"attempts\": 3"),
                  std::string::npos);
    }
    {  // 3 becomes 4: package and metadata are discarded, Halvex is not started
        Installation inst;
        write_zip(inst.new_version() / "pkg.zip", {{"f.txt", "new"}});
        write_metadata(inst, R"({"source": "other", "attempts": 3})");
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "更新尝试次数超过限制，已清理旧更新包\n");
        EXPECT_FALSE(fs::exists(inst.root() / "f.txt"));
        EXPECT_TRUE(names_in(inst.new_version()).empty());
        EXPECT_NE(inst.log().find("WARNING 更新尝试次数已大于3次，清理更新包与元数据"),
                  std::string::npos);
        EXPECT_FALSE(inst.halvex_start_logged());
    }
}

// Unlike the fatal path of NonZipFileTakesTheFatalPath, this failure deletes nothing, so the next
// start can try the same package again.
TEST(StandardUpdate, AFailedStrategyKeepsThePackageForTheNextStart) {
    Installation inst;
    write_zip(inst.new_version() / "pkg.zip", {{"f.txt", "new"}});
    write_metadata(inst, R"({"source": "mirror", "mode": "hotfix", "attempts": 0})");
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    // The failure is logged twice in one run, and the zero below shows that it is reported as an
    // ordinary result and does not reach the top-level exception handler.
    EXPECT_EQ(count_of(inst.log(), "ERROR 更新文件处理失败\n"), 2u);
    EXPECT_EQ(count_of(inst.log(), "更新程序发生未捕获的异常"), 0u);
    EXPECT_FALSE(fs::exists(inst.root() / "f.txt"));
    EXPECT_EQ(names_in(inst.new_version()),
              (std::vector<std::string>{"pkg.zip", "update_metadata.json"}));
    // The raised count is saved although the run failed; otherwise a package that keeps failing
    // would never reach the limit.
    EXPECT_NE(read_file(inst.new_version() / "update_metadata.json").find("\"attempts\": 1"),
              std::string::npos);
}

// With a package present, null is an error, while NoPackageDeletesTheMetadataAndRestartsHalvex
// accepts it and deletes the file. A number given as text, "2", is not converted either.
TEST(StandardUpdate, MetadataOfTheWrongTypeNeverLeadsToAPackageBeingApplied) {
    for (const std::string metadata : {"[1]", "null", R"({"attempts": "2"})"}) {
        SCOPED_TRACE(metadata);
        Installation inst;
        write_zip(inst.new_version() / "pkg.zip", {{"f.txt", "new"}});
        write_metadata(inst, metadata);
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find("更新程序发生未捕获的异常: MetadataTypeError: "),
                  std::string::npos)
            << result.out;
        EXPECT_FALSE(fs::exists(inst.root() / "f.txt"));
        EXPECT_TRUE(fs::exists(inst.new_version() / "pkg.zip"));
        // Byte for byte the same: the run stops before a new count is written.
        EXPECT_EQ(read_file(inst.new_version() / "update_metadata.json"), metadata);
    }
}

TEST(StandardUpdate, PackageNameMustBeAPlainFileInTheUpdateFolder) {
    Installation inst;
    write_zip(inst.root() / "outside.zip", {{"evil.txt", "x"}});
    write_zip(inst.new_version() / "real.zip", {{"good.txt", "ok"}});
    // The first name leads from update/new_version up to the root, where outside.zip does exist,
    // so an existence check alone would accept it. The second is a plain name with no file behind
    // it.
    for (const std::string name : {"../../outside.zip", "missing.zip"}) {
        SCOPED_TRACE(name);
        write_metadata(inst, R"({"source": "other", "package_name": ")" + name + R"("})");
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_NE(inst.log().find("WARNING 元数据中的 package_name 不是更新目录中的有效文件，"
                                  "改用最新的更新包: " +
                                  name),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(inst.root() / "evil.txt"));
        EXPECT_TRUE(fs::exists(inst.root() / "outside.zip"));
        // The run has just retired real.zip, so the next name needs a fresh one to fall back on.
        write_zip(inst.new_version() / "real.zip", {{"good.txt", "ok"}});
    }
    EXPECT_EQ(read_file(inst.root() / "good.txt"), "ok");
}

TEST(StandardUpdateSlow, NonZipFileTakesTheFatalPath) {
    Installation inst;
    write_file(inst.new_version() / "broken.zip", "this is not an archive");
    write_metadata(inst, R"({"source": "mirror-cdn"})");
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    EXPECT_NE(result.out.find("[解压] ✗ 严重错误: 解压过程出错: "), std::string::npos);
    EXPECT_NE(result.out.find("[解压] 等待5秒后继续...\n  5秒后继续...\n"), std::string::npos);
    // Package and metadata are both gone: an archive that cannot be opened is not kept for another
    // attempt, yet Halvex is still started.
    EXPECT_TRUE(names_in(inst.new_version()).empty());
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

TEST(RecoveryMode, ReappliesTheNewestRetiredPackageByModificationTime) {
    Installation inst;
    write_zip(inst.update_back() / "a_newer.zip", {{"f.txt", "newest"}});
    write_zip(inst.update_back() / "z_older.zip", {{"f.txt", "older"}});
    // The names sort against the times, so choosing by name would pick the wrong package. Setting
    // the time back an hour avoids a tie between two files written in quick succession.
    fs::last_write_time(inst.update_back() / "z_older.zip",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    // With no arguments the menu appears: "2" chooses recovery, and the empty line answers the
    // Enter prompt before it starts.
    const auto result = inst.run_updater({}, "2\n\n");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(inst.root() / "f.txt"), "newest");
    EXPECT_NE(result.out.find("按回车键开始恢复更新..."), std::string::npos);
    EXPECT_TRUE(result.out.ends_with("恢复更新成功\n程序已重启\n")) << result.out;
    // Recovery leaves the package in the backup folder, so it can be applied again.
    EXPECT_EQ(names_in(inst.update_back()),
              (std::vector<std::string>{"a_newer.zip", "z_older.zip"}));
    EXPECT_EQ(inst.starts(1).size(), 1u);
}

TEST(RecoveryMode, NothingRetiredStillRestartsHalvex) {
    Installation inst;
    const auto result = inst.run_updater({}, "2\n\n");
    // Finding nothing to restore is no failure for the exit status; only the console text and the
    // warning in the log tell of it.
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.ends_with("未找到恢复更新文件\n程序已重启\n")) << result.out;
    EXPECT_NE(inst.log().find("WARNING 恢复更新失败：没有可用的备份压缩包"), std::string::npos);
    EXPECT_EQ(inst.starts(1).size(), 1u);
}

}  // namespace
