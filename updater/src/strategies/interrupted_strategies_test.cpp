// The strategies killed at every step that their journal covers.
#include "strategies/full_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "strategies/mirror_hotfix.hpp"
#include "strategies/repo_hotfix/repo_hotfix.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/tree_state.hpp"
#include "support/zip_fixture.hpp"
#include "transaction/recovery.hpp"
#include "transaction/root_transaction.hpp"
#include "transaction/stale_temp_dirs.hpp"
#include "transaction/update_journal.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using ::testing::IsEmpty;

// An installation root as the working directory, a private system temporary folder, the log
// captured.
class StrategyKilledTest : public ::testing::Test {
  protected:
    fs::path root() const { return root_dir_.path(); }
    std::vector<std::string> temp_leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp_dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    test_support::TempDir tmp_dir_;
    test_support::TempDir root_dir_;
    test_support::ScopedTempFolder tmpdir_{tmp_dir_.path()};
    test_support::ScopedCurrentDir cwd_{root_dir_.path()};
    test_support::LogCapture log;
};

// Runs `update` in a child process that dies (as if killed) at its `kill_at`-th change to the
// disk that a journal covers: each note of the journal once it is on disk, each step of the copy
// onto the root. Gives true when the child died there, false when the update ran to its end.
// Windows has no fork: the test skips there before it gets here.
#ifdef _WIN32
bool update_dies_at(int, const std::function<bool()>&) {
    ADD_FAILURE() << "no child can be forked here";
    return false;
}
#else
bool update_dies_at(int kill_at, const std::function<bool()>& update) {
    std::fflush(stdout);  // the child must not write out the test's buffered output again
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            ::_exit(1);
        }
        int steps = 0;
        const auto hook = [&steps, kill_at] {
            if (++steps == kill_at) {
                ::_exit(42);
            }
        };
        set_journal_written_hook_for_testing(hook);
        set_transaction_step_hook_for_testing(hook);
        bool applied = false;
        try {
            applied = update();
        } catch (...) {
        }
        ::_exit(applied ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 42) << WEXITSTATUS(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}
#endif

TEST_F(StrategyKilledTest, AfterItsDeletionsItIsUndoneOrFinishedByTheNextStart) {
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "each run is a forked child that dies at a chosen step of the update, "
                        "and Windows has no fork";
    }
    namespace ts = test_support;
    const fs::path pkg = root() / "update" / "new_version" / "pkg.zip";
    const struct {
        const char* what;
        std::function<void()> lay_out;
        std::function<bool()> update;
    } cases[] = {
        {"full update",
         [&] {
             write_file(root() / "Halvex", "halvex v1");
             write_file(root() / "app.txt", "app v1");
             write_file(root() / "lib" / "old.bin", "gone in v2");
             write_file(root() / "lib" / "sub" / "s.txt", "deep");
             fs::permissions(root() / "lib" / "sub", static_cast<fs::perms>(0750));
             fs::create_symlink("app.txt", root() / "link");
             write_file(root() / "config" / "c.json", "config v1");
             ts::write_zip(pkg, {{"Halvex", "halvex v2"},
                                 {"app.txt", "app v2"},
                                 {"lib/new.bin", "new in v2"},
                                 {"config/c.json", "config v2"}});
         },
         [&] {
             Json metadata = Json::object();
             return perform_full_update(pkg, root() / "update" / "update_metadata.json", metadata)
                 .applied;
         }},
        {"mirror hotfix",
         [&] {
             write_file(root() / "app.txt", "app v1");
             write_file(root() / "old.txt", "deleted by v2");
             write_file(root() / "dir" / "inner" / "f.txt", "a folder deleted by v2");
             write_file(root() / "a" / "b" / "deep.txt", "deep v1");
             write_file(root() / "keep.txt", "kept");
             ts::write_zip(pkg, {{"change.json", R"({"deleted": ["old.txt", "dir"],
                                                    "modified": ["app.txt", "a/b"]})"},
                                 {"app.txt", "app v2"},
                                 {"a/b/deep.txt", "deep v2"},
                                 {"new/n.txt", "new"}});
         },
         [&] { return apply_mirror_hotfix(pkg).applied; }},
        {"repository hotfix: backups, pipeline removal, overlay and version stamp",
         [&] {
             write_file(root() / "interface.json", R"({"name": "B"})");
             write_file(root() / "bundle" / "B" / "interface.json",
                        R"({"name": "B", "version": "1.0",
                            "resource": [{"path": ["{PROJECT_DIR}/bundle/B/res"]}]})");
             write_file(root() / "bundle" / "B" / "res" / "pipeline" / "p.json", "old pipeline");
             write_file(root() / "bundle" / "B" / "res" / "a.txt", "old a");
             write_file(root() / "bundle" / "B" / "top.txt", "old top, longer than the new");
             write_file(root() / "bundle" / "B" / "kept.txt", "kept");
             ts::write_zip(pkg, {{"interface.json", R"({"name": "B", "version": "in package"})"},
                                 {"res/pipeline/q.json", "new pipeline"},
                                 {"res/a.txt", "new a"},
                                 {"top.txt", "new top"},
                                 {"added/n.txt", "new n"}});
         },
         [&] { return apply_github_hotfix(pkg, Json::parse(R"({"version": "2.0"})")).applied; }},
    };
    const auto fresh = [&](const std::function<void()>& lay_out) {
        for (const fs::path& folder : {root(), tmp_dir_.path()}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                fs::remove_all(entry.path());
            }
        }
        lay_out();
    };
    // The package's archive differs from one writing to the next (member times): update/ is
    // checked by its leftovers instead.
    // hotfix/ (the repository hotfix's unpacked package) outlives every run, and so does backup/.
    const auto state = [&] { return ts::tree_digest(root(), {"update", "hotfix", "backup"}); };
    const auto temp_left = [&] {
        std::vector<std::string> names = temp_leftovers();
        std::erase_if(
            names, [](const std::string& n) { return n.starts_with("halvex_single_instance_"); });
        return names;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.lay_out);
        const ts::TreeDigest old_state = state();
        ASSERT_FALSE(update_dies_at(0, c.update));
        const ts::TreeDigest new_state = state();
        ASSERT_NE(new_state, old_state);
        EXPECT_THAT(temp_left(), IsEmpty());
        int old_count = 0;
        int new_count = 0;
        for (int kill_at = 1;; ++kill_at) {
            SCOPED_TRACE(kill_at);
            fresh(c.lay_out);
            if (!update_dies_at(kill_at, c.update)) {
                EXPECT_EQ(state(), new_state);
                break;
            }
            EXPECT_FALSE(recover_interrupted_update().needed_backup);
            remove_stale_temp_dirs({});
            const ts::TreeDigest after = state();
            if (after == old_state) {
                EXPECT_EQ(new_count, 0) << "old again after a point that gave the new tree";
                ++old_count;
            } else {
                EXPECT_EQ(after, new_state);
                ++new_count;
            }
            EXPECT_THAT(temp_left(), IsEmpty());
            EXPECT_THAT(ts::transaction_leftovers(root()), IsEmpty());
            EXPECT_FALSE(fs::exists(root() / "backup" / "resource"));
        }
        EXPECT_GT(old_count, 4);  // after each deletion and at each step of the copy
        EXPECT_GT(new_count, 0);  // killed once the copy had committed
    }
}

}  // namespace
}  // namespace updater
