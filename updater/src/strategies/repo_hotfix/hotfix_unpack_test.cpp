/*
 * Runs the unpacking on real archives in a temporary installation root and checks four things
 * together: the files in hotfix/, the console lines, the log records and the pauses. The fixture
 * makes the root the working directory and replaces the sleeper, so a countdown costs no time but
 * leaves its seconds in a list. The cases cover a package rooted at its interface folder, one
 * without such a folder, the choice between two interface files, members that fail, and archives
 * that cannot be read.
 */
#include "strategies/repo_hotfix/hotfix_unpack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_fixture.hpp"
#include "system/clock.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::tree_paths;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The console lines of one pause: a heading and five counts, so six lines go with five recorded
// sleeps of one second.
const std::vector<std::string> COUNTDOWN{"[解压] 等待5秒后继续...", "  5秒后继续...",
                                         "  4秒后继续...",          "  3秒后继续...",
                                         "  2秒后继续...",          "  1秒后继续..."};

// An installation root as the working directory, the log captured, the countdown's sleeps
// recorded instead of waited.
class RepoHotfixUnpackTest : public ::testing::Test {
  protected:
    // The sleeper holds a pointer to this fixture, so the destructor must take it out again before
    // the list it fills is gone.
    RepoHotfixUnpackTest() : cwd_(root.path()) {
        set_sleeper([this](double seconds) { sleeps.push_back(seconds); });
    }
    ~RepoHotfixUnpackTest() override { set_sleeper({}); }

    // Runs the extraction of `members` into hotfix/ and gives its console lines.
    std::vector<std::string> extract(const std::vector<test_support::FixtureMember>& members,
                                     std::optional<fs::path>& result) {
        test_support::write_zip(package(), members);
        ::testing::internal::CaptureStdout();
        // The path is turned into a PackageFile for this call, after the archive has been written.
        // Standard output is captured around the call alone, so the lines given back are those of
        // the unpacking.
        result = _extract_zip_to_hotfix_dir(package(), hotfix());
        return test_support::text_lines(::testing::internal::GetCapturedStdout());
    }
    fs::path package() const { return root.path() / "update" / "new_version" / "pkg.zip"; }
    fs::path hotfix() const { return root.path() / "hotfix"; }

    test_support::TempDir root;
    test_support::LogCapture log;
    std::vector<double> sleeps;

  private:
    // Declared after the root, so it is set up from an existing folder and destroyed before that
    // folder is.
    test_support::ScopedCurrentDir cwd_;
};

TEST_F(RepoHotfixUnpackTest, ExampleRootedAtTheInterfaceFolder) {
    std::optional<fs::path> result;
    const auto console = extract({{"pkg/", ""},
                                  {"pkg/interface.json", "{\"name\": \"x\"}"},
                                  {"pkg/resource/", ""},
                                  {"pkg/resource/a.json", "[1]"},
                                  {"other.txt", "passed over"}},
                                 result);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, hotfix());
    // The total of 4 is made of "pkg/", "pkg/interface.json", "pkg/resource/" and
    // "pkg/resource/a.json"; "other.txt" lies outside the interface folder. Folder entries are not
    // announced, so the numbering stops at 2 and the line for a reached total does not appear.
    EXPECT_THAT(console,
                ElementsAre("[解压] 开始解压文件...", "[解压] [1/4] 正在解压: pkg/interface.json",
                            "[解压] [2/4] 正在解压: pkg/resource/a.json",
                            "[解压] 文件解压完成，共解压 2 个文件"));
    // The leading "pkg" is gone from every path, and "other.txt" was not written at all.
    EXPECT_THAT(tree_paths(hotfix()), ElementsAre("interface.json", "resource", "resource/a.json"));
    EXPECT_EQ(read_file(hotfix() / "resource" / "a.json"), "[1]");
    const std::string pkg = package().string(), target = hotfix().string();
    EXPECT_THAT(
        log.records(),
        ElementsAre("INFO [步骤3] 开始解压更新包: " + pkg + " -> " + target,
                    "DEBUG [步骤3] 创建/确认解压目标目录: " + target,
                    "INFO [步骤3] 打开更新包成功，包含 5 个文件/目录",
                    "DEBUG [步骤3] 查找 interface.json/interface.jsonc 文件...",
                    "INFO [步骤3] 找到 interface 文件: pkg/interface.json，所在目录: pkg",
                    "INFO [步骤3] 开始解压文件...", "INFO [步骤3] 文件解压完成，共解压 2 个文件"));
    EXPECT_THAT(sleeps, IsEmpty());
}

TEST_F(RepoHotfixUnpackTest, WithoutAnInterfaceFolderEverythingSafeIsExtractedWhole) {
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP() << "a case assumes POSIX names: a member named \"  \" (Windows refuses a name "
                        "that ends in a blank; WindowsNameFault covers that refusal)";
    }
    // Files of an earlier hotfix stay; the progress line comes at every tenth file and the total.
    write_file(hotfix() / "earlier.txt", "kept");
    // The three names that would lead outside differ in kind: a climb at the front, a leading
    // slash, and a climb in the middle. The blank name is a valid file name but is left out of the
    // total.
    std::vector<test_support::FixtureMember> members{
        {"a\\b\\back.txt", "backslashes"}, {"../up.txt", "x"}, {"/abs.txt", "x"},
        {"dir/../../up2.txt", "x"},        {"  ", "blank"},    {"d/", ""}};
    // Ten plain files carry the count past ten, where a progress line is due.
    for (int i = 1; i <= 10; ++i) {
        members.push_back({"n/" + std::to_string(i), std::to_string(i)});
    }
    std::optional<fs::path> result;
    const auto console = extract(members, result);
    ASSERT_TRUE(result);
    EXPECT_EQ(read_file(hotfix() / "a" / "b" / "back.txt"), "backslashes");
    EXPECT_EQ(read_file(hotfix() / "earlier.txt"), "kept");
    EXPECT_EQ(read_file(hotfix() / "  "), "blank");
    EXPECT_TRUE(fs::is_directory(hotfix() / "d"));
    // Each refused member is looked for both where its climb would have led and inside hotfix/,
    // since it must be passed over and not written under a shortened name.
    EXPECT_FALSE(fs::exists(root.path() / "up.txt"));
    EXPECT_FALSE(fs::exists(root.path() / "up2.txt"));
    EXPECT_FALSE(fs::exists(hotfix() / "up.txt"));
    EXPECT_FALSE(fs::exists(hotfix() / "abs.txt"));
    EXPECT_FALSE(fs::exists(hotfix() / "up2.txt"));
    // Total: every member with a name that is not blank (15 of 16); the passed-over members
    // are neither announced nor counted.
    EXPECT_EQ(console[1], "[解压] [1/15] 正在解压: a\\b\\back.txt");
    EXPECT_EQ(console[2], "[解压] [2/15] 正在解压:   ");
    // The tenth file written is "n/8", after "back.txt", the blank name and "n/1" to "n/7".
    EXPECT_THAT(console, ::testing::Contains("[解压] 已解压 10/15 个文件..."));
    // Twelve files are the ten numbered ones, "back.txt" and the blank name; the folder "d/" is
    // made but not counted.
    EXPECT_EQ(console.back(), "[解压] 文件解压完成，共解压 12 个文件");
    EXPECT_THAT(log.messages("WARNING"),
                ElementsAre("[步骤3] 未在更新包中找到 interface.json/interface.jsonc 文件，"
                            "将解压所有文件"));
}

TEST_F(RepoHotfixUnpackTest, InterfaceAtTheArchiveRootAndTheFirstInterfaceDecides) {
    std::optional<fs::path> result;
    // The interface file at the root comes before the one in "sub", so the folder prefix is empty
    // and "top.txt" is unpacked too. With the order turned round, only the members of "sub" would
    // be.
    extract({{"top.txt", "t"}, {"Interface.JSONC", "{}"}, {"sub/interface.json", "{}"}}, result);
    ASSERT_TRUE(result);
    EXPECT_THAT(tree_paths(hotfix()),
                ElementsAre("Interface.JSONC", "sub", "sub/interface.json", "top.txt"));
    // The folder is logged as empty text, so the message ends right after the colon and blank.
    EXPECT_THAT(log.messages("INFO"),
                ::testing::Contains("[步骤3] 找到 interface 文件: Interface.JSONC，所在目录: "));
    EXPECT_THAT(log.messages("WARNING"), IsEmpty());
}

// A package with a failed member is not applied at all: the files it wrote go again.
TEST_F(RepoHotfixUnpackTest, FailedMembersAreReportedPausedAndFailThePackage) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    test_support::TempDir outside;
    write_file(outside.path() / "victim", "original");
    fs::create_directories(hotfix());
    fs::create_symlink(outside.path() / "victim", hotfix() / "filelink");
    fs::create_directory_symlink(outside.path(), hotfix() / "dirlink");
    // Good members stand before and after the three bad ones, which shows that the loop goes on
    // after a failure and that files from both sides of it are removed at the end.
    test_support::write_zip(package(), {{"big", std::string(700000, 'b')},
                                        {"crc", std::string(700000, 'c')},
                                        {"filelink", "through the link"},
                                        {"dirlink/x", "into the linked folder"},
                                        {"ok", "fine"}});
    // The checksum is changed in the local and the central header alike, so the two agree with
    // each other and only the data contradicts them.
    test_support::patch_member_field(package(), "crc", test_support::LOCAL_CRC,
                                     test_support::CENTRAL_CRC, 0xDEADBEEF);
    ::testing::internal::CaptureStdout();
    const auto result = _extract_zip_to_hotfix_dir(package(), hotfix());
    const auto console = test_support::text_lines(::testing::internal::GetCapturedStdout());

    EXPECT_FALSE(result);
    // Only the two links made beforehand are left: "big" and "ok" were written and removed again,
    // and nothing stays of "crc".
    EXPECT_THAT(tree_paths(hotfix()), ElementsAre("dirlink", "filelink"));
    EXPECT_EQ(read_file(outside.path() / "victim"), "original");
    EXPECT_THAT(tree_paths(outside.path()), ElementsAre("victim"));
    EXPECT_TRUE(fs::is_symlink(hotfix() / "filelink"));

    const std::string link_error =
        "解压文件 filelink 失败: refusing to write through the "
        "symbolic link '" +
        (hotfix() / "filelink").string() + "': ";
    const auto errors = log.messages("ERROR");
    // Three records name a member each, and the fourth is the one for the whole package.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0], "[步骤3] 解压文件 crc 失败: CRC error");
    EXPECT_THAT(errors[1], HasSubstr("[步骤3] " + link_error));
    EXPECT_THAT(errors[2], HasSubstr("[步骤3] 解压文件 dirlink/x 失败: refusing to follow the "
                                     "symbolic link"));
    std::vector<std::string> expected{"[解压] 开始解压文件...", "[解压] [1/5] 正在解压: big",
                                      "[解压] [2/5] 正在解压: crc",
                                      "[解压] ✗ 错误: 解压文件 crc 失败: CRC error"};
    expected.insert(expected.end(), COUNTDOWN.begin(), COUNTDOWN.end());
    // Ten lines are the opening line, two announcements, the error for "crc" and the six lines of
    // its pause.
    EXPECT_THAT(std::vector<std::string>(console.begin(), console.begin() + 10),
                ElementsAreArray(expected));
    EXPECT_EQ(errors[3], "[步骤3] 3 个文件解压失败，热更新包未应用");
    // The two files counted here are "big" and "ok"; the count is printed before they are removed.
    EXPECT_EQ(console[console.size() - 2], "[解压] 文件解压完成，共解压 2 个文件");
    EXPECT_EQ(console.back(), "[解压] ✗ 错误: 3 个文件解压失败，热更新包未应用");
    // Three failed members pause for five seconds each; the closing error for the package adds no
    // pause.
    EXPECT_EQ(sleeps, std::vector<double>(15, 1.0));
}

TEST_F(RepoHotfixUnpackTest, ArchiveThatCannotBeReadGivesNothing) {
    // The byte 0x82 is not valid UTF-8 here, and the flag that declares the name as CP437 does not
    // help it. One such name fails the whole archive, so the well-named member "fine" is not
    // unpacked either.
    test_support::write_zip(package(), {{"fine", "1"}, {"caf\x82.txt", "2", ZIP_FL_ENC_CP437}});
    write_file(root.path() / "not.zip", "not an archive");
    for (const fs::path& zip : {package(), root.path() / "not.zip"}) {
        SCOPED_TRACE(zip.string());
        // Cleared in each round, so that the five sleeps expected below belong to one archive.
        sleeps.clear();
        ::testing::internal::CaptureStdout();
        const auto result = _extract_zip_to_hotfix_dir(zip, hotfix());
        const auto console = test_support::text_lines(::testing::internal::GetCapturedStdout());
        EXPECT_FALSE(result);
        const std::string prefix =
            "解压文件失败 " + zip.string() + " -> " + hotfix().string() + ": ";
        ASSERT_FALSE(console.empty());
        EXPECT_THAT(console[0], ::testing::StartsWith("[解压] ✗ 严重错误: " + prefix));
        EXPECT_THAT(std::vector<std::string>(console.begin() + 1, console.end()),
                    ElementsAreArray(COUNTDOWN));
        // The record carries the error's trace on the lines that follow it.
        const std::string record = log.messages("ERROR").back();
        EXPECT_THAT(record, ::testing::StartsWith("[步骤3] " + prefix));
        EXPECT_THAT(record, HasSubstr("\nZipError: "));
        // The folder itself is there, because it is made before the archive is opened, but it
        // holds nothing.
        EXPECT_THAT(tree_paths(hotfix()), IsEmpty());
        EXPECT_EQ(sleeps, std::vector<double>(5, 1.0));
    }
}

}  // namespace
}  // namespace updater
