// End-to-end: the real HalvexUpdater in a fresh installation root.
#include <gtest/gtest.h>

#include <regex>

#include "support/program_runner.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::TempDir;

const fs::path UPDATER = HALVEX_UPDATER_BIN;
// Compared as the very start of the console output, so anything printed ahead of the menu fails
// the test.
const std::string MENU = "1. 更新模式 / Standard update\n2. 恢复模式 / Recovery update\n";

// The log's records as "LEVEL message" (continuation lines of a record are kept).
std::vector<std::string> records_of(const TempDir& root) {
    return test_support::log_records(root.path() / "debug" / "updater.log");
}

TEST(UpdaterEntry, StartUpWritesTheBannerAndArgvAndTheMenuTakesExactAnswersOnly) {
    // Answers are not trimmed: " 1" and "1 " are as invalid as "3".
    for (const std::string answer : {" 1", "1 ", "", "3"}) {
        SCOPED_TRACE("answer '" + answer + "'");
        TempDir root;
        // The first newline ends the answer, the second satisfies the Enter pause. The unknown
        // argument does not keep the menu from appearing.
        const auto result = run_program(UPDATER, {"menu-please"}, root.path(), answer + "\n\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out,
                  MENU + "无效输入 / Invalid input\n按回车键继续... / Press Enter to continue...");
        EXPECT_EQ(result.err, "");
        const auto records = records_of(root);
        ASSERT_EQ(records.size(), 2u);
        // The banner is a single record that spans several lines. A pattern is needed because its
        // time changes with each run.
        EXPECT_TRUE(std::regex_match(
            records[0], std::regex("INFO \n={60}\n\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "
                                   "更新程序启动\n={60}")))
            << records[0];
        EXPECT_EQ(records[1],
                  "INFO 更新程序启动, argv=['" + UPDATER.string() + "', 'menu-please']");
    }
}

TEST(UpdaterEntry, DirectRunRecordStandsBeforeTheBanner) {
    TempDir root;
    // The invalid menu answer "x" ends the run without an update, so the log holds just the
    // start-up records.
    const auto result = run_program(UPDATER, {"-d", "x"}, root.path(), "x\n\n");
    EXPECT_EQ(result.status, 0);
    const auto records = records_of(root);
    ASSERT_EQ(records.size(), 3u);
    // Only -d is listed for handing on; the other argument, x, is left out.
    EXPECT_EQ(records[0], "INFO 启动参数检测到直接运行标志，即将向 Halvex 透传: ['-d']");
    EXPECT_TRUE(records[1].starts_with("INFO \n===="));
}

TEST(UpdaterEntry, EndOfInputReachesTheTopLevelFailureHandler) {
    // The empty input fails at the menu. With "x\n" the menu gets its invalid answer, and the
    // input ends at the pause that follows.
    for (const std::string input : {"", "x\n"}) {  // at the menu, at the Enter pause
        SCOPED_TRACE("input '" + input + "'");
        TempDir root;
        const auto result = run_program(UPDATER, {}, root.path(), input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        const std::string message = "更新程序发生未捕获的异常: EndOfInput: EOF when reading a line";
        // The handler pauses for Enter itself, with the input already at its end; that second end
        // of input must not change the status or add another message.
        EXPECT_TRUE(
            result.out.ends_with("\n" + message + "\n按回车键退出... / Press Enter to exit..."))
            << result.out;
        EXPECT_EQ(records_of(root).back(), "ERROR " + message);
    }
}

TEST(UpdaterEntry, UpdateOptionsThatDoNotParseEndWithStatusTwoBeforeAnythingRuns) {
    TempDir root;
    const auto result =
        run_program(UPDATER, {"-update", "--shutdown-timeout", "abc"}, root.path(), "\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("usage: "), std::string::npos);
    EXPECT_NE(result.err.find("--shutdown-timeout: invalid float value: 'abc'"), std::string::npos);
    // Logging starts before the options are parsed, so these two records exist even though the run
    // is refused.
    EXPECT_EQ(records_of(root).size(), 2u);  // banner and argv only
    EXPECT_FALSE(fs::exists(root.path() / "update"));
}

TEST(UpdaterEntry, StartUpFailureEndsWithStatusOneAndTheReasonOnly) {
    TempDir root;
    // A file named debug keeps the log folder from being created, which makes start-up itself
    // fail.
    test_support::write_file(root.path() / "debug", "a file in the way");
    const auto result = run_program(UPDATER, {"-generate-metadata"}, root.path(), "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    // The requested command would have created this folder, so its absence shows that start-up
    // failed before the command ran.
    EXPECT_FALSE(fs::exists(root.path() / "update"));
}

TEST(UpdaterEntry, GenerateMetadataWritesIntoTheNamedFolderOrTheDefaultOne) {
    TempDir root;
    auto result =
        run_program(UPDATER, {"-generate-metadata", "samples/here", "ignored"}, root.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "samples" / "here"),
                            fs::directory_iterator()),
              4);
    // Must be checked before the second run, which creates this very folder.
    EXPECT_FALSE(fs::exists(root.path() / "update"));

    result = run_program(UPDATER, {"-generate-metadata"}, root.path());
    EXPECT_EQ(result.status, 0);
    const fs::path folder = root.path() / "update" / "new_version";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4);
    // The folder's path as a pattern: Windows paths hold backslashes.
    const std::string written = std::regex_replace((folder / "metadata_").string(),
                                                   std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The 32 hex digits are matched by shape because the test cannot know them. In the escaping
    // above, "$&" stands for the matched character and the backslash before it is literal, so a
    // dot in the path becomes "\." and matches only a dot.
    EXPECT_TRUE(std::regex_search(result.out,
                                  std::regex("^生成元数据: " + written + "[0-9a-f]{32}\\.json\n")))
        << result.out;
}

}  // namespace
