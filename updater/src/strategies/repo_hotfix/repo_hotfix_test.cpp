/*
 * Runs the steps of the repository hotfix one at a time on real folder trees in a temporary
 * installation root: choosing resource folders, reading and stamping the interface file, backing
 * up and restoring, and overlaying. The fixture makes that root the working directory, so relative
 * names such as a/res resolve there. Where a step must leave no trace, a snapshot of the tree
 * taken beforehand is compared with the tree afterwards, which covers whole folders rather than
 * chosen files. Many log records are compared as exact text, so rewording a message means changing
 * it here too. The last test stands apart and covers error_trace, which the rollback uses in its
 * error records.
 */
#include "strategies/repo_hotfix/repo_hotfix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "base/error_trace.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
namespace cj = commented_json;
using test_support::read_file;
using test_support::tree_snapshot;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An installation root as the working directory, with the log captured.
class RepoHotfixTest : public ::testing::Test {
  protected:
    RepoHotfixTest() : cwd_(root.path()) {}
    fs::path at(const std::string& relative) const { return root.path() / relative; }

    test_support::TempDir root;
    test_support::LogCapture log;

  private:
    // Must stay declared after root: members are built in declaration order and destroyed in
    // reverse, so the folder exists before its path is used here, and this member is gone before
    // the folder is.
    test_support::ScopedCurrentDir cwd_;
};

TEST_F(RepoHotfixTest, ResourceFoldersComeFromPathListsTakenOnceEach) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    // All of these exist, so an entry missing from the result was turned down by a rule and not
    // because its folder is absent; missing/dir alone is named without being created.
    for (const char* folder : {"resource/base", "a/res", "b/res", "backup/old", "linked_out"}) {
        fs::create_directories(at(folder));
    }
    test_support::TempDir outside;
    fs::create_directory_symlink(outside.path(), at("res_link"));
    const auto interface = cj::loads(R"({
        "resource": [
            {"path": ["{PROJECT_DIR}/resource/base", "./a//res/", 7, "missing/dir"]},
            "not an object",
            {"path": "not a list"},
            {"path": ["{PROJECT_DIR}/resource/base", "b/res", "resource/base"]},
            {"name": "no path"},
            {"path": ["{PROJECT_DIR}", "backup/old", "res_link", "resource/../.."]}
        ]
    })");
    // Repeats are recognised by their spelling, not by the folder they lead to. The second
    // {PROJECT_DIR}/resource/base is dropped because the first list already had that text, while
    // the plain resource/base after b/res is new text and gives the same folder a second time.
    EXPECT_THAT(_get_resource_dirs_from_interface(interface),
                ElementsAre(fs::path("resource/base"), fs::path("a/res"), fs::path("b/res"),
                            fs::path("resource/base")));
    // Only folders turned down for their location are warned about; the number 7, missing/dir and
    // the malformed entries are passed over without a warning. The paths appear normalised:
    // {PROJECT_DIR} becomes "." and resource/../.. becomes "..". res_link lies inside the root by
    // name, but is judged by where it leads.
    EXPECT_THAT(log.messages("WARNING"),
                ElementsAre("[步骤5] 资源目录为安装根目录本身，跳过: .",
                            "[步骤5] 资源目录位于 backup 目录内，跳过: backup/old",
                            "[步骤5] 资源目录不在安装目录内，跳过: res_link",
                            "[步骤5] 资源目录不在安装目录内，跳过: .."));

    // A missing "resource", or one that is not a list, means no folders; a top level that is not
    // an object is an error instead.
    EXPECT_THAT(_get_resource_dirs_from_interface(cj::json::object()), IsEmpty());
    EXPECT_THAT(_get_resource_dirs_from_interface(cj::loads(R"({"resource": {}})")), IsEmpty());
    EXPECT_THROW(_get_resource_dirs_from_interface(cj::loads("[1]")), std::runtime_error);
}

TEST_F(RepoHotfixTest, InterfaceDataPrefersANonEmptyJsonc) {
    const fs::path bundle = at("bundle/B");
    fs::create_directories(bundle);
    // In order: a jsonc that parses to an empty object gives way to the json file; a jsonc with
    // content wins, its trailing comma accepted; a json holding a list counts as no data; and no
    // file at all gives an empty object.
    const struct {
        const char* jsonc;  // nullptr: no file
        const char* json;
        std::string expected;
    } cases[] = {
        {"// only a comment\n{}", R"({"from": "json"})", R"({"from":"json"})"},
        {R"({"from": "jsonc",})", R"({"from": "json"})", R"({"from":"jsonc"})"},
        {nullptr, "[]", "{}"},
        {nullptr, nullptr, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        fs::remove(bundle / "interface.jsonc");
        fs::remove(bundle / "interface.json");
        if (c.jsonc)
            write_file(bundle / "interface.jsonc", c.jsonc);
        if (c.json)
            write_file(bundle / "interface.json", c.json);
        const InterfaceData data = _load_interface_data(bundle);
        // Both candidates are listed, jsonc first, even when neither file exists, so the version
        // stamp can go through the same paths later.
        EXPECT_THAT(data.interface_paths,
                    ElementsAre(bundle / "interface.jsonc", bundle / "interface.json"));
        EXPECT_EQ(data.data.dump(), c.expected);
    }
    // The log gathers records over the whole loop: one warning from each of the last two cases,
    // none from the two that found data.
    EXPECT_THAT(log.messages("WARNING"), ElementsAre("[步骤5] 未找到有效的 interface 配置文件",
                                                     "[步骤5] 未找到有效的 interface 配置文件"));
}

TEST_F(RepoHotfixTest, VersionStampRewritesTheFirstNonEmptyCandidateInPlainIndentedJson) {
    const fs::path jsonc = at("interface.jsonc"), json = at("interface.json");
    write_file(jsonc, R"(// 注释
{
    "name": "名字", /* block */
    "version": "1.0",
    "resource": [{"path": ["{PROJECT_DIR}/r"],}],
    "empty": {}, "list": [],
})");
    write_file(json, R"({"version": "untouched"})");
    // A hard link to the old file keeps the old text: the file is replaced, not rewritten.
    fs::create_hard_link(jsonc, at("old_link"));

    EXPECT_TRUE(_update_interface_version({jsonc, json}, Json("2.0-版")));
    // The stamped file is plain JSON: comments and trailing commas are gone, while the key order
    // and the unescaped non-ASCII text stay. Indentation is four spaces, empty containers stay on
    // one line, and no newline ends the file.
    EXPECT_EQ(read_file(jsonc),
              "{\n"
              "    \"name\": \"名字\",\n"
              "    \"version\": \"2.0-版\",\n"
              "    \"resource\": [\n"
              "        {\n"
              "            \"path\": [\n"
              "                \"{PROJECT_DIR}/r\"\n"
              "            ]\n"
              "        }\n"
              "    ],\n"
              "    \"empty\": {},\n"
              "    \"list\": []\n"
              "}");
    // The stamp stops at the first candidate that qualifies, so the second keeps its old version.
    EXPECT_EQ(read_file(json), R"({"version": "untouched"})");
    EXPECT_THAT(read_file(at("old_link")), HasSubstr("// 注释"));
    EXPECT_THAT(log.messages("INFO"),
                ElementsAre("[步骤5] 开始更新 interface 配置文件中的版本号为: 2.0-版",
                            "[步骤5] 版本号更新成功: interface.jsonc (1.0 -> 2.0-版)"));
}

TEST_F(RepoHotfixTest, VersionStampAppendsAMissingVersionAndReportsWhenNothingQualifies) {
    const fs::path jsonc = at("interface.jsonc"), json = at("interface.json");
    write_file(jsonc, "");  // reads as an empty object: passed over
    write_file(json, R"({"name": "n"})");
    EXPECT_TRUE(_update_interface_version({jsonc, json}, Json("")));
    EXPECT_EQ(read_file(json), "{\n    \"name\": \"n\",\n    \"version\": \"\"\n}");
    // With no earlier "version" key, the record gives the old version as "unknown", and the key is
    // added after the existing ones.
    EXPECT_THAT(log.messages("INFO"), ::testing::Contains("[步骤5] 版本号更新成功: interface.json "
                                                          "(unknown -> )"));

    // Only the empty jsonc is left now. Finding nothing to stamp is a false result with a warning,
    // not an exception, and the empty file is not filled in.
    fs::remove(json);
    EXPECT_FALSE(_update_interface_version({jsonc, json}, Json("3")));
    EXPECT_THAT(log.messages("WARNING"),
                ElementsAre("[步骤5] 未能更新 interface 配置文件中的版本号"));
    EXPECT_EQ(read_file(jsonc), "");

    // Valid JSON whose top level is not an object is treated more strictly than an empty file: it
    // throws, and the file keeps its text.
    write_file(json, "[1]");
    EXPECT_THROW(_update_interface_version({jsonc, json}, Json("3")), std::runtime_error);
    EXPECT_EQ(read_file(json), "[1]");
}

// Two resource folders with one last name, each with a pipeline folder, a mode and a link.
class ResourceBackupTest : public RepoHotfixTest {
  protected:
    // A skip here also keeps the test body from running, so the tests of this fixture need no link
    // check of their own.
    void SetUp() override {
        if (const auto why = test_support::symlinks_unavailable()) {
            GTEST_SKIP() << *why;
        }
        for (const char* r : {"a/res", "b/res"}) {
            write_file(at(r) / "pipeline" / "p.json", std::string("pipeline of ") + r);
            write_file(at(r) / "keep.txt", std::string("kept in ") + r);
            fs::create_symlink("keep.txt", at(r) / "link");
        }
        fs::permissions(at("a/res/keep.txt"), static_cast<fs::perms>(0640));
        // A fixed time, which a fresh copy would not have by chance, so the later check shows that
        // the backup carries the time over.
        fs::last_write_time(at("b/res/keep.txt"), fs::file_time_type{} + std::chrono::hours(1));
        // Taken last, once content, links, mode and time are all in place, because both tests
        // compare the restored folders with these.
        before_a = tree_snapshot(at("a/res"));
        before_b = tree_snapshot(at("b/res"));
    }
    // The base class is built before this initialiser runs, so at() can already use root.
    const fs::path backup_root = at("backup/resource");
    std::map<std::string, std::string> before_a, before_b;
};

TEST_F(ResourceBackupTest, EachFolderHasItsOwnBackupAndIsRestoredFromIt) {
    std::vector<ResourceBackup> backups;
    _backup_resources_and_cleanup_pipelines({"a/res", "b/res"}, backup_root, backups);
    ASSERT_EQ(backups.size(), 2u);
    // Both folders end in "res"; the position in the list, counted from 1, keeps their backups
    // apart.
    EXPECT_EQ(backups[0].backup_path, backup_root / "1_res");
    EXPECT_EQ(backups[1].backup_path, backup_root / "2_res");
    // The backups equal the folders as they were at first, pipeline included, so each copy was
    // made before the removal checked below.
    EXPECT_EQ(tree_snapshot(backups[0].backup_path), before_a);
    EXPECT_EQ(tree_snapshot(backups[1].backup_path), before_b);
    EXPECT_FALSE(fs::exists(at("a/res/pipeline")));
    EXPECT_FALSE(fs::exists(at("b/res/pipeline")));
    EXPECT_EQ(fs::status(backups[0].backup_path / "keep.txt").permissions(),
              static_cast<fs::perms>(0640));
    EXPECT_EQ(fs::last_write_time(backups[1].backup_path / "keep.txt"),
              fs::file_time_type{} + std::chrono::hours(1));

    // A file the folder did not have before: the snapshots match again only if restoring replaces
    // the folder instead of merging the backup into it.
    write_file(at("a/res/new.txt"), "overlaid");
    _rollback_resource_backups(backups);
    EXPECT_EQ(tree_snapshot(at("a/res")), before_a);
    EXPECT_EQ(tree_snapshot(at("b/res")), before_b);
    EXPECT_THAT(log.messages("WARNING"),
                ElementsAre("[步骤5] 更新失败，正在恢复 2 个资源备份目录..."));
    EXPECT_THAT(log.messages("INFO"),
                ::testing::IsSupersetOf(std::vector<std::string>{
                    "[步骤5] 恢复资源目录: " + (backup_root / "2_res").string() + " -> b/res",
                    "[步骤5] 资源备份恢复完成，成功恢复 2/2 个目录"}));
}

TEST_F(ResourceBackupTest, AFailureLaterInTheStageStillLeavesEveryBackupMadeInTheRecord) {
    // The second folder's pipeline becomes a plain file, which the cleanup refuses to remove. By
    // then a/res is copied, recorded and cleaned, and b/res is copied and recorded, so the throw
    // leaves two pairs in the vector.
    fs::remove_all(at("b/res/pipeline"));
    write_file(at("b/res/pipeline"), "a file, not a folder");
    before_b = tree_snapshot(at("b/res"));
    std::vector<ResourceBackup> backups;
    EXPECT_THROW(_backup_resources_and_cleanup_pipelines({"a/res", "b/res"}, backup_root, backups),
                 fs::filesystem_error);
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_FALSE(fs::exists(at("a/res/pipeline")));

    fs::remove_all(backups[1].backup_path);  // a backup that went missing is passed over
    _rollback_resource_backups(backups);
    EXPECT_EQ(tree_snapshot(at("a/res")), before_a);
    // b/res matches although its backup is gone, since the refused removal had changed nothing in
    // it.
    EXPECT_EQ(tree_snapshot(at("b/res")), before_b);
    EXPECT_THAT(
        log.messages("WARNING"),
        ElementsAre("[步骤5] 更新失败，正在恢复 2 个资源备份目录...",
                    "[步骤5] 备份路径不存在，跳过恢复: " + (backup_root / "2_res").string()));
    EXPECT_THAT(log.messages("INFO"),
                ::testing::Contains("[步骤5] 资源备份恢复完成，成功恢复 1/2 个目录"));

    _rollback_resource_backups({});
    // The log still holds the warnings of the earlier rollback, so only the newest one is looked
    // at.
    EXPECT_EQ(log.messages("WARNING").back(), "[步骤5] 没有需要恢复的资源备份");
}

TEST_F(RepoHotfixTest, OverlayMergesAndNeverWritesThroughLinks) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "it checks POSIX mode bits";
    }
    write_file(at("hotfix/sub/new.txt"), "new");
    write_file(at("hotfix/top.txt"), "top v2");
    // Mode and time are set to unusual values so that the checks below can tell a carried-over
    // attribute from that of a newly created file.
    fs::permissions(at("hotfix/top.txt"), static_cast<fs::perms>(0750));
    const auto stamp = fs::file_time_type{} + std::chrono::hours(5);
    fs::last_write_time(at("hotfix/top.txt"), stamp);
    write_file(at("bundle/B/top.txt"), "top v1");
    write_file(at("bundle/B/other.txt"), "stays");

    _overlay_hotfix_onto_bundle(at("hotfix"), at("bundle/B"));
    EXPECT_EQ(read_file(at("bundle/B/top.txt")), "top v2");
    EXPECT_EQ(read_file(at("bundle/B/sub/new.txt")), "new");
    EXPECT_EQ(read_file(at("bundle/B/other.txt")), "stays");
    EXPECT_EQ(fs::status(at("bundle/B/top.txt")).permissions(), static_cast<fs::perms>(0750));
    EXPECT_EQ(fs::last_write_time(at("bundle/B/top.txt")), stamp);

    // Stands for whatever lies outside the installation; the links arranged below lead here, and
    // nothing may be changed or added in it.
    test_support::TempDir outside;
    write_file(outside.path() / "victim", "original");
    const struct {
        std::string what;
        std::function<void()> arrange;
        std::string reason;
    } cases[] = {
        {"a link at a file of the bundle",
         [&] {
             fs::remove(at("bundle/B/top.txt"));
             fs::create_symlink(outside.path() / "victim", at("bundle/B/top.txt"));
         },
         "refusing to write through the symbolic link"},
        {"a link at a folder of the bundle",
         [&] {
             fs::remove_all(at("bundle/B/sub"));
             fs::create_directory_symlink(outside.path(), at("bundle/B/sub"));
         },
         "refusing to write through the symbolic link"},
        {"a link in hotfix/",
         [&] {
             fs::remove(at("hotfix/top.txt"));
             fs::create_symlink(outside.path() / "victim", at("hotfix/top.txt"));
         },
         "refusing to copy the symbolic link"},
        {"a file of the bundle where the hotfix has a folder",
         [&] { write_file(at("bundle/B/sub"), "file"); }, "cannot create folder"},
        {"a name that the update keeps for itself",
         [&] { write_file(at("hotfix/.halvex_new_x_1"), "a copy's own name"); }, "保留"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from freshly built trees, because the one before has put links or
        // misplaced files into them.
        fs::remove_all(at("hotfix"));
        fs::remove_all(at("bundle"));
        write_file(at("hotfix/sub/new.txt"), "new");
        write_file(at("hotfix/top.txt"), "top v2");
        write_file(at("bundle/B/top.txt"), "top v1");
        write_file(at("bundle/B/a/first.txt"), "v1");  // put before the failing entry
        write_file(at("hotfix/a/first.txt"), "v2");
        c.arrange();
        // Taken after arrange(), which may itself change the bundle; an earlier snapshot would
        // differ even if the overlay did nothing.
        const auto bundle_before = tree_snapshot(at("bundle"));
        try {
            _overlay_hotfix_onto_bundle(at("hotfix"), at("bundle/B"));
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
        // The refusal must also undo what was already laid down: a/first.txt has to read v1 again,
        // not v2.
        EXPECT_EQ(tree_snapshot(at("bundle")), bundle_before);
        // A write through the linked folder would show up here as an extra new.txt, a write
        // through a linked file as changed text in victim.
        EXPECT_THAT(test_support::tree_paths(outside.path()), ElementsAre("victim"));
        EXPECT_EQ(read_file(outside.path() / "victim"), "original");
    }
}

TEST(ErrorTrace, NamesTheTypeAndEveryNestedFailure) {
    try {
        try {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "inner");
        } catch (...) {
            // This throws a library type derived from both runtime_error and nested_exception; the
            // trace has to name it runtime_error and then follow the nested part.
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(
            error_trace(e),
            "runtime_error: outer\n  caused by system_error: inner: No such file or directory");
    }
    // An empty error code still yields a message. The wording after the type name comes from the
    // standard library's what(), so these texts hold for libstdc++ on Linux and would differ
    // elsewhere.
    EXPECT_EQ(error_trace(fs::filesystem_error("x", std::error_code())),
              "filesystem_error: filesystem error: x: Success");
}

}  // namespace
}  // namespace updater
