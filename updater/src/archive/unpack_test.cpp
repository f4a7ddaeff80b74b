/*
 * Checks how archive members are turned into files on disk: how names become paths, what the
 * console and the log show, how failures and pauses are handled, and how much free space is
 * demanded. Most tests write a small ZIP into a work folder, run the extraction while the console
 * is captured, then compare the lines, the recorded sleeps and the resulting tree with exact
 * expectations. The fixture redirects the temporary folder and replaces the clock, so a test
 * neither waits nor touches the real temporary folder. One test runs the same archives with one
 * worker and with four and requires equal results.
 */
#include "archive/unpack.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "fs/tree_copy.hpp"
#include "support/raw_zip.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/zip_fixture.hpp"
#include "system/console.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::console_of;
using test_support::FixtureMember;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One pause as the console shows it: an announcement and five countdown lines. Six lines thus go
// with five sleeps of one second, which the tests count separately.
std::vector<std::string> countdown_lines() {
    return {"[解压] 等待5秒后继续...", "  5秒后继续...", "  4秒后继续...",
            "  3秒后继续...",          "  2秒后继续...", "  1秒后继续..."};
}

// Lists folders as well as files, relative to the folder and with forward slashes on every
// platform. The iterator does not descend into directory symlinks by default, so a link shows up
// as a single entry.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(e.path(), folder).generic_string());
    }
    // Directory iteration has no specified order; without sorting, the exact comparisons would
    // depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

// The system temporary folder pointed at a test folder, the countdown's sleeps recorded instead
// of waited, the log captured.
class ExtractionTest : public ::testing::Test {
  protected:
    std::vector<std::string> log_lines() const { return log.records(); }

    // Declaration order matters here: tmpdir is built from this folder's path, and it is undone
    // before this folder goes because members are destroyed in reverse.
    test_support::TempDir system_tmp;  // the system's temporary folder during the test
    test_support::TempDir work;        // archives and other inputs
    test_support::ScopedTempFolder tmpdir{system_tmp.path()};
    test_support::VirtualClock clock;
    // Refers into the clock, so it has to be declared after it, and clearing it clears the clock's
    // own record.
    std::vector<double>& sleeps = clock.sleeps;
    test_support::LogCapture log;
};

// A ".." is dropped, not resolved against the component before it: "a/../../x" gives a and x, not
// x alone. Drive letters and the server and share of a network path vanish as well, and a name may
// end up with no components at all.
TEST(MemberPathComponents, DropsPrefixesAndClimbingComponents) {
    using V = std::vector<std::string>;
    const struct {
        const char* name;
        // Passed in by each case instead of taken from the platform, so both conventions are
        // tested wherever the test runs.
        bool backslash_separates;
        V expected;
    } cases[] = {
        {"a/b/c.txt", false, V{"a", "b", "c.txt"}},
        {"../x", false, V{"x"}},
        {"/etc/x", false, V{"etc", "x"}},
        {"a/../../x", false, V{"a", "x"}},
        {"./a//b/./", false, V{"a", "b"}},
        {"C:/x", false, V{"x"}},
        {"c:x", false, V{"x"}},
        {"C:\\x", false, V{"\\x"}},  // "\" is an ordinary character here
        {"a\\..\\b", false, V{"a\\..\\b"}},
        {"//server/share/x", false, V{"x"}},
        {"C:\\x\\y", true, V{"x", "y"}},
        {"\\\\server\\share\\z", true, V{"z"}},
        {"a\\..\\..\\b/c", true, V{"a", "b", "c"}},
        {"..", false, V{}},
        {"/./../", false, V{}},
        {"", false, V{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_path_components(c.name, c.backslash_separates), c.expected) << c.name;
    }
}

TEST_F(ExtractionTest, PrintsEveryMemberAndProgressAtEachFiftyAndAtTheTotal) {
    std::vector<FixtureMember> members;
    // 120 is deliberately no multiple of 50, so the line at the total is distinct from the
    // periodic ones: progress is due at 50, 100 and 120.
    for (int i = 1; i <= 120; ++i) {
        members.push_back({"dir/f" + std::to_string(i), "content " + std::to_string(i)});
    }
    const auto zip = work.path() / "many.zip";
    test_support::write_zip(zip, members);

    std::optional<fs::path> folder;
    const auto console = console_of([&] { folder = _extract_zip_to_temp(zip); });

    std::vector<std::string> expected{"[解压] 找到 120 个文件需要解压到临时目录"};
    for (int i = 1; i <= 120; ++i) {
        expected.push_back("[解压] [" + std::to_string(i) + "/120] 正在解压: dir/f" +
                           std::to_string(i));
        if (i == 50 || i == 100 || i == 120) {
            expected.push_back("[解压] 已解压 " + std::to_string(i) + "/120 个文件...");
        }
    }
    expected.push_back("[解压] 解压完成，共成功解压 120/120 个文件");
    EXPECT_THAT(console, ElementsAreArray(expected));
    // The log receives just the opening and closing lines; the lines per member and the progress
    // lines go to the console alone.
    EXPECT_THAT(log_lines(), ElementsAre("INFO [解压] 找到 120 个文件需要解压到临时目录",
                                         "INFO [解压] 解压完成，共成功解压 120/120 个文件"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->parent_path(), system_tmp.path());
    // rfind with position 0 can match at the start only, so this is a prefix test; the rest of the
    // folder's name is left open.
    EXPECT_EQ(folder->filename().string().rfind("halvex_full_extract_", 0), 0u);
    EXPECT_EQ(read_file(*folder / "dir" / "f120"), "content 120");
    EXPECT_THAT(sleeps, IsEmpty());
}

// Names that climb, are absolute or carry a drive are not refused: they lose those parts and are
// written below the target.
TEST_F(ExtractionTest, HostileNamesLandInsideTheTargetAndLinksBecomePlainFiles) {
    const auto zip = work.path() / "hostile.zip";
    test_support::write_zip(zip, {{"../x", "1"},
                                  {"/etc/x", "2"},
                                  {"a/../../y", "3"},
                                  {"C:\\x", "4"},
                                  {"C:/z", "5"},
                                  {"b\\c", "6"},
                                  {"../../up/", ""},
                                  {"link", "/etc/passwd", ZIP_FL_ENC_UTF_8, true}});
    std::optional<fs::path> folder;
    console_of([&] { folder = _extract_zip_to_temp(zip); });
    ASSERT_TRUE(folder);
    struct Outcome {
        std::vector<std::string> entries;
        std::vector<std::pair<std::string, std::string>> files;  // path, content
    };
    // Where the backslash separates, "C:\x" and "../x" both become x and the later member wins, so
    // x holds 4. Elsewhere the backslash is part of the name, and the two stay separate files
    // holding 4 and 1.
    const Outcome expected =
        BACKSLASH_SEPARATES_MEMBER_NAMES
            // "C:\x" comes down to "x", written after "../x"; "b\c" is c in a folder b.
            ? Outcome{{"a", "a/y", "b", "b/c", "etc", "etc/x", "link", "up", "x", "z"},
                      {{"x", "4"}, {"etc/x", "2"}, {"a/y", "3"}, {"b/c", "6"}, {"z", "5"}}}
            : Outcome{{"\\x", "a", "a/y", "b\\c", "etc", "etc/x", "link", "up", "x", "z"},
                      {{"x", "1"}, {"etc/x", "2"}, {"a/y", "3"}, {"\\x", "4"}, {"z", "5"}}};
    EXPECT_THAT(entries_of(*folder), ElementsAreArray(expected.entries));
    for (const auto& [path, content] : expected.files) {
        EXPECT_EQ(read_file(*folder / path), content) << path;
    }
    // is_symlink looks at the entry itself. The member's data, which would be the link's target,
    // must end up as the plain content of the file.
    EXPECT_FALSE(fs::is_symlink(*folder / "link"));
    EXPECT_EQ(read_file(*folder / "link"), "/etc/passwd");
    // Nothing beside the extraction folder, and nothing in the archives' folder either.
    EXPECT_EQ(std::distance(fs::directory_iterator(system_tmp.path()), fs::directory_iterator()),
              1);
    EXPECT_THAT(entries_of(work.path()), ElementsAre("hostile.zip"));
}

// Calls extract_members directly, because the links must be in the target before extraction
// starts.
TEST_F(ExtractionTest, SymbolicLinksAlreadyInTheTargetAreNeverFollowed) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    test_support::TempDir target;
    test_support::TempDir outside;
    write_file(outside.path() / "victim", "original");
    fs::create_directory_symlink(outside.path(), target.path() / "dirlink");
    fs::create_symlink(outside.path() / "victim", target.path() / "filelink");
    const auto zip = work.path() / "links.zip";
    // The two ways to meet a link differ: as a folder on the way to a member it makes that member
    // fail, as the member's own final name it is replaced by a plain file.
    test_support::write_zip(
        zip,
        {{"dirlink/evil", "x"}, {"dirlink/sub/", ""}, {"filelink", "replaced"}, {"ok", "fine"}});
    ZipArchive archive(zip, NameEncoding::utf8);
    std::vector<std::string> failed;
    MemberSteps steps;
    steps.on_failure = [&](const ZipMember& m, const std::string&) { failed.emplace_back(m.name); };
    std::size_t extracted = 0;
    console_of([&] { extracted = extract_members(archive, target.path(), steps); });

    // filelink and ok; the two members below dirlink do not count.
    EXPECT_EQ(extracted, 2u);
    EXPECT_THAT(failed, ElementsAre("dirlink/evil", "dirlink/sub/"));
    EXPECT_THAT(entries_of(outside.path()), ElementsAre("victim"));
    // Writing through filelink instead of replacing it would have changed this file.
    EXPECT_EQ(read_file(outside.path() / "victim"), "original");
    EXPECT_FALSE(fs::is_symlink(target.path() / "filelink"));
    EXPECT_EQ(read_file(target.path() / "filelink"), "replaced");
    EXPECT_EQ(read_file(target.path() / "ok"), "fine");
}

TEST_F(ExtractionTest, FailedMembersAreReportedPausedAndSkipped) {
    // The checksum can only be judged at the end of the data, so with this size part of bad-crc is
    // already written when it fails, and the removal of partial files is really exercised.
    const std::string big(700000, 'b');  // more than one read buffer
    const auto zip = work.path() / "damaged.zip";
    test_support::write_zip(zip, {{"good", big},
                                  {"bad-crc", big},
                                  {"long", "0123456789"},
                                  {"..", "no name left"},
                                  {"good2", "g"}});
    // The value is patched in the local header and in the central directory alike, so the two
    // agree with each other and only the data contradicts them.
    test_support::patch_member_field(zip, "bad-crc", test_support::LOCAL_CRC,
                                     test_support::CENTRAL_CRC, 0xDEADBEEF);
    // Ten bytes of data against a declared size of four: the reader gives up as soon as more than
    // the declared size comes out.
    test_support::patch_member_field(zip, "long", test_support::LOCAL_SIZE,
                                     test_support::CENTRAL_SIZE, 4);

    std::optional<fs::path> folder;
    const auto console = console_of([&] { folder = _extract_zip_to_temp(zip); });

    const std::string crc_error = "解压文件 bad-crc 失败: CRC error";
    const std::string long_error =
        "解压文件 long 失败: member 'long' yields more than the 4 bytes it declares";
    const std::string empty_error = "解压文件 .. 失败: member name '..' leaves no file name";
    std::vector<std::string> expected{
        "[解压] 找到 5 个文件需要解压到临时目录", "[解压] [1/5] 正在解压: good",
        "[解压] [2/5] 正在解压: bad-crc", "[解压] ✗ 错误: " + crc_error};
    const auto pause = countdown_lines();
    // The pause follows each failed member at once, before the next member is announced.
    expected.insert(expected.end(), pause.begin(), pause.end());
    expected.push_back("[解压] [3/5] 正在解压: long");
    expected.push_back("[解压] ✗ 错误: " + long_error);
    expected.insert(expected.end(), pause.begin(), pause.end());
    expected.push_back("[解压] [4/5] 正在解压: ..");
    expected.push_back("[解压] ✗ 错误: " + empty_error);
    expected.insert(expected.end(), pause.begin(), pause.end());
    // good2 is the fifth of five and succeeds, yet no progress line follows: progress goes by the
    // count of successes, here 2, not by the position in the archive.
    expected.push_back("[解压] [5/5] 正在解压: good2");
    expected.push_back("[解压] 解压完成，共成功解压 2/5 个文件");  // no "已解压 n/5" line
    EXPECT_THAT(console, ElementsAreArray(expected));
    EXPECT_THAT(log_lines(), ElementsAre("INFO [解压] 找到 5 个文件需要解压到临时目录",
                                         "ERROR [解压] " + crc_error, "ERROR [解压] " + long_error,
                                         "ERROR [解压] " + empty_error,
                                         "INFO [解压] 解压完成，共成功解压 2/5 个文件"));
    // Three failures with five one-second sleeps each.
    EXPECT_EQ(sleeps, std::vector<double>(15, 1.0));
    ASSERT_TRUE(folder);
    // Partly written files of failed members are removed.
    EXPECT_THAT(entries_of(*folder), ElementsAre("good", "good2"));
    EXPECT_EQ(read_file(*folder / "good"), big);
}

// Every file below `folder` with its content, and every folder, sorted.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(e.path(), folder).generic_string();
        // The slash or the equals sign tells a folder from an empty file, so comparing two such
        // lists compares structure and contents together.
        tree.push_back(e.is_directory() ? name + "/" : name + "=" + read_file(e.path()));
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

// Whatever the number of workers, one archive gives the same console lines, pauses and tree:
// each member's outcome is reported at its place in member order, and members whose order
// matters (one name twice, a file where another member needs a folder) are written in order.
TEST_F(ExtractionTest, WorkersKeepMemberOrderAndTheResultOfOneByOne) {
    using test_support::RawMember;
    std::vector<RawMember> many;
    for (int i = 0; i < 300; ++i) {
        // Sizes run from 0 to 499 bytes and the fill letter changes with the index, so mixed-up
        // contents show. Member 299 goes to d5 with 299 * 37 % 500 = 63 letters n.
        many.push_back({fmt::format("d{}/f{}.txt", i % 7, i),
                        std::string(static_cast<std::size_t>(i * 37 % 500), 'a' + i % 26)});
    }
    // Indexes count from 0: these are f10 in d3 (10 % 7) and f250 in d5 (250 % 7).
    many[10].crc = 0xDEADBEEF;
    many[250].crc = 0xDEADBEEF;
    const struct {
        const char* label;
        std::vector<RawMember> members;
        std::vector<std::string> failed;     // in member order
        std::vector<std::string> some_tree;  // entries the result holds
    } cases[] = {
        {"independent members, two damaged",
         many,
         {"d3/f10.txt", "d5/f250.txt"},
         {"d0/f0.txt=", "d5/f299.txt=" + std::string(299 * 37 % 500, 'a' + 299 % 26)}},
        // The first copy is long: written by another worker at the same time, it would outlast
        // the second.
        {"one name twice",
         {{"dup", std::string(8 << 20, 'f')}, {"other", "o"}, {"dup", "second"}},
         {},
         {"dup=second"}},
        {"a file where a folder is needed",
         {{"same", "file"}, {"x", "x"}, {"same/inner", "inner"}},
         {"same/inner"},
         {"same=file", "x=x"}},
    };
    // The limit outlives the test, so a destructor sets it back to 0 even when a failed ASSERT
    // returns early.
    struct ResetWorkers {
        ~ResetWorkers() { set_extraction_worker_limit_for_testing(0); }
    } reset;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto zip = work.path() / "case.zip";
        write_file(zip, test_support::raw_zip(c.members));
        std::vector<std::string> consoles[2];
        std::vector<std::string> trees[2];
        std::vector<std::vector<std::string>> failures(2);
        std::vector<double> pauses[2];
        for (int run = 0; run < 2; ++run) {
            // Run 0 with a single worker is the reference that run 1 with up to four workers has
            // to match.
            set_extraction_worker_limit_for_testing(run == 0 ? 1 : 4);
            const fs::path target = work.path() / "target";  // one path: failures name it
            // Files left by the previous run could hide a member that this run failed to write.
            fs::remove_all(target);
            fs::create_directory(target);
            ZipArchive archive(zip, NameEncoding::utf8);
            MemberSteps steps;
            steps.on_success = [](const ZipMember& m, std::size_t n) {
                console_line(fmt::format("ok {} {}", n, m.name));
            };
            // Neither callback takes a lock, so the test relies on extract_members calling them
            // one at a time, whatever the number of workers.
            steps.on_failure = [&](const ZipMember& m, const std::string& what) {
                failures[run].emplace_back(m.name);
                console_line("failed " + std::string(m.name) + ": " + what);
            };
            sleeps.clear();
            consoles[run] = console_of([&] { extract_members(archive, target, steps); });
            trees[run] = tree_of(target);
            pauses[run] = sleeps;
        }
        // Only the reference run is held against fixed values; the comparisons below carry them
        // over to the other run.
        EXPECT_EQ(failures[0], c.failed);
        for (const std::string& entry : c.some_tree) {
            EXPECT_THAT(trees[0], ::testing::Contains(entry));
        }
        EXPECT_EQ(consoles[1], consoles[0]);
        EXPECT_EQ(trees[1], trees[0]);
        EXPECT_EQ(pauses[1], pauses[0]);
    }
    // A damaged member's failure stands right after its own line.
    set_extraction_worker_limit_for_testing(4);
    const auto zip = work.path() / "case.zip";
    write_file(zip, test_support::raw_zip(many));
    ZipArchive archive(zip, NameEncoding::utf8);
    MemberSteps steps;
    steps.on_failure = [](const ZipMember& m, const std::string&) {
        console_line("failed " + std::string(m.name));
    };
    test_support::TempDir target;
    const auto console = console_of([&] { extract_members(archive, target.path(), steps); });
    const auto at = std::find(console.begin(), console.end(), "failed d5/f250.txt");
    // Has to stop the test here: the next line reads the element before the one found.
    ASSERT_NE(at, console.end());
    // Member 250 counted from 0 is announced as 251.
    EXPECT_EQ(*(at - 1), "[解压] [251/300] 正在解压: d5/f250.txt");
}

TEST_F(ExtractionTest, ArchiveThatCannotBeReadIsFatalAndLeavesNoFolder) {
    const auto not_zip = work.path() / "not.zip";
    write_file(not_zip, "plain text that is certainly not a ZIP archive at all");
    const auto bad_name = work.path() / "bad-name.zip";
    // The name is split into two literals because a hex escape would otherwise swallow the letters
    // b and e. Byte 0x81 cannot start a UTF-8 character, and the sound member in front does not
    // save the archive.
    test_support::write_zip(bad_name, {{"fine", "1"},
                                       {"\x81"
                                        "ber",
                                        "2", ZIP_FL_ENC_CP437}});
    const struct {
        fs::path zip;
        std::string exc;
    } cases[] = {
        {not_zip, "Not a zip archive"},
        {bad_name, "member name is not valid UTF-8 (entry 2)"},
        {work.path() / "missing.zip", "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zip.string());
        sleeps.clear();
        // Preset to a value, so that an empty result shows that the call returned nothing, not
        // that it was never assigned.
        std::optional<fs::path> folder{fs::path("unset")};
        const auto console = console_of([&] { folder = _extract_zip_to_temp(c.zip); });
        EXPECT_FALSE(folder);
        const std::string error_msg = "解压更新包到临时目录失败: " + c.exc;
        std::vector<std::string> expected{"[解压] ✗ 严重错误: " + error_msg};
        const auto pause = countdown_lines();
        expected.insert(expected.end(), pause.begin(), pause.end());
        EXPECT_THAT(console, ElementsAreArray(expected));
        // The log gathers the lines of all cases, so only its last line belongs to this one.
        EXPECT_EQ(log_lines().back(), "ERROR " + error_msg);
        EXPECT_EQ(sleeps, std::vector<double>(5, 1.0));
        EXPECT_THAT(entries_of(system_tmp.path()), IsEmpty());
    }
}

// No members is a success with an empty folder, distinct from the missing folder that stands for
// failure. A total of 0 gives no progress line.
TEST_F(ExtractionTest, EmptyArchiveGivesAnEmptyFolder) {
    const auto zip = work.path() / "empty.zip";
    test_support::write_zip(zip, {});
    std::optional<fs::path> folder;
    const auto console = console_of([&] { folder = _extract_zip_to_temp(zip); });
    EXPECT_THAT(console, ElementsAre("[解压] 找到 0 个文件需要解压到临时目录",
                                     "[解压] 解压完成，共成功解压 0/0 个文件"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_THAT(entries_of(*folder), IsEmpty());
}

// What unpacking writes is the declared sizes plus a block per member, folders included; the
// needs of one file system add up, and a refusal names the folder, the bytes needed and free.
TEST_F(ExtractionTest, FreeSpaceIsCheckedPerFileSystemFromTheDeclaredSizes) {
    const auto zip = work.path() / "sizes.zip";
    test_support::write_zip(zip, {{"d/", ""}, {"d/a.bin", std::string(10000, 'a')}, {"b", "bb"}});
    {
        ZipArchive archive(zip, NameEncoding::utf8);
        // The folder d/ adds no bytes of its own but still counts for one of the three blocks.
        EXPECT_EQ(unpacked_bytes(archive), 10000 + 2 + 3 * FILE_SYSTEM_BLOCK);
    }

    // The sum tested below only arises if both folders share a file system; otherwise each need
    // would fit by itself.
    ASSERT_TRUE(temp_folder::same_file_system(work.path(), system_tmp.path()));
    const std::uint64_t available = fs::space(work.path()).available;
    ASSERT_GT(available, 1u << 20);
    // One such need fits and two do not: with 1000 bytes free, 750 passes and 1500 is refused.
    // Dividing before multiplying keeps the product from overflowing.
    const std::uint64_t most = available / 4 * 3;  // leaves room for other writers meanwhile
    EXPECT_NO_THROW(require_free_space({{work.path(), most}}));
    const auto refusal = [](const std::vector<SpaceNeed>& needs) -> std::string {
        try {
            require_free_space(needs);
        } catch (const InsufficientSpace& e) {
            return e.what();
        }
        // Returned as text, so a missing exception fails the comparisons with a readable message.
        return "no refusal";
    };
    const std::string twice = refusal({{work.path(), most}, {system_tmp.path(), most}});
    EXPECT_TRUE(twice.starts_with("磁盘空间不足: " + work.path().string() + " 所在的文件系统需要 " +
                                  std::to_string(2 * most) + " 字节，只有 "))
        << twice;
    // The number of free bytes between the two checked parts is left out, as it may change while
    // the test runs.
    EXPECT_TRUE(twice.ends_with(" 字节可用")) << twice;
    // Needs too large to add up saturate instead of wrapping round to a small number.
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    // Wrapped round, the sum would be 1 and would pass; saturated, it stays at the maximum, which
    // the refusal must name.
    EXPECT_NE(refusal({{work.path(), all}, {work.path(), 2}}).find(std::to_string(all)),
              std::string::npos);
}

}  // namespace
}  // namespace updater
