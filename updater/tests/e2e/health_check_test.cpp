// End-to-end: the health check of a new version. The metadata asks for it; the real updater
// applies the package by each strategy, starts the stand-in main application as its child and
// watches it. The new version's behaviour comes from the stand-in's options file in the package,
// so the old version, whose installation has no such file, behaves normally once it is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/installation.hpp"
#include "support/strategy_cases.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FixtureMember;
using test_support::Installation;
using test_support::read_file;
using test_support::snapshot_tree;
using test_support::SnapshotOptions;
using test_support::TreeSnapshot;
using test_support::write_file;
using test_support::write_zip;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const std::vector<std::string> STRATEGIES{"in_place", "full", "mirror_hotfix", "repo_hotfix"};

// The old version for `strategy`, and in update/new_version a package of the new version whose
// stand-in runs with `behaviour` as its options, with metadata whose "health_check" is `health`
// (none when empty).
void prepare(Installation& inst, const std::string& strategy, const std::string& behaviour,
             const std::string& health) {
    write_file(inst.root() / "app.txt", "v1");
    write_file(inst.root() / "data" / "keep.txt", "kept unless a full update removes it");
    write_file(inst.root() / "removed.txt", "removed by the full update and the mirror hotfix");
    write_file(inst.root() / "config" / "settings.json", R"({"theme": "dark"})");
    std::vector<FixtureMember> package{{"app.txt", "v2"},
                                       {"data/new.txt", "new in v2"},
                                       {"config/settings.json", R"({"theme": "light"})"},
                                       {"halvex_standin.args", behaviour}};
    Json metadata = {{"version", "2.0"}};
    std::string options_file = "halvex_standin.args";
    if (strategy == "full") {
        package.push_back({updater::halvex_executable_name(), read_file(HALVEX_STANDIN_BIN)});
        metadata.update({{"source", "github"}, {"mode", "full"}});
    } else if (strategy == "mirror_hotfix") {
        package.push_back({"change.json", R"({"deleted": ["removed.txt"]})"});
        metadata.update({{"source", "mirror"}, {"mode", "hotfix"}});
    } else if (strategy == "repo_hotfix") {
        const fs::path bundle = inst.root() / "bundle" / "Demo";
        write_file(inst.root() / "interface.json", R"({"name": "Demo"})");
        write_file(bundle / "interface.json",
                   R"({"name": "Demo", "version": "1.0.0", "resource": [)"
                   R"({"name": "base", "path": ["{PROJECT_DIR}/resource/base"]}]})");
        write_file(bundle / "app.txt", "bundle v1");
        write_file(bundle / "resource" / "base" / "model.bin", "model v1");
        write_file(bundle / "resource" / "base" / "pipeline" / "task.json", R"({"task": 1})");
        package = {{"pkg/interface.json", R"({"name": "Demo"})"},
                   {"pkg/app.txt", "bundle v2"},
                   {"pkg/resource/base/model.bin", "model v2"},
                   {"pkg/halvex_standin.args", behaviour}};
        metadata.update({{"source", "github"}, {"mode", "hotfix"}, {"package_name", "pkg.zip"}});
        options_file = "bundle/Demo/halvex_standin.args";
    }
    if (!health.empty()) {
        metadata["health_check"] = Json::parse(health);
    }
    inst.set_env("HALVEX_STANDIN_ARGS", options_file);
    write_zip(inst.new_version() / "pkg.zip", package);
    write_file(inst.new_version() / "update_metadata.json", metadata.dump());
}

// The installation's entries with their modes and contents, without the updater's own folders
// (its workspace, its log, the repository hotfix's unpack and backup areas).
TreeSnapshot installation(const Installation& inst) {
    return snapshot_tree(inst.root(),
                         SnapshotOptions{{"update", "debug", "hotfix", "backup"}, true, false});
}

// What an update by `strategy` without a health check makes of the old version.
TreeSnapshot updated_without_check(const std::string& strategy, const std::string& behaviour) {
    Installation reference;
    prepare(reference, strategy, behaviour, "");
    EXPECT_EQ(reference.run_updater({"-update"}).status, 0);
    // A version that would keep running is ended: only its installation is compared.
    for (const auto& start : reference.starts(1)) {
        test_support::kill_process(start["pid"].get<long long>());
    }
    return installation(reference);
}

Json result_file(const Installation& inst) {
    return Json::parse(read_file(inst.root() / "update" / "last_result.json"));
}

// Names below `folder` that an update in progress uses: files kept aside, new files before their
// rename, a deletion's backup folders.
std::vector<std::string> leftovers_below(const fs::path& folder) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".halvex_") || name.starts_with("halvex_delete_backup_")) {
            found.push_back(it->path().lexically_relative(folder).string());
        }
    }
    return found;
}

// Nothing of the probation remains: the journal, the confirmation, the kept files and backups.
void expect_probation_over(const Installation& inst) {
    EXPECT_FALSE(fs::exists(inst.root() / "update" / "halvex_update_journal.json"));
    EXPECT_FALSE(fs::exists(inst.root() / "update" / "update_confirmed"));
    EXPECT_FALSE(fs::exists(inst.root() / "backup" / "resource"));
    EXPECT_EQ(leftovers_below(inst.root()), std::vector<std::string>{});
    EXPECT_EQ(leftovers_below(inst.tmp()), std::vector<std::string>{});
}

Json health_check_report(double window, bool require_confirm, const std::string& result) {
    return {{"window_s", window}, {"require_confirm", require_confirm}, {"result", result}};
}

// Whether the state file marks a package as failed.
bool marked_failed(const Installation& inst) {
    const fs::path state = inst.root() / "update" / "halvex_state.json";
    return fs::exists(state) &&
           !Json::parse(read_file(state)).value("failed_packages", Json::array()).empty();
}

TEST(HealthCheck, ANewVersionThatCrashesIsRevertedAndItsPackageNeverAppliedAgain) {
    // The stand-in's "--signal 9" is a death by SIGKILL on POSIX; Windows has no signals, and
    // there the stand-in ends itself with the status that a shell reports for one.
#ifdef _WIN32
    const std::string crash = "新版本以状态 137 退出";
    const std::string crash_result = "exited";
#else
    const std::string crash = "新版本被信号 9 终止";
    const std::string crash_result = "signalled";
#endif
    for (const std::string& strategy : STRATEGIES) {
        SCOPED_TRACE(strategy);
        Installation inst;
        prepare(inst, strategy, "--signal 9", R"({"window_s": 60})");
        const TreeSnapshot before = installation(inst);
        fs::copy_file(inst.new_version() / "pkg.zip", inst.tmp() / "pkg.zip");
        fs::copy_file(inst.new_version() / "update_metadata.json", inst.tmp() / "metadata.json");

        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.out + result.err,
                    HasSubstr("新版本未通过健康检查，已恢复旧版本: " + crash));
        EXPECT_EQ(installation(inst), before);
        expect_probation_over(inst);
        const auto starts = inst.starts(2);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[0]["args_file"], Json({"--signal", "9"}));  // the new version
        EXPECT_EQ(starts[1]["args_file"], Json::array());            // the old one, back
        const Json report = result_file(inst);
        EXPECT_EQ(report["outcome"], "reverted");
        EXPECT_EQ(report["strategy"], strategy);
        EXPECT_EQ(report["health_check"], health_check_report(60, false, crash_result));
        EXPECT_TRUE(marked_failed(inst));

        // The same package downloaded again is not applied, nor is it by the recovery.
        fs::copy_file(inst.tmp() / "pkg.zip", inst.new_version() / "pkg.zip",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(inst.tmp() / "metadata.json", inst.new_version() / "update_metadata.json",
                      fs::copy_options::overwrite_existing);
        const auto again = inst.run_updater({"-update"});
        EXPECT_EQ(again.status, 1);
        EXPECT_THAT(again.err, HasSubstr("更新包曾未通过健康检查，不再自动应用: pkg.zip"));
        EXPECT_FALSE(fs::exists(inst.new_version() / "pkg.zip"));
        EXPECT_EQ(installation(inst), before);
        const bool retired = !fs::is_empty(inst.update_back());
        inst.run_updater({}, "2\n\n");
        EXPECT_EQ(installation(inst), before);
        if (retired) {
            EXPECT_THAT(inst.log(), HasSubstr("跳过未通过健康检查的更新包: "));
        }
        EXPECT_EQ(inst.starts(4).size(), 4u);  // the old version each time
    }
}

TEST(HealthCheck, ANewVersionThatConfirmsIsCommittedAtOnceWithNothingKept) {
    const std::string behaviour = "--confirm-after 100 --run 3";
    for (const std::string& strategy : STRATEGIES) {
        SCOPED_TRACE(strategy);
        Installation inst;
        prepare(inst, strategy, behaviour, R"({"window_s": 60, "require_confirm": true})");
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(installation(inst), updated_without_check(strategy, behaviour));
        expect_probation_over(inst);
        const Json report = result_file(inst);
        EXPECT_EQ(report["outcome"], "applied");
        // Confirmed, not merely run: the window of a minute did not have to close.
        EXPECT_EQ(report["health_check"], health_check_report(60, true, "confirmed"));
        EXPECT_EQ(inst.starts(1).size(), 1u);
        EXPECT_FALSE(marked_failed(inst));
    }
}

TEST(HealthCheck, TheWindowDecidesForAVersionThatKeepsRunning) {
    const struct {
        const char* what;
        const char* health;
        int status;
        const char* outcome;
        const char* result;
    } cases[] = {
        {"no confirmation required", R"({"window_s": 1})", 0, "applied", "ran"},
        {"confirmation required", R"({"window_s": 1, "require_confirm": true})", 1, "reverted",
         "unconfirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        prepare(inst, "in_place", "--run 120", c.health);
        const TreeSnapshot before = installation(inst);
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, c.status);
        const Json report = result_file(inst);
        EXPECT_EQ(report["outcome"], c.outcome);
        EXPECT_EQ(report["health_check"]["result"], c.result);
        expect_probation_over(inst);
        const auto starts = inst.starts(c.status == 0 ? 1 : 2);
        if (c.status == 0) {
            EXPECT_NE(installation(inst), before);
            // Still running: the new version.
            test_support::kill_process(starts.at(0)["pid"].get<long long>());
        } else {
            EXPECT_THAT(result.err, HasSubstr("新版本未在 1 秒内确认"));
            EXPECT_EQ(installation(inst), before);
            // The new version was stopped: the old one got the lock that it held.
            ASSERT_EQ(starts.size(), 2u);
            EXPECT_EQ(starts[1]["lock"], true);
        }
    }
}

TEST(HealthCheck, AProbationCutShortByAKillIsEndedByTheConfirmationRuleAtTheNextStart) {
    const std::string behaviour = "--run 120";
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
        Installation inst;
        prepare(inst, "full", behaviour, R"({"window_s": 60})");
        const TreeSnapshot before = installation(inst);
        {
            auto updater = inst.start_updater({"-update"});
            const auto starts = inst.starts(1);
            ASSERT_EQ(starts.size(), 1u);
            // The machine goes down: the updater and the new version end at once.
            test_support::kill_process(updater->pid());
            test_support::kill_process(starts[0]["pid"].get<long long>());
            EXPECT_EQ(updater->finish().status, test_support::KILLED_STATUS);
        }
        ASSERT_TRUE(fs::exists(inst.root() / "update" / "halvex_update_journal.json"));
        if (confirmed) {
            write_file(inst.root() / "update" / "update_confirmed", "");
        }
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, confirmed ? 0 : 1);
        expect_probation_over(inst);
        const Json report = result_file(inst);
        if (confirmed) {
            EXPECT_EQ(installation(inst), updated_without_check("full", behaviour));
            EXPECT_EQ(report["outcome"], "applied");
            EXPECT_EQ(report["health_check"], health_check_report(60, false, "confirmed"));
            EXPECT_FALSE(marked_failed(inst));
        } else {
            EXPECT_EQ(installation(inst), before);
            EXPECT_THAT(inst.log(), HasSubstr("新版本未通过健康检查，已恢复旧版本: "));
            EXPECT_EQ(report["outcome"], "reverted");
            EXPECT_EQ(report["health_check"], health_check_report(60, false, "unconfirmed"));
            EXPECT_TRUE(marked_failed(inst));
        }
        const auto starts = inst.starts(2);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[1]["args_file"], confirmed ? Json({"--run", "120"}) : Json::array());
        if (confirmed) {
            test_support::kill_process(starts[1]["pid"].get<long long>());
        }
    }
}

}  // namespace
