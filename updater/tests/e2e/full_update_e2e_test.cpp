// End-to-end: the full update through the real HalvexUpdater, from metadata that asks for it.
#include <gtest/gtest.h>

#include "support/strategy_cases.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FixtureMember;
using test_support::Installation;
using test_support::installation_tree;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_zip;

// Lays out an old installation, adds a package and metadata, runs the updater once and compares
// the resulting tree as a whole. After a success the expected tree is built by hand from the
// surviving protected entries plus the package's members; after a failure it is the snapshot taken
// just before the run. The attempt count starts at 0 here, and the checks on the final count
// depend on that: 1 after a success, 2 after a failure.
const std::string FULL_METADATA = R"({"source": "mirror", "mode": "full", "attempts": 0})";

// The stand-in main application, as a package brings it.
FixtureMember halvex_member() {
    // The main executable is not a protected entry, so a full update removes the old one and the
    // package has to bring its successor.
    return {updater::halvex_executable_name(), read_file(HALVEX_STANDIN_BIN)};
}

// An installation of the previous version, with protected and unprotected entries.
void lay_out_old_version(const Installation& inst) {
    write_file(inst.root() / "app.txt", "app v1");
    write_file(inst.root() / "lib" / "old.so", "old library");
    write_file(inst.root() / "configs" / "x", "not protected: only the exact name is");
#ifndef _WIN32  // on a file system that ignores letter case, Config and config are one name
    write_file(inst.root() / "Config", "not protected: letter case counts");
#endif
    write_file(inst.root() / "config" / "settings.json", "{\"user\": 1}");
    // This file is what the failing copy later collides with, when a package brings a folder of
    // the same name.
    write_file(inst.root() / "config" / "a", "a file");
    write_file(inst.root() / "bundle" / "res" / "r.bin", std::string(5000, 'r'));
    write_file(inst.root() / "HalvexUpdater1", "spare updater");
    // A time one day back tells the original app.txt from a file written anew during the run.
    fs::last_write_time(inst.root() / "app.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
}

// The tree that `members` make when written into `base` by hand (default modes).
test_support::TreeSnapshot expected_tree(const std::vector<FixtureMember>& members,
                                         const TempDir& base) {
    // Writes on top of what the caller has already put into `base`, so the protected files must be
    // there first. A member with the same name as one of them would replace it, just as a later
    // member replaces an earlier one.
    for (const auto& m : members) {
        write_file(base.path() / m.name, m.content);
#ifndef _WIN32
        // The main executable must end up executable although its member states no mode; the other
        // files keep the default.
        if (m.name == "Halvex") {
            fs::permissions(base.path() / m.name, static_cast<fs::perms>(0755));
        }
#endif
    }
    return test_support::snapshot_tree(base.path());
}

TEST(FullUpdate, ReplacesUnprotectedEntriesAndKeepsProtectedOnesWithTheirContent) {
    Installation inst;
    lay_out_old_version(inst);
    // The last member lies below the protected config: it must be added there without disturbing
    // settings.json.
    const std::vector<FixtureMember> package{halvex_member(),
                                             {"app.txt", "app v2"},
                                             {"lib/new.so", "new library"},
                                             {"config/extra.json", "added below a protected name"}};
    write_zip(inst.new_version() / "pkg.zip", package);
    test_support::write_metadata(inst, FULL_METADATA);

    // Holds only what must survive. lib/old.so and configs/x are left out, so either of them
    // remaining in the installation makes the comparison fail.
    TempDir expected;
    write_file(expected.path() / "config" / "settings.json", "{\"user\": 1}");
    write_file(expected.path() / "config" / "a", "a file");
    write_file(expected.path() / "bundle" / "res" / "r.bin", std::string(5000, 'r'));
    write_file(expected.path() / "HalvexUpdater1", "spare updater");

    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(
        test_support::tree_difference(installation_tree(inst), expected_tree(package, expected)),
        "");
    // Both numbers are the count of the package's members; change them together with the list
    // above.
    EXPECT_NE(result.out.find("[解压] 找到 4 个文件需要解压到临时目录\n"), std::string::npos);
    EXPECT_NE(result.out.find("[解压] 解压完成，共成功解压 4/4 个文件\n"), std::string::npos);
    // An applied package is moved to the backup folder, with its metadata beside it under the
    // package's own name. The count there went from 0 to 1.
    EXPECT_TRUE(fs::exists(inst.update_back() / "pkg.zip"));
    EXPECT_NE(read_file(inst.update_back() / "pkg.zip.metadata.json").find("\"attempts\": 1"),
              std::string::npos);
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

TEST(FullUpdate, ARootOfProtectedEntriesOnlyGetsThePackage) {
    Installation inst;
    // With the executable gone, no unprotected entry is left to move aside, and the update must
    // still go through.
    fs::remove(inst.root() / updater::halvex_executable_name());
    write_file(inst.root() / "config" / "c.json", "{}");
    const std::vector<FixtureMember> package{halvex_member(), {"bin/tool", "tool"}};
    write_zip(inst.new_version() / "pkg.zip", package);
    // This metadata names neither a mode nor an attempt count; the package must be applied all the
    // same.
    test_support::write_metadata(inst, R"({"source": "github"})");
    TempDir expected;
    write_file(expected.path() / "config" / "c.json", "{}");

    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(
        test_support::tree_difference(installation_tree(inst), expected_tree(package, expected)),
        "");
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

// The failure rows: the installation is as it was, the attempt is counted twice in the run,
// Halvex is started, the package and its metadata stay.
void expect_failed_full_update(const Installation& inst, const test_support::ProgramResult& result,
                               const test_support::TreeSnapshot& before) {
    EXPECT_EQ(result.status, 1) << result.out;
    // Compared in full, so any further text on the error stream fails the test too.
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    // `before` has to be taken with the same second argument, true, so that both snapshots record
    // the same things.
    EXPECT_EQ(test_support::tree_difference(installation_tree(inst, true), before), "");
    EXPECT_EQ(test_support::attempts_in(inst), 2);
    EXPECT_TRUE(fs::exists(inst.new_version() / "pkg.zip"));
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

TEST(FullUpdate, ACopyThatFailsPartWayPutsTheUnprotectedEntriesBack) {
    Installation inst;
    lay_out_old_version(inst);
    // The package brings a folder config/a/ where the installation has the file config/a, which
    // the deletion spares because config is protected: the copy fails after the top level.
    write_zip(inst.new_version() / "pkg.zip", {halvex_member(),
                                               {"app.txt", "app v2"},
                                               {"zz_new.txt", "new"},
                                               {"config/a/inner.txt", "clash"}});
    test_support::write_metadata(inst, FULL_METADATA);
    // Taken after the package and metadata are in place, so a difference can only come from the
    // run.
    const auto before = installation_tree(inst, true);

    const auto result = inst.run_updater({"-update"});
    expect_failed_full_update(inst, result, before);
    // Shows that the run failed while copying; a failure in unpacking would leave the tree
    // unchanged as well and prove nothing about putting entries back.
    EXPECT_NE(inst.log().find("ERROR 覆盖目录失败: "), std::string::npos);
}

TEST(FullUpdateSlow, APackageThatIsNotAZipArchiveChangesNothing) {
    Installation inst;
    lay_out_old_version(inst);
    // The text has no zip structure, so the archive cannot even be opened and the failure comes
    // before any member is unpacked.
    write_file(inst.new_version() / "pkg.zip", "not an archive");
    test_support::write_metadata(inst, FULL_METADATA);
    const auto before = installation_tree(inst, true);

    const auto result = inst.run_updater({"-update"});
    expect_failed_full_update(inst, result, before);
    EXPECT_NE(result.out.find("[解压] ✗ 严重错误: 解压更新包到临时目录失败: "), std::string::npos);
}

TEST(FullUpdateSlow, AMemberThatFailsToUnpackStopsTheWholeUpdate) {
    Installation inst;
    lay_out_old_version(inst);
    const fs::path pkg = inst.new_version() / "pkg.zip";
    write_zip(pkg, {halvex_member(),
                    {"app.txt", "app v2"},
                    {"damaged.bin", std::string(3000, 'd'), ZIP_FL_ENC_UTF_8, false, true}});
    // Both the local header and the central directory get the same wrong checksum, so they agree
    // with each other and only the 3000 bytes contradict them. The error therefore shows once the
    // member's data is read. The patch has to follow write_zip, which creates the fields.
    test_support::patch_member_field(pkg, "damaged.bin", test_support::LOCAL_CRC,
                                     test_support::CENTRAL_CRC, 0x12345678);
    test_support::write_metadata(inst, FULL_METADATA);
    const auto before = installation_tree(inst, true);

    const auto result = inst.run_updater({"-update"});
    expect_failed_full_update(inst, result, before);
    EXPECT_NE(result.out.find("[解压] ✗ 错误: 解压文件 damaged.bin 失败: "), std::string::npos);
    // app.txt and the executable are intact, yet one failed member is enough to cancel everything;
    // the message counts just that one.
    EXPECT_NE(result.out.find("[解压] ✗ 全量更新已取消：1 个文件解压失败，安装目录未做任何改动\n"),
              std::string::npos);
}

}  // namespace
