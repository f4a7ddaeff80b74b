// The commented-json tool, run in-process, and the JSON encoding of --comments FILE.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli.hpp"
#include "comments_file.hpp"

namespace commented_json::tool {
namespace {

namespace fs = std::filesystem;

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Gives each test its own temporary directory. The name joins the run's seed with the test's name,
// so tests of this fixture do not find each other's files.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("commented_json_cli_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the tool opens the file. Using a name again overwrites the old content,
        // which the loops below rely on.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Runs the tool on string streams, so a test sees the exit status, the output and the messages
    // separately. The input matters only when args name no file.
    static Result run_tool(const std::vector<std::string>& args, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        const int status = run(args, in, out, err);
        return {status, out.str(), err.str()};
    }

    fs::path dir_;
};

// One text for several features: a line and a block comment, trailing commas in both kinds of
// container, keys out of sorted order, and a two-byte UTF-8 character for --ensure-ascii.
const std::string INPUT = "// settings\n{\"b\": [1, 2,], /* x */ \"a\": \"\xC3\xA9\",}\n";

TEST_F(Cli, WritesWithTheWritersOptions) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "{\"b\": [1, 2], \"a\": \"\xC3\xA9\"}\n"},
        {{"--indent", "2"}, "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": \"\xC3\xA9\"\n}\n"},
        {{"--indent-text", "\t", "--sort-keys", "--ensure-ascii"},
         "{\n\t\"a\": \"\\u00e9\",\n\t\"b\": [\n\t\t1,\n\t\t2\n\t]\n}\n"},
        {{"--separators", ",", ":", "--trailing-comma"}, "{\"b\":[1,2,],\"a\":\"\xC3\xA9\",}\n"},
        {{"--check"}, ""},
    };
    for (const auto& c : cases) {
        const Result r = run_tool(c.args, INPUT);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Indent 0 still breaks lines, which sets it apart from giving no indent at all; this run also
    // covers reading from a file.
    const Result from_file = run_tool({"--indent", "0", file("in.jsonc", INPUT)});
    EXPECT_EQ(from_file.out, "{\n\"b\": [\n1,\n2\n],\n\"a\": \"\xC3\xA9\"\n}\n");
}

TEST_F(Cli, CommentsFileForms) {
    const std::string value = "{\"list\": [10, 20], \"n\": 1}";
    // The comments come as a plain string for the head of the document, an object keyed by member
    // name, a list of [key, comment] pairs, or a pair of head and mapping. Only the list of pairs
    // can hold number keys. In the third case 1 matches the array position while "1" does not, so
    // the text key is reported as unused under the path list.1.
    const struct {
        std::string comments;
        std::string out;
        std::string err;
    } cases[] = {
        {R"("head")", "// head\n{\n  \"list\": [\n    10,\n    20\n  ],\n  \"n\": 1\n}\n", ""},
        {R"({"n": "N", "zz": "?"})",
         "{\n  \"list\": [\n    10,\n    20\n  ],\n  // N\n  \"n\": 1\n}\n",
         "warning: Unused comment with key: zz\n"},
        {R"([["list", [[1, "second"], ["1", "text key"]]]])",
         "{\n  \"list\": [\n    10,\n    // second\n    20\n  ],\n  \"n\": 1\n}\n",
         "warning: Unused comment with key: list.1\n"},
        {R"(["top", {"list": ["L", [[0, "first"]]]}])",
         "// top\n{\n  // L\n  \"list\": [\n    // first\n    10,\n    20\n  ],\n  \"n\": 1\n}\n",
         ""},
    };
    for (const auto& c : cases) {
        const Result r =
            run_tool({"--indent", "2", "--comments", file("c.json", c.comments)}, value);
        EXPECT_EQ(r.status, 0) << c.comments << r.err;
        EXPECT_EQ(r.out, c.out) << c.comments;
        EXPECT_EQ(r.err, c.err) << c.comments;
    }
    // Without an indent there is no line of its own for a comment, so the tool warns, writes the
    // value alone and still succeeds.
    const Result flat = run_tool({"--comments", file("c.json", "\"x\"")}, "[1]");
    EXPECT_EQ(flat.status, 0);
    EXPECT_EQ(flat.out, "[1]\n");
    EXPECT_EQ(flat.err, "warning: Can't add comments to non-indented JSON\n");
}

TEST_F(Cli, EditsKeepTheTextsLayout) {
    const std::string text =
        "// settings\n{\n    \"a.b\": 1, // dotted\n    \"list\": [1, 2],\n}\n";
    // The second case chains two edits: the new object is laid out with the text's four spaces,
    // the comma and "// dotted" stay behind its closing brace, and list then shrinks to [2]. The
    // third appends a member and keeps the trailing comma style. The last shows that deleting a
    // member takes the comment on its line along.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--set", "list.1=\"x\""},
         "// settings\n{\n    \"a.b\": 1, // dotted\n    \"list\": [1, \"x\"],\n}\n"},
        {{"--set", R"(["a.b"]={"k": [true]})", "--delete", "list.0"},
         "// settings\n{\n    \"a.b\": {\n        \"k\": [\n            true\n        ]\n    }, // "
         "dotted\n    \"list\": [2],\n}\n"},
        {{"--set", R"(["x=y"]=2)"},
         "// settings\n{\n    \"a.b\": 1, // dotted\n    \"list\": [1, 2],\n    \"x=y\": 2,\n}\n"},
        {{"--delete", R"(["a.b"])"}, "// settings\n{\n    \"list\": [1, 2],\n}\n"},
    };
    for (const auto& c : cases) {
        // The cases are const, so the arguments are copied before the file name is added.
        std::vector<std::string> args = c.args;
        args.push_back(file("settings.jsonc", text));
        const Result r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
}

TEST_F(Cli, InPlaceReplacesTheFileOrLeavesItWhole) {
    const std::string text = "{\n  \"a\": 1 // one\n}\n";
    const std::string path = file("in_place.json", text);
    // Sets an explicit mode, so that the check after the edit can tell whether the replaced file
    // kept it.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Compares the whole directory listing, so a temporary file left beside the target fails the
    // test.
    auto only_the_file = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        return names == std::vector<std::string>{"in_place.json"};
    };
    auto contents = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    Result r = run_tool({"--in-place", "--set", "b=[2]", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The comma that the new member requires goes between the 1 and its comment; after "// one" it
    // would be part of the comment.
    EXPECT_EQ(contents(), "{\n  \"a\": 1, // one\n  \"b\": [\n    2\n  ]\n}\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(only_the_file());

    // A later edit that fails leaves the file as it was, with no temporary file beside it.
    const std::string before = contents();
    // Setting c succeeds in memory, then a.x fails because a holds the number 1. The file must not
    // show c either, since it is replaced only after the last edit.
    r = run_tool({"--in-place", "--set", "c=3", "--set", "a.x=1", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot edit a.x: a is not an object or an array"), std::string::npos)
        << r.err;
    EXPECT_EQ(contents(), before);
    EXPECT_TRUE(only_the_file());
}

TEST_F(Cli, EditUsageErrors) {
    const std::string path = file("u.json", "{}");
    // In order: no "=", a value that is not JSON, a fractional position, an unclosed path array,
    // --in-place without an edit, --in-place without a file, and edits combined with a writer
    // option or with --check. Status 2 shows that the arguments were refused before any work on
    // the file, which would give 1.
    const std::vector<std::string> rejected[] = {
        {"--set", "a", path},
        {"--set", "a=nope", path},
        {"--set", "[1.5]=1", path},
        {"--delete", "[\"a\"", path},
        {"--in-place", path},
        {"--in-place", "--set", "a=1"},
        {"--set", "a=1", "--indent", "2", path},
        {"--delete", "a", "--check", path},
    };
    for (const auto& args : rejected) {
        EXPECT_EQ(run_tool(args).status, 2) << args[0] << " " << args[1];
    }
}

TEST(CommentsFromJson, RejectsWhatIsNoComments) {
    // These all parse as JSON, so the errors come from the conversion: wrong top-level types, a
    // head followed by something other than a mapping, an entry of three items, a boolean key, a
    // number as comment, and the largest 64-bit unsigned number as a key.
    for (const char* text :
         {"1", "null", R"(["head", "not a mapping"])", "[[1, 2, 3]]", R"([[true, "x"]])",
          R"({"a": 5})", "[[18446744073709551615, \"x\"]]"}) {
        EXPECT_THROW(comments_from_json(json::parse(text)), Error) << text;
    }
    // An empty list counts as a mapping without entries, not as an error.
    EXPECT_EQ(comments_from_json(json::parse("[]")), Comments(CommentsDict{}));
}

TEST_F(Cli, Failures) {
    const Result parse = run_tool({}, "{\n  \"a\": 1,,\n}");
    EXPECT_EQ(parse.status, 1);
    EXPECT_EQ(parse.out, "");
    EXPECT_NE(parse.err.find("line 2, column"), std::string::npos) << parse.err;
    EXPECT_NE(parse.err.find("<stdin>"), std::string::npos) << parse.err;

    EXPECT_EQ(run_tool({}, "").status, 1);
    EXPECT_EQ(run_tool({(dir_ / "missing.json").string()}).status, 1);
    // --no-nan has no effect on finite numbers.
    EXPECT_EQ(run_tool({"--no-nan"}, "[1]").status, 0);
    // The 5 is valid JSON but no form of comments. In the next check the comment is well formed,
    // but the value is a bare string, and that fails instead of warning.
    EXPECT_EQ(run_tool({"--indent", "2", "--comments", file("c.json", "5")}, "[1]").status, 1);
    EXPECT_EQ(run_tool({"--indent", "2", "--comments", file("c.json", "\"x\"")}, "\"s\"").status,
              1);

    // The input is valid throughout, so status 2 can come only from the arguments. The last case
    // gives --separators one value where it takes two.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--indent"},
                                               {"--indent", "x"},
                                               {"--indent", "2", "--indent-text", " "},
                                               {"--bogus"},
                                               {"a", "b"},
                                               {"--separators", ","}}) {
        const Result r = run_tool(args, "[1]");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    EXPECT_EQ(run_tool({"--help"}).status, 0);
}

// Input nested a million levels deep is read, checked and written back, annotated too.
TEST_F(Cli, AMillionLevelsDeep) {
    constexpr std::size_t DEPTH = 1000000;
    const std::string deep = std::string(DEPTH, '[') + std::string(DEPTH, ']');
    EXPECT_EQ(run_tool({"--check"}, deep).status, 0);
    const Result plain = run_tool({}, deep);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, deep + "\n");
    const Result annotated = run_tool(
        {"--indent", "0", "--trailing-comma", "--comments", file("c.json", R"([[0, "first"]])")},
        deep);
    EXPECT_EQ(annotated.status, 0) << annotated.err;
    // The 13 characters are "[", a line break, the 8 of "// first", a line break, "[" and a line
    // break: key 0 puts the comment before the outermost array's only element.
    EXPECT_EQ(annotated.out.substr(0, 13), "[\n// first\n[\n");
    // Reading the annotated text back drops the comment, line breaks and trailing commas, so the
    // result must equal the plain run.
    EXPECT_EQ(run_tool({}, annotated.out).out, plain.out);
    // Comments are refused beyond a nesting that the tool reads without deep recursion.
    const Result deep_comments =
        run_tool({"--indent", "0", "--comments", file("deep.json", deep)}, "[1]");
    EXPECT_EQ(deep_comments.status, 1);
    EXPECT_NE(deep_comments.err.find("comments: nested deeper than 1000 levels"), std::string::npos)
        << deep_comments.err;
}

}  // namespace
}  // namespace commented_json::tool
