/*
 * Checks that resource folders are copied aside before their pipeline folders are deleted, and
 * that a rollback brings back what was there. Each test works on the two folders the fixture
 * builds, runs the backup and clean-up stage, looks at the record it fills, then gives that record
 * to the rollback and compares the folders with snapshots taken beforehand. The record is the
 * caller's own vector, so it can still be read after the stage throws.
 */
#include "strategies/repo_hotfix/resource_backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "strategies/repo_hotfix/repo_hotfix_test_fixture.hpp"
#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::tree_snapshot;
using test_support::write_file;
using ::testing::ElementsAre;

// Two resource folders with one last name, each with a pipeline folder, a mode and a link.
class ResourceBackupTest : public RepoHotfixTest {
  protected:
    void SetUp() override {
        if (const auto why = test_support::symlinks_unavailable()) {
            GTEST_SKIP() << *why;
        }
        // Both paths end in "res", so backups named after the last part alone would collide.
        for (const char* r : {"a/res", "b/res"}) {
            write_file(at(r) / "pipeline" / "p.json", std::string("pipeline of ") + r);
            write_file(at(r) / "keep.txt", std::string("kept in ") + r);
            fs::create_symlink("keep.txt", at(r) / "link");
        }
        // The mode is set in one folder and the time in the other, so a copy that loses either
        // shows up below.
        fs::permissions(at("a/res/keep.txt"), static_cast<fs::perms>(0640));
        fs::last_write_time(at("b/res/keep.txt"), fs::file_time_type{} + std::chrono::hours(1));
        // Taken last, once content, mode and time are final; a later change to a folder needs a
        // new snapshot.
        before_a = tree_snapshot(at("a/res"));
        before_b = tree_snapshot(at("b/res"));
    }
    const fs::path backup_root = at("backup/resource");
    std::map<std::string, std::string> before_a, before_b;
};

TEST_F(ResourceBackupTest, EachFolderHasItsOwnBackupAndIsRestoredFromIt) {
    std::vector<ResourceBackup> backups;
    _backup_resources_and_cleanup_pipelines({"a/res", "b/res"}, backup_root, backups);
    ASSERT_EQ(backups.size(), 2u);
    // The prefix is the folder's position in the list, counted from 1: a/res becomes 1_res and
    // b/res becomes 2_res.
    EXPECT_EQ(backups[0].backup_path, backup_root / "1_res");
    EXPECT_EQ(backups[1].backup_path, backup_root / "2_res");
    EXPECT_EQ(tree_snapshot(backups[0].backup_path), before_a);
    EXPECT_EQ(tree_snapshot(backups[1].backup_path), before_b);
    EXPECT_FALSE(fs::exists(at("a/res/pipeline")));
    EXPECT_FALSE(fs::exists(at("b/res/pipeline")));
    EXPECT_EQ(fs::status(backups[0].backup_path / "keep.txt").permissions(),
              static_cast<fs::perms>(0640));
    EXPECT_EQ(fs::last_write_time(backups[1].backup_path / "keep.txt"),
              fs::file_time_type{} + std::chrono::hours(1));

    // This file is not in the backup, so the rollback has to remove it; copying the backup over
    // the folder would leave it behind.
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
    // A plain file where the pipeline folder should be makes the stage throw at b/res, after a/res
    // has already lost its pipeline.
    fs::remove_all(at("b/res/pipeline"));
    write_file(at("b/res/pipeline"), "a file, not a folder");
    before_b = tree_snapshot(at("b/res"));
    std::vector<ResourceBackup> backups;
    EXPECT_THROW(_backup_resources_and_cleanup_pipelines({"a/res", "b/res"}, backup_root, backups),
                 fs::filesystem_error);
    // Both copies are on record although the stage threw, so the rollback can reach a/res.
    ASSERT_EQ(backups.size(), 2u);
    EXPECT_FALSE(fs::exists(at("a/res/pipeline")));

    fs::remove_all(backups[1].backup_path);  // a backup that went missing is passed over
    _rollback_resource_backups(backups);
    EXPECT_EQ(tree_snapshot(at("a/res")), before_a);
    // Matches without a restore, because the stage threw before it changed b/res; hence the count
    // of 1/2.
    EXPECT_EQ(tree_snapshot(at("b/res")), before_b);
    EXPECT_THAT(
        log.messages("WARNING"),
        ElementsAre("[步骤5] 更新失败，正在恢复 2 个资源备份目录...",
                    "[步骤5] 备份路径不存在，跳过恢复: " + (backup_root / "2_res").string()));
    EXPECT_THAT(log.messages("INFO"),
                ::testing::Contains("[步骤5] 资源备份恢复完成，成功恢复 1/2 个目录"));

    _rollback_resource_backups({});
    EXPECT_EQ(log.messages("WARNING").back(), "[步骤5] 没有需要恢复的资源备份");
}

}  // namespace
}  // namespace updater
