// End-to-end: the mirror hotfix through the real HalvexUpdater, from metadata that asks for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Starts at 0 attempts, so the count of 1 expected after a failed run was added by that run.
const std::string MIRROR_METADATA = R"({"source": "mirror", "mode": "hotfix", "attempts": 0})";

// Starting state shared by the tests below. The nesting matters: a holds both a file of its own
// and the folder a/b, so a change list can name the inner folder and the outer one separately.
void lay_out_old_version(const Installation& inst) {
    write_file(inst.root() / "app.txt", "app v1");
    write_file(inst.root() / "old.txt", "to be deleted");
    write_file(inst.root() / "dir" / "inner" / "f.txt", "a folder to be deleted");
    write_file(inst.root() / "keep.txt", "named only by the change list stored second");
    write_file(inst.root() / "a" / "b" / "deep.txt", "deep");
    write_file(inst.root() / "a" / "top.txt", "top");
    // Set 30 hours back so that a file written anew during the run would carry a clearly different
    // time from the original.
    fs::last_write_time(inst.root() / "a" / "top.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(30));
}

// A failed mirror hotfix leaves the installation, the package and its metadata as they were,
// and does not start Halvex.
void expect_nothing_changed(const Installation& inst, const test_support::ProgramResult& result,
                            const test_support::TreeSnapshot& before, const std::string& package) {
    // These are expectations, not assertions, so one failing check does not hide the others. The
    // snapshot passed in must have been taken after the whole setup and right before the run.
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.err, "更新文件处理失败\n");
    EXPECT_EQ(test_support::tree_difference(installation_tree(inst, true), before), "");
    EXPECT_TRUE(fs::exists(inst.new_version() / package));
    // The failed run is still counted, while the package stays in place for a later one.
    EXPECT_EQ(test_support::attempts_in(inst), 1);
    EXPECT_FALSE(inst.halvex_start_logged());
    EXPECT_TRUE(inst.temp_leftovers().empty());
}

// The result is compared with a second tree built by hand, which catches a path deleted by mistake
// as well as one wrongly left behind. The change list mixes real entries with ones that must be
// passed over without failing the update.
TEST(MirrorHotfix, DeletesTheListedPathsInsideTheRootAndExtractsThePackage) {
    Installation inst;
    lay_out_old_version(inst);
    TempDir outside;
    write_file(outside.path() / "secret.txt", "outside the installation");
    // On Windows a name with a drive (C:x resolves against the root, the working folder) or a
    // backslash that climbs out leaves the installation's own paths: both are passed over.
    write_file(inst.root() / "drive_relative.txt", "kept");
    write_file(inst.root().parent_path() / "beside.txt", "beside the installation");
    // Holds a reason when links cannot be made. The test then goes on without the link, and
    // out/secret.txt in the change list simply names nothing.
    const auto no_links = test_support::symlinks_unavailable();
    if (!no_links) {
        fs::create_directory_symlink(outside.path(), inst.root() / "out");
    }
    // The second old.txt and missing/file find nothing to delete, which is no error. The entries
    // "", "." and "a/.." all amount to the root itself and must not empty it. The absolute path
    // goes through dump() because a Windows path contains backslashes that JSON needs escaped. In
    // the raw literal "..\\beside.txt" is JSON text and reads as ..\beside.txt. The folder dir is
    // also listed as modified, which does not save it from deletion.
    const std::string change_list =
        R"({
        "deleted": ["old.txt", "dir", "old.txt", "", ".", "a/..", "../x", "/etc/x", )" +
        nlohmann::json((outside.path() / "secret.txt").string()).dump() +
        R"(,
                    "out/secret.txt", "missing/file", "C:drive_relative.txt",
                    "..\\beside.txt", "\\\\server\\share\\x"],
        "modified": ["app.txt", "dir"],
        "comment": "other keys are not read"})";
    // Order decides here: the list stored first is used although it lies in a subfolder, and
    // CHANGES.JSON after it is not, so keep.txt stays.
    const std::vector<FixtureMember> package{{"patch/change.json", change_list},
                                             {"app.txt", "app v2"},
                                             {"CHANGES.JSON", R"({"deleted": ["keep.txt"]})"},
                                             {"new/n.txt", "new"}};
    write_zip(inst.new_version() / "hotfix.zip", package);
    test_support::write_metadata(inst, MIRROR_METADATA);

    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    TempDir expected;
    // The change lists are extracted like other members, so the expected tree takes the whole
    // package.
    for (const auto& m : package) {
        write_file(expected.path() / m.name, m.content);
    }
    write_file(expected.path() / "keep.txt", "named only by the change list stored second");
    // Both files under a survive, which shows that "a/.." removed neither a nor the root.
    write_file(expected.path() / "a" / "b" / "deep.txt", "deep");
    write_file(expected.path() / "a" / "top.txt", "top");
    write_file(expected.path() / "drive_relative.txt", "kept");
    fs::copy_file(inst.root() / updater::halvex_executable_name(),
                  expected.path() / updater::halvex_executable_name());
    if (!no_links) {
        fs::create_directory_symlink(outside.path(), expected.path() / "out");
    }
    EXPECT_EQ(test_support::tree_difference(installation_tree(inst),
                                            test_support::snapshot_tree(expected.path())),
              "");
    // The file was listed twice, by its absolute path and through the link out, and neither may
    // reach it.
    EXPECT_EQ(read_file(outside.path() / "secret.txt"), "outside the installation");
    EXPECT_EQ(read_file(inst.root().parent_path() / "beside.txt"), "beside the installation");
    EXPECT_TRUE(fs::exists(inst.update_back() / "hotfix.zip"));
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
    if (no_links) {
        // Comes last because it returns from the test; the expectations above have been checked by
        // then.
        GTEST_SKIP() << "the rest ran; a listed path through a link not tried: " << *no_links;
    }
}

TEST(MirrorHotfix, ReadsChangeListsInUtf16AndInUtf8WithAByteOrderMark) {
    const std::string ascii = R"({"deleted": ["old.txt"]})";
    // Little-endian with its mark: after FF FE each character is followed by a zero byte, so "o"
    // becomes 6F 00. The zero is appended as a single char, since a string literal would end at
    // it.
    std::string utf16le = "\xFF\xFE";
    for (char c : ascii) {
        utf16le += c;
        utf16le += '\0';
    }
    // Big-endian without a mark: "{" becomes 00 7B, so only the position of the zero bytes tells
    // the encoding.
    std::string utf16be_unmarked;
    for (char c : ascii) {
        utf16be_unmarked += '\0';
        utf16be_unmarked += c;
    }
    for (const std::string& bytes : {utf16le, utf16be_unmarked, "\xEF\xBB\xBF" + ascii}) {
        // Prints the bytes in escaped form, as they hold zeros and marks that are not readable
        // text.
        SCOPED_TRACE(testing::PrintToString(bytes));
        Installation inst;
        lay_out_old_version(inst);
        write_zip(inst.new_version() / "hotfix.zip", {{"changes.json", bytes}});
        test_support::write_metadata(inst, MIRROR_METADATA);
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        // The package holds nothing but the list, so old.txt disappears only if the list was
        // decoded properly.
        EXPECT_FALSE(fs::exists(inst.root() / "old.txt"));
        EXPECT_EQ(read_file(inst.root() / "app.txt"), "app v1");
    }
}

TEST(MirrorHotfix, AChangeListThatIsNotAnObjectFailsAndDeletesNothing) {
    Installation inst;
    lay_out_old_version(inst);
    // The array names a file that exists; reading it leniently as a list of deletions would remove
    // old.txt and be noticed.
    write_zip(inst.new_version() / "hotfix.zip",
              {{"change.json", R"(["old.txt"])"}, {"app.txt", "app v2"}});
    test_support::write_metadata(inst, MIRROR_METADATA);
    const auto before = installation_tree(inst, true);
    const auto result = inst.run_updater({"-update"});
    expect_nothing_changed(inst, result, before, "hotfix.zip");
    EXPECT_NE(inst.log().find("ERROR 读取 change.json 失败: "), std::string::npos);
}

// Pipes are entries like any other for the deletion: moved aside, never opened (a read would
// wait for a writer for ever), and gone with the backups once the package is in place.
TEST(MirrorHotfix, ListedPipesAreDeletedWithoutBeingOpened) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no named pipes in the file system";
#else
    Installation inst;
    lay_out_old_version(inst);
    // One pipe is listed by its own name, the other is reached only through the listed folder dir,
    // so both ways into the deletion are tried.
    ASSERT_EQ(::mkfifo((inst.root() / "old.txt.fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((inst.root() / "dir" / "inner" / "fifo").c_str(), 0600), 0);
    write_zip(inst.new_version() / "hotfix.zip",
              {{"change.json", R"({"deleted": ["old.txt.fifo", "dir"]})"}, {"app.txt", "app v2"}});
    test_support::write_metadata(inst, MIRROR_METADATA);
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // symlink_status looks at the entry itself and does not open it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(inst.root() / "old.txt.fifo")));
    EXPECT_FALSE(fs::exists(inst.root() / "dir"));
    EXPECT_EQ(read_file(inst.root() / "app.txt"), "app v2");
    EXPECT_TRUE(inst.temp_leftovers().empty());
#endif
}

// The bad entry 5 stands last, after four valid ones. By the time a is deleted it no longer
// contains b, so its backup holds only top.txt and deep.txt has to come from the backup of a/b.
TEST(MirrorHotfix, AFailureInTheMiddleOfTheDeletionsPutsBackEverythingByteForByte) {
    Installation inst;
    lay_out_old_version(inst);
    // "a/b" and then the folder "a" that holds it: both copies must survive for the rollback,
    // which the entry that is not text then sets off.
    write_zip(inst.new_version() / "hotfix.zip",
              {{"change.json", R"({"deleted": ["a/b", "old.txt", "a", "dir", 5]})"},
               {"app.txt", "app v2"}});
    test_support::write_metadata(inst, MIRROR_METADATA);
    const auto before = installation_tree(inst, true);
    const auto result = inst.run_updater({"-update"});
    expect_nothing_changed(inst, result, before, "hotfix.zip");
    const std::string log = inst.log();
    // Two records are expected: one for the entry that failed and one for the deletion stage as a
    // whole.
    EXPECT_NE(log.find("ERROR 删除失败: "), std::string::npos);
    EXPECT_NE(log.find("ERROR 执行镜像热更新的安全删除阶段失败"), std::string::npos);
}

// Both packages fail before the first deletion, so there is nothing to roll back. Each block has
// its own installation.
TEST(MirrorHotfix, APackageThatFailsItsTestDeletesNothing) {
    {  // a member with a wrong checksum
        Installation inst;
        lay_out_old_version(inst);
        const fs::path pkg = inst.new_version() / "hotfix.zip";
        write_zip(pkg, {{"change.json", R"({"deleted": ["old.txt", "dir"]})"},
                        {"app.txt", std::string(2000, 'n'), ZIP_FL_ENC_UTF_8, false, true}});
        // The same wrong value goes into the local header and the central directory. The two agree
        // with each other, and only reading the member's data reveals the mismatch.
        test_support::patch_member_field(pkg, "app.txt", test_support::LOCAL_CRC,
                                         test_support::CENTRAL_CRC, 0x0BADF00D);
        test_support::write_metadata(inst, MIRROR_METADATA);
        const auto before = installation_tree(inst, true);
        const auto result = inst.run_updater({"-update"});
        expect_nothing_changed(inst, result, before, "hotfix.zip");
        EXPECT_NE(inst.log().find("ERROR 镜像热更新包校验失败，未删除任何文件: app.txt: "),
                  std::string::npos);
    }
    {  // a file name without the ".zip" suffix, which the extraction would refuse
        Installation inst;
        lay_out_old_version(inst);
        write_zip(inst.new_version() / "hotfix.bin",
                  {{"change.json", R"({"deleted": ["old.txt"]})"}});
        // The metadata has no attempts entry here. The count is still expected to be 1 after the
        // run, so a missing one counts as 0.
        test_support::write_metadata(
            inst, R"({"source": "mirror", "mode": "hotfix", "package_name": "hotfix.bin"})");
        const auto before = installation_tree(inst, true);
        const auto result = inst.run_updater({"-update"});
        expect_nothing_changed(inst, result, before, "hotfix.bin");
    }
}

// Unlike the failures above, this one happens after the package passed its test and the listed
// paths were deleted. The installation is restored all the same, but the package is dropped and
// Halvex is started, so expect_nothing_changed does not fit.
TEST(MirrorHotfix, AnExtractionThatFailsAfterTheDeletionsPutsTheDeletedPathsBack) {
    Installation inst;
    lay_out_old_version(inst);
    // The package brings a folder blocker/ where the installation has the file blocker, which
    // the change list does not name: the copy onto the root fails after the deletions.
    write_file(inst.root() / "blocker", "a file in the way");
    write_zip(inst.new_version() / "hotfix.zip",
              {{"change.json", R"({"deleted": ["old.txt", "dir"], "modified": ["app.txt"]})"},
               {"app.txt", "app v2"},
               {"blocker/inner.txt", "clash"}});
    test_support::write_metadata(inst, MIRROR_METADATA);
    const auto before = installation_tree(inst, true);
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 1) << result.out;
    // This and the missing package below can hold together only because the compared tree leaves
    // the package out.
    EXPECT_EQ(test_support::tree_difference(installation_tree(inst, true), before), "");
    EXPECT_FALSE(fs::exists(inst.new_version() / "hotfix.zip"));  // the extraction's fatal path
    EXPECT_EQ(inst.starts(1).size(), 1u);
    EXPECT_TRUE(inst.temp_leftovers().empty());
    // No journal may remain, or a later run would find an interrupted update to undo.
    EXPECT_FALSE(fs::exists(inst.root() / "update" / "halvex_update_journal.json"));
    // The deleted paths are back before Halvex is started again.
    const auto restoring = inst.log().find("ERROR 镜像热更新失败，正在恢复已删除的文件");
    // Positions in the log stand for order in time. The search must succeed before the two
    // positions can be compared.
    EXPECT_NE(restoring, std::string::npos);
    EXPECT_LT(restoring, inst.log().find("重启/启动 Halvex 进程"));
}

}  // namespace
