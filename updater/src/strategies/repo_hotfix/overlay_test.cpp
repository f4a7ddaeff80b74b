/*
 * Lays a hotfix tree over a bundle on disk, first where it must succeed and then in arrangements
 * that must fail. The failing cases share one rule: the bundle ends exactly as it was before the
 * call, and nothing beyond a link is touched. Comparing snapshots of the whole bundle shows both
 * early refusals and undone copies.
 */
#include "strategies/repo_hotfix/overlay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "strategies/repo_hotfix/repo_hotfix_test_fixture.hpp"
#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::tree_snapshot;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(RepoHotfixTest, OverlayMergesAndNeverWritesThroughLinks) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "it checks POSIX mode bits";
    }
    write_file(at("hotfix/sub/new.txt"), "new");
    write_file(at("hotfix/top.txt"), "top v2");
    fs::permissions(at("hotfix/top.txt"), static_cast<fs::perms>(0750));
    // A fixed time far from the present, so a copy that merely got the current time would not
    // pass.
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

    // Stands for a place the links lead to; any write that followed a link would show up here.
    test_support::TempDir outside;
    write_file(outside.path() / "victim", "original");
    // The links are refused while planning. Each arrange step runs on a freshly built tree and
    // changes just the part its case is about.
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
        // Rebuilt for each case, because arrange leaves links or odd files behind. remove_all
        // deletes a link itself and not its target, so the outside folder survives.
        fs::remove_all(at("hotfix"));
        fs::remove_all(at("bundle"));
        write_file(at("hotfix/sub/new.txt"), "new");
        write_file(at("hotfix/top.txt"), "top v2");
        write_file(at("bundle/B/top.txt"), "top v1");
        write_file(at("bundle/B/a/first.txt"), "v1");  // put before the failing entry
        write_file(at("hotfix/a/first.txt"), "v2");
        c.arrange();
        // Taken after arrange, so the planted link or file is part of the state that must be
        // preserved.
        const auto bundle_before = tree_snapshot(at("bundle"));
        try {
            _overlay_hotfix_onto_bundle(at("hotfix"), at("bundle/B"));
            // Records the failure without throwing, so the state checks below still run.
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
        // a/first.txt must read "v1" again even if it was already replaced when a later entry
        // failed.
        EXPECT_EQ(tree_snapshot(at("bundle")), bundle_before);
        // With bundle/B/sub linked outside, a followed link would have left new.txt next to
        // victim.
        EXPECT_THAT(test_support::tree_paths(outside.path()), ElementsAre("victim"));
        EXPECT_EQ(read_file(outside.path() / "victim"), "original");
    }
}

}  // namespace
}  // namespace updater
