// End-to-end: the repository hotfix (metadata source "github", mode not "full") applied by the
// real HalvexUpdater to a sample installation with a bundle, resource folders and real packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/installation.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FixtureMember;
using test_support::Installation;
using test_support::read_file;
using test_support::tree_paths;
using test_support::tree_snapshot;
using test_support::write_file;
using test_support::write_zip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Tree = std::map<std::string, std::string>;

// The text is deliberately JSONC: comments and trailing commas must be accepted when it is read
// and are gone once the file is stamped. In reading order the paths are base, a/res, base again,
// nopipe, b/res and missing, which leaves four distinct existing folders. "resource/nopipe" has no
// {PROJECT_DIR} prefix and still resolves against the installation root.
const std::string BUNDLE_INTERFACE = R"(// the bundle's interface
{
    "name": "Demo",
    "version": "1.0.0", // replaced by the hotfix
    "resource": [
        {"name": "base", "path": ["{PROJECT_DIR}/resource/base", "{PROJECT_DIR}/a/res"]},
        {"name": "extra", "path": ["{PROJECT_DIR}/resource/base", "resource/nopipe",
                                   "{PROJECT_DIR}/b/res", "{PROJECT_DIR}/missing"]},
    ],
    "说明": "中文",
}
)";

// Four of the five members lie under pkg/, two of them folder entries. The console therefore
// counts to 4 as the total while announcing just two files. other.txt sits beside the interface
// folder and must not reach hotfix/ or the bundle.
const std::vector<FixtureMember> EXAMPLE_PACKAGE{{"pkg/", ""},
                                                 {"pkg/interface.json", R"({"name": "Demo"})"},
                                                 {"pkg/resource/", ""},
                                                 {"pkg/resource/a.json", R"({"a": 1})"},
                                                 {"other.txt", "not part of the bundle"}};

// package_name must match the file that package() returns, and the version must differ from the
// bundle's 1.0.0, or the stamp would not show in the comparison.
const std::string METADATA =
    R"({"source": "github", "mode": "hotfix", "version": "1.1.0", "package_name": "pkg.zip"})";

// These are the distinct folders that BUNDLE_INTERFACE names and the constructor creates. A folder
// added there must be added here too, otherwise resource_trees() leaves it out and no test notices
// a change in it.
const std::vector<std::string> RESOURCE_FOLDERS{"resource/base", "resource/nopipe", "a/res",
                                                "b/res"};

// The search resumes one character after each hit, so overlapping hits count as well: "aa" occurs
// twice in "aaa". The messages counted in these tests cannot overlap themselves, so each printed
// line counts once.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A tree without its pipeline folders.
Tree without_pipelines(Tree tree) {
    // Keys are paths relative to the folder that was snapshotted. Comparing the whole name, or the
    // name with its slash, drops "pipeline" and "pipeline/p.json" but keeps a sibling such as
    // "pipeline2" and a deeper "x/pipeline". The tree is taken by value, so the caller's snapshot
    // stays complete for further comparisons.
    std::erase_if(tree, [](const auto& entry) {
        return entry.first == "pipeline" || entry.first.starts_with("pipeline/");
    });
    return tree;
}

// An installation whose interface.json names the bundle "Demo" in bundle/Demo, whose interface
// file names four resource folders (two of them with the last name "res") besides a repeated
// and a missing one, and a hotfix package with its metadata in update/new_version.
class RepoHotfixE2E : public ::testing::Test {
  protected:
    RepoHotfixE2E() {
        // This name is what leads the updater to bundle/Demo. BundleLookup removes the file to
        // show that the hotfix is skipped without it.
        write_file(at("interface.json"), R"({"name": "Demo", "version": "1.0.0"})");
        write_file(bundle() / "interface.jsonc", BUNDLE_INTERFACE);
        write_file(bundle() / "keep.txt", "bundle file the hotfix does not touch");
        // The hotfix brings its own resource/ folder, so this file shows that folders are merged
        // rather than replaced.
        write_file(bundle() / "resource" / "old.json", "old");
        write_file(at("resource/base/pipeline/old_task.json"), "{\"task\": 1}");
        write_file(at("resource/base/image.bin"), std::string(100000, '\x7f'));
        write_file(at("resource/nopipe/file.txt"), "no pipeline here");
        // Both folders end in "res" but hold different text, so a backup that mixed them up or a
        // restore into the wrong one would change a snapshot.
        for (const char* r : {"a/res", "b/res"}) {
            write_file(at(r) / "pipeline" / "p.json", std::string("pipeline of ") + r);
            write_file(at(r) / "data.txt", std::string("data of ") + r);
        }
        write_zip(package(), EXAMPLE_PACKAGE);
        write_file(inst.new_version() / "update_metadata.json", METADATA);
    }

    fs::path at(const std::string& relative) const {
        return (inst.root() / relative).make_preferred();
    }
    fs::path bundle() const { return at("bundle/Demo"); }
    fs::path package() const { return inst.new_version() / "pkg.zip"; }
    std::map<std::string, Tree> resource_trees() const {
        std::map<std::string, Tree> trees;
        for (const auto& r : RESOURCE_FOLDERS) {
            trees[r] = tree_snapshot(at(r));
        }
        return trees;
    }

    // GoogleTest builds a new fixture for each test, so tests do not share an installation. The
    // cases looped over inside one test do share it, and have to undo or allow for what earlier
    // cases left.
    Installation inst;
};

// Snapshots taken before the run are the base of the expected state: each expected change is
// applied to them and the result is compared as a whole, so an unexpected extra, lost or altered
// file fails the test as well.
TEST_F(RepoHotfixE2E, ExamplePackageIsLaidOverTheBundleStampedAndCleanedUp) {
    const Tree bundle_before = tree_snapshot(bundle());
    const auto resources_before = resource_trees();
    // A hard link to the interface file keeps the old text: the stamp replaces the file whole.
    fs::create_hard_link(bundle() / "interface.jsonc", at("old_interface"));

    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(at("old_interface")), BUNDLE_INTERFACE);

    // Extraction: only the interface folder pkg/, announced as 1/4 and 2/4, no progress line.
    EXPECT_THAT(result.out,
                HasSubstr("检测到更新包: pkg.zip 来源: github 模式: hotfix 版本: 1.1.0\n"));
    EXPECT_THAT(result.out, HasSubstr("[解压] 开始解压文件...\n"
                                      "[解压] [1/4] 正在解压: pkg/interface.json\n"
                                      "[解压] [2/4] 正在解压: pkg/resource/a.json\n"
                                      "[解压] 文件解压完成，共解压 2 个文件\n"));
    // The closing line says "共解压", which does not contain this text, so the check can be made
    // against the whole output.
    EXPECT_THAT(result.out, Not(HasSubstr("已解压")));
    EXPECT_EQ(count_of(result.out, "[步骤1] 检查Halvex进程状态"), 2u);  // driver and strategy
    // hotfix/ is still filled after a successful run, and the leading pkg/ has been stripped from
    // the names.
    EXPECT_THAT(tree_paths(at("hotfix")),
                ElementsAre("interface.json", "resource", "resource/a.json"));
    EXPECT_FALSE(fs::exists(at("other.txt")));
    EXPECT_FALSE(fs::exists(bundle() / "other.txt"));

    // The bundle: the hotfix's files added or replaced, the rest kept, interface.jsonc stamped.
    const std::string stamped =
        "{\n"
        "    \"name\": \"Demo\",\n"
        "    \"version\": \"1.1.0\",\n"
        "    \"resource\": [\n"
        "        {\n"
        "            \"name\": \"base\",\n"
        "            \"path\": [\n"
        "                \"{PROJECT_DIR}/resource/base\",\n"
        "                \"{PROJECT_DIR}/a/res\"\n"
        "            ]\n"
        "        },\n"
        "        {\n"
        "            \"name\": \"extra\",\n"
        "            \"path\": [\n"
        "                \"{PROJECT_DIR}/resource/base\",\n"
        "                \"resource/nopipe\",\n"
        "                \"{PROJECT_DIR}/b/res\",\n"
        "                \"{PROJECT_DIR}/missing\"\n"
        "            ]\n"
        "        }\n"
        "    ],\n"
        "    \"说明\": \"中文\"\n"
        "}";
    // The comparison is byte for byte: keys keep their order, the indent is four spaces, non-ASCII
    // text is written unescaped and there is no final newline.
    EXPECT_EQ(read_file(bundle() / "interface.jsonc"), stamped);
    // keep.txt and resource/old.json come over from the earlier snapshot, which is how their
    // survival is checked. The resource folder needs no new entry because the bundle already had
    // one. interface.json is added beside interface.jsonc, and it is the latter that gets the
    // stamp.
    Tree bundle_expected = bundle_before;
    bundle_expected["interface.jsonc"] = "file " + updater::sha256_hex(stamped);
    bundle_expected["interface.json"] = "file " + updater::sha256_hex(R"({"name": "Demo"})");
    bundle_expected["resource/a.json"] = "file " + updater::sha256_hex(R"({"a": 1})");
    EXPECT_EQ(tree_snapshot(bundle()), bundle_expected);

    // Resource folders: pipeline folders gone, everything else byte for byte as before.
    for (const auto& [folder, before] : resources_before) {
        // resource/nopipe has no pipeline folder, so for it the filter changes nothing and the
        // folder must be entirely untouched.
        EXPECT_EQ(tree_snapshot(at(folder)), without_pipelines(before)) << folder;
    }
    EXPECT_FALSE(fs::exists(at("resource/base/pipeline")));
    const std::string log = inst.log();
    EXPECT_EQ(count_of(log, "INFO [步骤5] 备份资源目录: "), 4u);  // the repeated path once
    // A backup's name is a running number and the folder's last name. The number keeps a/res and
    // b/res apart as 2_res and 4_res. The repeated base uses up no number, since nopipe, which
    // follows it in the interface, is 3.
    for (const char* backup : {"1_base", "2_res", "3_nopipe", "4_res"}) {
        EXPECT_THAT(log, HasSubstr((at("backup/resource") / backup).string())) << backup;
    }
    EXPECT_THAT(log, HasSubstr("INFO [步骤5] 获取到 4 个资源目录\n"));
    EXPECT_THAT(log, HasSubstr("INFO [步骤5] 版本号更新成功: interface.jsonc (1.0.0 -> 1.1.0)\n"));

    // Clean-up: package and metadata deleted by the strategy, so the driver's retirement fails.
    EXPECT_TRUE(fs::is_empty(inst.new_version()));
    EXPECT_TRUE(fs::is_empty(inst.update_back()));
    // The backup area is removed after success, but its parent folder stays.
    EXPECT_FALSE(fs::exists(at("backup/resource")));
    EXPECT_TRUE(fs::is_directory(at("backup")));
    EXPECT_TRUE(fs::is_directory(at("hotfix")));
    const auto done = log.find("INFO [GitHub热更新] 热更新流程全部完成!");
    ASSERT_NE(done, std::string::npos);
    // Searching from the position of the completion message proves the order: the error comes
    // after the hotfix has finished. It does not alter the outcome, as the exit status checked
    // above is 0 and Halvex is started.
    EXPECT_NE(log.find("ERROR 移动更新包到备份目录失败: ", done), std::string::npos);
    EXPECT_THAT(log, HasSubstr("INFO [步骤6] 已清理更新文件: " + package().string() + "\n"));
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

TEST_F(RepoHotfixE2E, AFailureInTheGuardedStepsRestoresEveryResourceFolder) {
    test_support::TempDir outside;
    const struct {
        std::string what;
        std::function<void()> arrange;
        std::string reason;
        std::string trace;
        std::string restored;  // resource folders backed up before the failure
        std::function<void()> clean_up;
        bool plants_a_link = false;
    } cases[] = {
        {"a bundle file where the hotfix has a folder",
         [&] {
             fs::remove_all(bundle() / "resource");
             write_file(bundle() / "resource", "a file");
         },
         "cannot create folder", "filesystem_error: ", "4/4",
         [&] { fs::remove(bundle() / "resource"); }},
        {"a link in the bundle to a folder outside the installation",
         [&] {
             fs::remove_all(bundle() / "resource");
             fs::create_directory_symlink(outside.path(), bundle() / "resource");
         },
         "refusing to write through the symbolic link", "system_error: ", "4/4",
         [&] { fs::remove(bundle() / "resource"); }, true},
#ifndef _WIN32  // Windows has no named pipes in the file system
        // A pipe is never opened (its backup would wait for a writer for ever): the backup of
        // the last resource folder fails at once.
        {"a pipe in a resource folder",
         [&] { ASSERT_EQ(::mkfifo(at("b/res/pipe").c_str(), 0600), 0); },
         "cannot copy a special file", "filesystem_error: ", "3/3",
         [&] { fs::remove(at("b/res/pipe")); }},
#endif
    };
    const auto no_links = test_support::symlinks_unavailable();
    for (const auto& c : cases) {
        if (c.plants_a_link && no_links) {
            continue;
        }
        SCOPED_TRACE(c.what);
        c.arrange();
        const auto resources_before = resource_trees();
        const auto bundle_before = tree_snapshot(bundle());
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(result.err, "更新文件处理失败\n");
        for (const auto& [folder, before] : resources_before) {
            EXPECT_EQ(tree_snapshot(at(folder)), before) << folder;
        }
        EXPECT_EQ(tree_snapshot(bundle()), bundle_before);  // the overlay is rolled back too
        EXPECT_TRUE(fs::is_empty(outside.path()));
        EXPECT_THAT(tree_paths(inst.new_version()), ElementsAre("pkg.zip", "update_metadata.json"));
        EXPECT_FALSE(fs::exists(at("backup/resource")));
        const std::string log = inst.log();
        EXPECT_THAT(log, HasSubstr("ERROR [步骤5] 热更新过程中出现错误: "));
        EXPECT_THAT(log, HasSubstr(c.reason));
        EXPECT_THAT(
            log, HasSubstr("INFO [步骤5] 资源备份恢复完成，成功恢复 " + c.restored + " 个目录\n"));
        EXPECT_THAT(log, HasSubstr("ERROR [GitHub热更新] 热更新失败，详细信息:\n" + c.trace));
        EXPECT_FALSE(inst.halvex_start_logged());
        fs::remove(inst.root() / "debug" / "updater.log");
        c.clean_up();
    }
    if (no_links) {
        GTEST_SKIP() << "the other rows ran; the link row not made here: " << *no_links;
    }
}

// The folder that holds the interface file decides which members are extracted and which prefix is
// stripped. Without such a file all acceptable members are taken as they are, with a warning, and
// the run still succeeds.
TEST_F(RepoHotfixE2E, PackageLayoutsDecideWhatReachesHotfix) {
    const struct {
        std::string what;
        std::vector<FixtureMember> members;
        std::vector<std::string> hotfix;
        std::string console;  // a part of the console output
        std::string log;      // a part of the log
    } cases[] = {
        {"an interface file at the archive's root",
         {{"interface.json", "{}"}, {"x/", ""}, {"x/y.txt", "y"}},
         {"interface.json", "x", "x/y.txt"},
         "[解压] [2/3] 正在解压: x/y.txt\n",
         "INFO [步骤3] 找到 interface 文件: interface.json，所在目录: \n"},
        {"no interface file",
         {{"a.txt", "a"}, {"d/b.txt", "b"}},
         {"a.txt", "d", "d/b.txt"},
         "[解压] [2/2] 正在解压: d/b.txt\n",
         "WARNING [步骤3] 未在更新包中找到 interface.json/interface.jsonc 文件，将解压所有文件\n"},
        {"names written with backslashes",
         {{"pkg\\interface.json", "{}"}, {"pkg\\sub\\c.txt", "c"}},
         {"interface.json", "sub", "sub/c.txt"},
         "[解压] [2/2] 正在解压: pkg\\sub\\c.txt\n",
         "所在目录: pkg\n"},
        {"names that climb out or are absolute",
         {{"../evil.txt", "x"}, {"/abs.txt", "x"}, {"a/../../evil2.txt", "x"}, {"ok.txt", "ok"}},
         {"ok.txt"},
         "[解压] [1/4] 正在解压: ok.txt\n[解压] 文件解压完成，共解压 1 个文件\n",
         "INFO [步骤3] 文件解压完成，共解压 1 个文件\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // hotfix/ outlives a successful run, so the previous case's files would otherwise appear
        // in the exact listing below.
        fs::remove_all(at("hotfix"));
        // Each successful run deletes the package and its metadata, so both are written anew for
        // every case.
        write_zip(package(), c.members);
        write_file(inst.new_version() / "update_metadata.json", METADATA);
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(tree_paths(at("hotfix")), c.hotfix);
        EXPECT_THAT(result.out, HasSubstr(c.console));
        EXPECT_THAT(inst.log(), HasSubstr(c.log));
        // Seen from hotfix/, "../evil.txt" and "a/../../evil2.txt" lead to the root; seen from the
        // root, "../evil.txt" leads to its parent. These places and the root's abs.txt must all
        // stay empty.
        EXPECT_FALSE(fs::exists(inst.root().parent_path() / "evil.txt"));
        EXPECT_FALSE(fs::exists(at("evil.txt")));
        EXPECT_FALSE(fs::exists(at("evil2.txt")));
        EXPECT_FALSE(fs::exists(at("abs.txt")));
        for (const auto& file : c.hotfix) {
            // The bundle gathers the files of all cases so far, so the listed entries are compared
            // one by one and not the whole trees. An entry missing from the bundle reads as an
            // empty string and fails, since hotfix/ is known to have it.
            EXPECT_EQ(tree_snapshot(bundle())[file], tree_snapshot(at("hotfix"))[file]) << file;
        }
        fs::remove(inst.root() / "debug" / "updater.log");
    }
}

TEST_F(RepoHotfixE2E, BundleLookup) {
    {  // bundle/<name> is chosen before <name>
        // With this folder both candidates exist, so the lookup has to choose. The one not chosen
        // must stay exactly as it was.
        write_file(at("Demo/keep.txt"), "the other candidate");
        const Tree other_before = tree_snapshot(at("Demo"));
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(fs::exists(bundle() / "resource" / "a.json"));
        EXPECT_EQ(tree_snapshot(at("Demo")), other_before);
        EXPECT_THAT(inst.log(),
                    HasSubstr("INFO [步骤4] Bundle 路径获取成功: " + bundle().string() + "\n"));
    }
    // Taken after the successful run, so the skipped runs below are measured against the bundle
    // with the hotfix already applied.
    const Tree bundle_before = tree_snapshot(bundle());
    const struct {
        std::string what;
        std::function<void()> arrange;
        std::vector<std::string> warnings;
    } cases[] = {
        {"a root interface.jsonc with comments is not strict JSON",
         [&] {
             fs::remove(at("interface.json"));
             write_file(at("interface.jsonc"), "// comment\n{\"name\": \"Demo\"}");
         },
         {"WARNING [步骤4] 读取 interface 文件失败: " + at("interface.jsonc").string() + " -> "}},
        {"no interface file at the root",
         [&] { fs::remove(at("interface.jsonc")); },
         {"WARNING [步骤4] 未找到有效的 interface 配置文件或 bundle 路径\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(inst.root() / "debug" / "updater.log");
        c.arrange();
        // The successful run above used up the package. The two skipped runs leave theirs in
        // place, so rewriting it in the second round changes nothing.
        write_zip(package(), EXAMPLE_PACKAGE);
        write_file(inst.new_version() / "update_metadata.json", METADATA);
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(result.err, "更新文件处理失败\n");
        const std::string log = inst.log();
        for (const auto& w : c.warnings) {
            EXPECT_THAT(log, HasSubstr(w));
        }
        EXPECT_THAT(log, HasSubstr("WARNING [步骤4] Bundle 配置不存在，跳过热更新\n"));
        EXPECT_EQ(tree_snapshot(bundle()), bundle_before);
        EXPECT_THAT(tree_paths(inst.new_version()), ElementsAre("pkg.zip", "update_metadata.json"));
        EXPECT_FALSE(fs::exists(at("backup/resource")));
    }
    // Three runs have taken place, and the two that skipped the hotfix must not have added a
    // start.
    EXPECT_EQ(inst.starts(1, std::chrono::seconds(15)).size(), 1u);  // the first run only
}

TEST_F(RepoHotfixE2E, StampAppendsAMissingVersionAndOddResourcePathsArePassedOver) {
    // No "version" in the interface nor in the metadata; resource paths naming the root itself
    // and a folder inside backup/, whose pipeline folders must survive.
    write_file(bundle() / "interface.jsonc", R"({"name": "Demo", "resource": [
        {"path": ["{PROJECT_DIR}", "{PROJECT_DIR}/backup/keep", "a/res", "b/res", "C:a/res"]}]})");
    write_file(at("pipeline/root_task.json"), "root");
    write_file(at("backup/keep/pipeline/kept.json"), "kept");
    write_file(inst.new_version() / "update_metadata.json",
               R"({"source": "github", "mode": "patch"})");
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(
        read_file(bundle() / "interface.jsonc"),
        "{\n    \"name\": \"Demo\",\n    \"resource\": [\n        {\n            \"path\": "
        "[\n                \"{PROJECT_DIR}\",\n                \"{PROJECT_DIR}/backup/keep\",\n"
        "                \"a/res\",\n                \"b/res\",\n                \"C:a/res\"\n"
        "            ]\n        }\n"
        "    ],\n    \"version\": \"\"\n}");
    const std::string log = inst.log();
    EXPECT_THAT(log, HasSubstr("INFO [步骤2] 元数据验证通过 - 版本: , 包名: unknown\n"));
    EXPECT_THAT(log, HasSubstr("INFO [步骤5] 版本号更新成功: interface.jsonc (unknown -> )\n"));
    EXPECT_THAT(log, HasSubstr("WARNING [步骤5] 资源目录为安装根目录本身，跳过: .\n"));
    EXPECT_THAT(log, HasSubstr("WARNING [步骤5] 资源目录位于 backup 目录内，跳过: " +
                               fs::path("backup/keep").make_preferred().string() + "\n"));
    EXPECT_THAT(log, HasSubstr("INFO [步骤5] 获取到 2 个资源目录\n"));
    EXPECT_EQ(read_file(at("pipeline/root_task.json")), "root");
    EXPECT_EQ(read_file(at("backup/keep/pipeline/kept.json")), "kept");
    EXPECT_FALSE(fs::exists(at("a/res/pipeline")));
    EXPECT_FALSE(fs::exists(at("backup/resource")));
}

// An array is valid JSON, so reading the file succeeds and the type is what stops the run. This
// ends as an uncaught exception reported on standard output, before any resource folder or the
// bundle has been changed.
TEST_F(RepoHotfixE2E, AnInterfaceValueThatIsNotAnObjectEndsTheRunWithoutABackupArea) {
    write_file(bundle() / "interface.jsonc", R"(["not", "an", "object"])");
    const Tree bundle_before = tree_snapshot(bundle());
    const auto resources_before = resource_trees();
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, HasSubstr("更新程序发生未捕获的异常: InterfaceTypeError: "));
    EXPECT_FALSE(fs::exists(at("backup/resource")));
    EXPECT_EQ(tree_snapshot(bundle()), bundle_before);
    EXPECT_EQ(resource_trees(), resources_before);
    EXPECT_THAT(tree_paths(inst.new_version()), ElementsAre("pkg.zip", "update_metadata.json"));
    EXPECT_FALSE(inst.halvex_start_logged());
}

TEST_F(RepoHotfixE2E, HotfixAndBackupFoldersThatLeadOutsideEndTheRun) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    for (const std::string folder : {"hotfix", "backup"}) {
        SCOPED_TRACE(folder);
        test_support::TempDir outside;
        fs::create_directory_symlink(outside.path(), at(folder));
        const Tree bundle_before = tree_snapshot(bundle());
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.out, HasSubstr("更新程序发生未捕获的异常: filesystem_error: "
                                          "filesystem error: the folder leads outside the "
                                          "installation"));
        EXPECT_TRUE(fs::is_empty(outside.path()));
        EXPECT_EQ(tree_snapshot(bundle()), bundle_before);
        EXPECT_THAT(tree_paths(inst.new_version()), ElementsAre("pkg.zip", "update_metadata.json"));
        fs::remove(at(folder));
    }
    EXPECT_FALSE(inst.halvex_start_logged());
}

// Runs that wait through the real five-second countdown.
class RepoHotfixE2ESlow : public RepoHotfixE2E {};

TEST_F(RepoHotfixE2ESlow, ANameThatIsNotUtf8FailsTheWholeArchive) {
    const Tree bundle_before = tree_snapshot(bundle());
    const auto resources_before = resource_trees();
    // The byte 0x82 cannot stand alone in UTF-8, and the flag stores the name as CP437. The member
    // lies outside pkg/ and would not be extracted anyway, yet its name alone fails the archive
    // before the first file is announced.
    write_zip(package(), {{"pkg/interface.json", "{}"}, {"caf\x82.txt", "x", ZIP_FL_ENC_CP437}});
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    EXPECT_THAT(result.out, HasSubstr("[解压] ✗ 严重错误: 解压文件失败 " + package().string() +
                                      " -> " + at("hotfix").string() + ": "));
    EXPECT_THAT(result.out, HasSubstr("[解压] 等待5秒后继续...\n  5秒后继续...\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("正在解压")));
    // The folder has been created by then, but nothing was extracted into it.
    EXPECT_TRUE(fs::is_empty(at("hotfix")));
    const std::string log = inst.log();
    // The leading line break requires the exception's name to begin a line of the log.
    EXPECT_THAT(log, HasSubstr("\nZipError: "));
    EXPECT_THAT(log, HasSubstr("ERROR [步骤3] 解压更新包失败\n"));
    EXPECT_EQ(tree_snapshot(bundle()), bundle_before);
    EXPECT_EQ(resource_trees(), resources_before);
    EXPECT_THAT(tree_paths(inst.new_version()), ElementsAre("pkg.zip", "update_metadata.json"));
    EXPECT_FALSE(inst.halvex_start_logged());
}

TEST_F(RepoHotfixE2ESlow, FailedMembersLeaveNothingBehindAndLinksAreNotWrittenThrough) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    test_support::TempDir outside;
    write_file(outside.path() / "victim", "original");
    fs::create_directories(at("hotfix/resource"));
    fs::create_symlink(outside.path() / "victim", at("hotfix/resource/linked.json"));
    write_zip(package(), {{"pkg/interface.json", R"({"name": "Demo"})"},
                          {"pkg/resource/damaged.json", std::string(300000, 'd')},
                          {"pkg/resource/linked.json", "through the link"},
                          {"pkg/resource/a.json", "fine"}});
    test_support::patch_member_field(package(), "pkg/resource/damaged.json",
                                     test_support::LOCAL_CRC, test_support::CENTRAL_CRC,
                                     0xDEADBEEF);
    const auto resources_before = resource_trees();
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(count_of(result.out, "[解压] 等待5秒后继续...\n"), 2u);
    EXPECT_THAT(result.out, HasSubstr("[解压] ✗ 错误: 解压文件 pkg/resource/damaged.json 失败: "
                                      "CRC error\n"));
    EXPECT_THAT(result.out, HasSubstr("[解压] ✗ 错误: 解压文件 pkg/resource/linked.json 失败: "
                                      "refusing to write through the symbolic link"));
    EXPECT_THAT(result.out, HasSubstr("[解压] 文件解压完成，共解压 2 个文件\n"
                                      "[解压] ✗ 错误: 2 个文件解压失败，热更新包未应用\n"));
    // The package is not applied: what it wrote into hotfix/ is gone again, the bundle and the
    // resource folders are untouched.
    EXPECT_THAT(tree_paths(at("hotfix")), ElementsAre("resource", "resource/linked.json"));
    EXPECT_EQ(read_file(outside.path() / "victim"), "original");
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(inst.log(), HasSubstr("ERROR [步骤3] 解压更新包失败\n"));
    EXPECT_FALSE(fs::exists(bundle() / "resource" / "damaged.json"));
    EXPECT_EQ(resource_trees(), resources_before);
    EXPECT_THAT(tree_paths(inst.new_version()), ElementsAre("pkg.zip", "update_metadata.json"));
}

}  // namespace
