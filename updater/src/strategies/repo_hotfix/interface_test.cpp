/*
 * Runs the interface and bundle functions on small file trees below the working directory and
 * compares return values, file contents and log records. Two ways of reading are kept apart:
 * bundle files go through the commented-JSON codec, which takes comments and trailing commas,
 * while the installation's own interface files must be strict JSON. Where warnings are compared as
 * an ordered list, one too many fails the test just as a missing one does. The tests that loop
 * over cases either open a log capture per case or let the fixture's log add up across the loop.
 */
#include "strategies/repo_hotfix/interface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "strategies/repo_hotfix/repo_hotfix_test_fixture.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
namespace cj = commented_json;
using test_support::read_file;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Duplicates are judged by the raw text, not by the folder it leads to. The second
// "{PROJECT_DIR}/resource/base" is dropped, but the plain "resource/base" is a different text for
// the same folder and so gives a fourth result.
TEST_F(RepoHotfixTest, ResourceFoldersComeFromPathListsTakenOnceEach) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    // backup/old has to exist: a folder that is missing, like missing/dir below, is left out
    // without a warning, and the backup check would then go untested.
    for (const char* folder : {"resource/base", "a/res", "b/res", "backup/old", "linked_out"}) {
        fs::create_directories(at(folder));
    }
    test_support::TempDir outside;
    fs::create_directory_symlink(outside.path(), at("res_link"));
    // The odd entries (a number, a bare string, a "path" that is no list, an object without
    // "path") are passed over silently; one bad entry must not cost the valid ones after it.
    const auto interface = cj::loads(R"({
        "resource": [
            {"path": ["{PROJECT_DIR}/resource/base", "./a//res/", 7, "missing/dir"]},
            "not an object",
            {"path": "not a list"},
            {"path": ["{PROJECT_DIR}/resource/base", "b/res", "resource/base"]},
            {"name": "no path"},
            {"path": ["{PROJECT_DIR}", "backup/old", "res_link", "resource/../.."]}
        ]
    })");
    EXPECT_THAT(_get_resource_dirs_from_interface(interface),
                ElementsAre(fs::path("resource/base"), fs::path("a/res"), fs::path("b/res"),
                            fs::path("resource/base")));
    // The messages show the normalised path: "{PROJECT_DIR}" becomes "." and "resource/../.."
    // becomes "..". res_link looks like an inner folder and is refused only because its target is
    // resolved.
    EXPECT_THAT(log.messages("WARNING"),
                ElementsAre("[步骤5] 资源目录为安装根目录本身，跳过: .",
                            "[步骤5] 资源目录位于 backup 目录内，跳过: backup/old",
                            "[步骤5] 资源目录不在安装目录内，跳过: res_link",
                            "[步骤5] 资源目录不在安装目录内，跳过: .."));

    // A missing "resource" key and one that is not a list both mean no folders; only a top-level
    // value that is not an object throws.
    EXPECT_THAT(_get_resource_dirs_from_interface(cj::json::object()), IsEmpty());
    EXPECT_THAT(_get_resource_dirs_from_interface(cj::loads(R"({"resource": {}})")), IsEmpty());
    EXPECT_THROW(_get_resource_dirs_from_interface(cj::loads("[1]")), std::runtime_error);
}

TEST_F(RepoHotfixTest, InterfaceDataPrefersANonEmptyJsonc) {
    const fs::path bundle = at("bundle/B");
    fs::create_directories(bundle);
    // "Non-empty" is about the parsed value, not the text: a comment followed by {} is still
    // empty, so the first case falls through to interface.json. An empty array counts as empty
    // too, and the result is then an empty object, not the array.
    const struct {
        const char* jsonc;  // nullptr: no file
        const char* json;
        std::string expected;
    } cases[] = {
        {"// only a comment\n{}", R"({"from": "json"})", R"({"from":"json"})"},
        {R"({"from": "jsonc",})", R"({"from": "json"})", R"({"from":"jsonc"})"},
        {nullptr, "[]", "{}"},
        {nullptr, nullptr, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The cases share one bundle folder, so files left by the previous case must go first;
        // removing a file that is not there is no error.
        fs::remove(bundle / "interface.jsonc");
        fs::remove(bundle / "interface.json");
        if (c.jsonc)
            write_file(bundle / "interface.jsonc", c.jsonc);
        if (c.json)
            write_file(bundle / "interface.json", c.json);
        const InterfaceData data = _load_interface_data(bundle);
        // Both candidates are listed even when neither exists, because the version stamp later
        // tries the same list again.
        EXPECT_THAT(data.interface_paths,
                    ElementsAre(bundle / "interface.jsonc", bundle / "interface.json"));
        EXPECT_EQ(data.data.dump(), c.expected);
    }
    // One warning for each of the last two cases, where no candidate had a usable value; the log
    // covers the whole loop.
    EXPECT_THAT(log.messages("WARNING"), ElementsAre("[步骤5] 未找到有效的 interface 配置文件",
                                                     "[步骤5] 未找到有效的 interface 配置文件"));
}

TEST_F(RepoHotfixTest, VersionStampRewritesTheFirstNonEmptyCandidateInPlainIndentedJson) {
    const fs::path jsonc = at("interface.jsonc"), json = at("interface.json");
    // The input has both comment styles and trailing commas, none of which survive the rewrite.
    // Key order does: "version" stays second instead of moving to the end.
    write_file(jsonc, R"(// 注释
{
    "name": "名字", /* block */
    "version": "1.0",
    "resource": [{"path": ["{PROJECT_DIR}/r"],}],
    "empty": {}, "list": [],
})");
    write_file(json, R"({"version": "untouched"})");
    // A hard link to the old file keeps the old text: the file is replaced, not rewritten.
    fs::create_hard_link(jsonc, at("old_link"));

    // The first candidate that qualifies ends the search, so interface.json keeps its old version.
    EXPECT_TRUE(_update_interface_version({jsonc, json}, Json("2.0-版")));
    EXPECT_EQ(read_file(jsonc),
              "{\n"
              "    \"name\": \"名字\",\n"
              "    \"version\": \"2.0-版\",\n"
              "    \"resource\": [\n"
              "        {\n"
              "            \"path\": [\n"
              "                \"{PROJECT_DIR}/r\"\n"
              "            ]\n"
              "        }\n"
              "    ],\n"
              "    \"empty\": {},\n"
              "    \"list\": []\n"
              "}");
    EXPECT_EQ(read_file(json), R"({"version": "untouched"})");
    EXPECT_THAT(read_file(at("old_link")), HasSubstr("// 注释"));
    EXPECT_THAT(log.messages("INFO"),
                ElementsAre("[步骤5] 开始更新 interface 配置文件中的版本号为: 2.0-版",
                            "[步骤5] 版本号更新成功: interface.jsonc (1.0 -> 2.0-版)"));
}

TEST_F(RepoHotfixTest, VersionStampAppendsAMissingVersionAndReportsWhenNothingQualifies) {
    const fs::path jsonc = at("interface.jsonc"), json = at("interface.json");
    write_file(jsonc, "");  // reads as an empty object: passed over
    write_file(json, R"({"name": "n"})");
    // An empty version is still a version: it is written as "" and the call reports success. The
    // file had none before, so the log gives the old one as "unknown" and the key lands after
    // "name".
    EXPECT_TRUE(_update_interface_version({jsonc, json}, Json("")));
    EXPECT_EQ(read_file(json), "{\n    \"name\": \"n\",\n    \"version\": \"\"\n}");
    EXPECT_THAT(log.messages("INFO"), ::testing::Contains("[步骤5] 版本号更新成功: interface.json "
                                                          "(unknown -> )"));

    // Only the empty interface.jsonc is left, so nothing qualifies, and that file must not be
    // touched either.
    fs::remove(json);
    EXPECT_FALSE(_update_interface_version({jsonc, json}, Json("3")));
    EXPECT_THAT(log.messages("WARNING"),
                ElementsAre("[步骤5] 未能更新 interface 配置文件中的版本号"));
    EXPECT_EQ(read_file(jsonc), "");

    // An array with an element is non-empty and is therefore chosen, but it cannot hold a
    // "version" key. The call throws before writing, so the text stays as it was.
    write_file(json, "[1]");
    EXPECT_THROW(_update_interface_version({jsonc, json}, Json("3")), std::runtime_error);
    EXPECT_EQ(read_file(json), "[1]");
}

TEST_F(RepoHotfixTest, BundleLookup) {
    if (test_support::ON_WINDOWS) {
        GTEST_SKIP()
            << "cases assume POSIX paths: \"bundle/../..\" does not exist while \"bundle\" "
               "is missing (Windows folds \"..\" before it looks), and paths are listed "
               "without the doubled backslashes of their quoted form";
    }
    // The table is built on this folder's path, though each case runs in a folder of its own. It
    // serves as a placeholder that the loop swaps for the real working directory in expected paths
    // and messages.
    const fs::path r = fs::current_path();
    const std::string not_found = "[步骤4] 未找到有效的 interface 配置文件或 bundle 路径";
    const std::string no_name = "[步骤4] interface 配置中未找到 bundle 名称 (name 字段)";
    // Warnings are listed in the order of the search. For "../..", bundle/../.. does not exist
    // because bundle is missing, while <root>/../.. does and is refused as outside; the lookup
    // then still reports both paths it tried.
    const struct {
        std::string what;
        std::map<std::string, std::string> files;  // a name ending in "/" is a folder
        std::optional<fs::path> bundle;
        std::vector<std::string> warnings;
    } cases[] = {
        {"bundle/<name> before <name>",
         {{"interface.json", R"({"name": "B"})"}, {"bundle/B/", ""}, {"B/", ""}},
         r / "bundle" / "B",
         {}},
        {"<name> at the root, also a file",
         {{"interface.json", R"({"name": "B"})"}, {"B", "a file"}},
         r / "B",
         {}},
        {"json without a name, then a strict jsonc",
         {{"interface.json", R"({"name": ""})"},
          {"interface.jsonc", R"({"name": "B"})"},
          {"bundle/B/", ""}},
         r / "bundle" / "B",
         {no_name}},
        {"no bundle for the name",
         {{"interface.json", R"({"name": "B", "version": "1"})"}},
         std::nullopt,
         {"[步骤4] bundle 名称存在但路径不存在: ['" + (r / "bundle" / "B").string() + "', '" +
              (r / "B").string() + "']",
          not_found}},
        {"a bundle outside the installation",
         {{"interface.json", R"({"name": "../.."})"}},
         std::nullopt,
         {"[步骤4] bundle 路径不在安装目录内，跳过: " + (r / "../..").string(),
          "[步骤4] bundle 名称存在但路径不存在: ['" + (r / "bundle" / "../..").string() + "', '" +
              (r / "../..").string() + "']",
          not_found}},
        {"nothing at all", {}, std::nullopt, {not_found}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: locals are destroyed in reverse, so the working directory is released
        // before the folder it points to is removed.
        test_support::TempDir case_root;
        test_support::ScopedCurrentDir cwd(case_root.path());
        test_support::LogCapture case_log;
        for (const auto& [name, content] : c.files) {
            if (name.ends_with('/')) {
                fs::create_directories(case_root.path() / name);
            } else {
                write_file(case_root.path() / name, content);
            }
        }
        // An empty metadata object is enough, since the name comes from the interface files alone.
        const auto bundle = _get_bundle_path_from_metadata(Json::object());
        const fs::path here = fs::current_path();
        // Moves the expected path to this case's folder: r/bundle/B becomes bundle/B relative to
        // r, then here/bundle/B.
        const auto expected =
            c.bundle ? std::optional<fs::path>(here / fs::relative(*c.bundle, r)) : std::nullopt;
        EXPECT_EQ(bundle, expected);
        std::vector<std::string> warnings;
        for (std::string w : c.warnings) {
            // A message may name the root more than once, as the one listing both tried paths
            // does, so the replacement repeats. Each search starts one past the last hit; this
            // `at` hides the fixture's path helper within the loop.
            for (auto at = w.find(r.string()); at != std::string::npos;
                 at = w.find(r.string(), at + 1)) {
                w.replace(at, r.string().size(), here.string());
            }
            warnings.push_back(w);
        }
        EXPECT_THAT(case_log.messages("WARNING"), ElementsAreArray(warnings));
    }
}

TEST_F(RepoHotfixTest, RootInterfaceFilesAreReadAsStrictJson) {
    // The bundle exists, so a case that gives no path can only have failed on reading the
    // interface file.
    fs::create_directories(root.path() / "bundle" / "B");
    // The invalid byte is at position 10 counted from zero: {"name": " takes up 0 to 9. The last
    // two texts are valid JSON and fail on their type.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"// comment\n{\"name\": \"B\"}", "parse error"},
        {"{\"name\": \"B\",}", "parse error"},
        {"\xEF\xBB\xBF{\"name\": \"B\"}", "Unexpected UTF-8 BOM"},
        {"{\"name\": \"\xFF\"}", "'utf-8' codec can't decode byte 0xff in position 10"},
        {"[\"B\"]", "the interface document is not a JSON object"},
        {"{\"name\": 5}", "the bundle name is not text: 5"},
    };
    const std::string path = (fs::current_path() / "interface.jsonc").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test_support::LogCapture case_log;
        write_file(root.path() / "interface.jsonc", c.text);
        EXPECT_FALSE(_get_bundle_path_from_metadata(Json::object()));
        const auto warnings = case_log.messages("WARNING");
        // The read failure comes first, then the closing warning that nothing was found; the
        // absent interface.json adds none. The assertion stops the test before warnings[0] is read
        // from an empty list.
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_THAT(warnings[0],
                    ::testing::StartsWith("[步骤4] 读取 interface 文件失败: " + path + " -> "));
        EXPECT_THAT(warnings[0], HasSubstr(c.reason));
    }
}

TEST_F(RepoHotfixTest, ConfigFilesAreReadThroughTheCommentedJsonReader) {
    const fs::path file = root.path() / "interface.jsonc";
    EXPECT_EQ(_read_config_file(file), commented_json::json::object());  // missing: no record
    EXPECT_THAT(log.records(), IsEmpty());

    write_file(file, "// head\n{\"a\": [1, 2,], /* b */ \"b\": \"名\",}\n");
    EXPECT_EQ(_read_config_file(file).dump(), R"({"a":[1,2],"b":"名"})");
    // The reader does not insist on an object; checking the type is left to its callers.
    write_file(file, "[0]");
    EXPECT_EQ(_read_config_file(file), commented_json::json::parse("[0]"));
    EXPECT_THAT(log.records(), IsEmpty());

    // A million nested arrays must end as an ordinary error record, not exhaust the call stack.
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    for (const std::string& bad :
         std::vector<std::string>{"", "\xEF\xBB\xBF{}", "{\"a\": \"\xC3\"}", "{", deep}) {
        // Keeps the trace short, as the deep text is two million characters long.
        SCOPED_TRACE(bad.substr(0, 16));
        test_support::LogCapture case_log;
        write_file(file, bad);
        EXPECT_EQ(_read_config_file(file), commented_json::json::object());
        const auto errors = case_log.messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], ::testing::StartsWith("读取配置文件失败 " + file.string() + ": "));
    }
}

}  // namespace
}  // namespace updater
