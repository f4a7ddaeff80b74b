// edit: one value changed, every other byte of the text kept (edit_splice.cpp).
#include <gtest/gtest.h>

#include <random>

#include "commented_json/commented_json.hpp"

namespace commented_json {
namespace {

// The text mixes the layouts that the edits must copy: an object with a trailing comma, the
// top-level object without one, an empty object broken over two lines, an empty array and
// containers on one line. The tests quote pieces of it byte for byte, so a changed space or line
// break here also means a change to their excerpts.
const std::string SETTINGS = R"(// Settings of the demo
{
    // The name shown in the title bar
    "name": "Demo",
    "version": 3, // bumped by the release script

    /* Window placement,
       in pixels */
    "window": {
        "width": 800,
        "height": 600,
    },
    "plugins": {
    },
    "recent": [],
    "tags": ["a", "b"],
    "paths": {"cache": "/tmp/x", "logs": "/var/log/demo"},
    "last": true
}
)";

// SETTINGS with `before` (which must stand in it once) replaced by `after`.
std::string settings_with(const std::string& before, const std::string& after) {
    const std::size_t at = SETTINGS.find(before);
    // EXPECT_NE records a failure but does not return. With an excerpt that is not there, `at`
    // stays npos and the replace below throws std::out_of_range.
    EXPECT_NE(at, std::string::npos) << before;
    // The second search starts one character after the first hit, so an overlapping repeat counts
    // as well. An excerpt found twice would leave it open which place the edit is meant to change.
    EXPECT_EQ(SETTINGS.find(before, at + 1), std::string::npos) << before;
    std::string out = SETTINGS;
    return out.replace(at, before.size(), after);
}

// Each case is checked twice: the edited text against SETTINGS with one excerpt swapped, which
// pins every byte, and the value read from it against the same change made on the parsed document.
TEST(Edit, TableOfEditsOnACommentedSettingsFile) {
    const struct {
        const char* what;
        Path path;
        // An empty optional asks for a removal, while json(nullptr) is a value like any other and
        // writes null, as the case that replaces an element shows.
        std::optional<json> value;
        std::string before;  // the text of SETTINGS that the edit changes ...
        std::string after;   // ... and what it becomes
    } cases[] = {
        {"replace a number", {"version"}, json(4), R"("version": 3,)", R"("version": 4,)"},
        {"replace a string",
         {"name"},
         json("Demo \"2\" \xC3\xA9"),
         R"("name": "Demo",)",
         R"("name": "Demo \"2\" )"
         "\xC3\xA9"
         R"(",)"},
        {"replace an object",
         {"window"},
         json::parse(R"({"width": 1024, "max": [true]})"),
         "{\n        \"width\": 800,\n        \"height\": 600,\n    },",
         "{\n        \"width\": 1024,\n        \"max\": [\n            true\n        ]\n    },"},
        {"replace an object on one line",
         {"paths"},
         json::parse(R"({"cache": "/c", "n": [1]})"),
         R"({"cache": "/tmp/x", "logs": "/var/log/demo"})",
         R"({"cache": "/c", "n": [1]})"},
        {"append to an empty object",
         {"plugins", "spell"},
         json::parse(R"({"on": true})"),
         "\"plugins\": {\n    },",
         "\"plugins\": {\n        \"spell\": {\n            \"on\": true\n        }\n    },"},
        {"append to an object with a trailing comma",
         {"window", "x"},
         json(10),
         "        \"height\": 600,\n",
         "        \"height\": 600,\n        \"x\": 10,\n"},
        {"append to an object without one",
         {"extra"},
         json::array({1, 2}),
         "\"last\": true\n}",
         "\"last\": true,\n    \"extra\": [\n        1,\n        2\n    ]\n}"},
        {"append to an object on one line",
         {"paths", "tmp"},
         json("/t"),
         R"("logs": "/var/log/demo"})",
         R"("logs": "/var/log/demo", "tmp": "/t"})"},
        {"append to an empty array",
         {"recent", std::size_t{0}},
         json("f.txt"),
         R"("recent": [],)",
         R"("recent": ["f.txt"],)"},
        {"append to an array", {"tags", "2"}, json("c"), R"(["a", "b"])", R"(["a", "b", "c"])"},
        {"replace an element",
         {"tags", std::size_t{1}},
         json(nullptr),
         R"(["a", "b"])",
         R"(["a", null])"},
        {"delete the first member (its comment stays)",
         {"name"},
         std::nullopt,
         "    \"name\": \"Demo\",\n",
         ""},
        {"delete a middle member with its line comment",
         {"version"},
         std::nullopt,
         "    \"version\": 3, // bumped by the release script\n",
         ""},
        {"delete the last member without a trailing comma",
         {"last"},
         std::nullopt,
         "\"/var/log/demo\"},\n    \"last\": true\n",
         "\"/var/log/demo\"}\n"},
        {"delete the last member with a trailing comma",
         {"window", "height"},
         std::nullopt,
         "        \"height\": 600,\n",
         ""},
        {"delete the first member on one line",
         {"paths", "cache"},
         std::nullopt,
         R"({"cache": "/tmp/x", "logs")",
         R"({"logs")"},
        {"delete the last member on one line",
         {"paths", "logs"},
         std::nullopt,
         R"("/tmp/x", "logs": "/var/log/demo"})",
         R"("/tmp/x"})"},
        {"delete the only element",
         {"tags", std::size_t{0}},
         std::nullopt,
         R"(["a", "b"])",
         R"(["b"])"},
    };
    const json original = loads(SETTINGS);
    for (const auto& c : cases) {
        const std::string expected = settings_with(c.before, c.after);
        const std::string edited = edit(SETTINGS, c.path, c.value);
        EXPECT_EQ(edited, expected) << c.what;
        // And it reads back as the value with the change made.
        json changed = original;
        // The walk stops one step short of the end, because appending and erasing are done on the
        // container that holds the target. The steps before the last are names in all these cases;
        // std::get would throw on a position.
        json* parent = &changed;
        for (std::size_t k = 0; k + 1 < c.path.size(); ++k) {
            parent = &(*parent)[std::get<std::string>(c.path[k])];
        }
        // back() needs a path with at least one step, so an edit of the whole value cannot be a
        // case of this table.
        const PathStep& step = c.path.back();
        if (parent->is_array()) {
            // A position may come as a number or as decimal text. The path {"tags", "2"} gives 2
            // through stoul, which equals the size of ["a", "b"], so the value is pushed at the
            // end.
            const std::size_t at = std::holds_alternative<std::size_t>(step)
                                       ? std::get<std::size_t>(step)
                                       : std::stoul(std::get<std::string>(step));
            // Removal is tested first, since the branches after it dereference c.value.
            if (!c.value) {
                parent->erase(at);
            } else if (at == parent->size()) {
                parent->push_back(*c.value);
            } else {
                (*parent)[at] = *c.value;
            }
        } else if (!c.value) {
            parent->erase(std::get<std::string>(step));
        } else {
            (*parent)[std::get<std::string>(step)] = *c.value;
        }
        // Comparing the dumps is stricter than comparing the values: member order counts, and so
        // does 1 against 1.0, which nlohmann's equality treats as the same.
        EXPECT_EQ(loads(edited).dump(), changed.dump()) << c.what;
    }
}

TEST(Edit, LayoutOfTheNeighbours) {
    // Two-space and tab indentation; an empty container takes the unit of the file.
    EXPECT_EQ(edit("{\n  \"a\": {\n  },\n  \"b\": 1\n}", {"a", "k"}, json::array({1})),
              "{\n  \"a\": {\n    \"k\": [\n      1\n    ]\n  },\n  \"b\": 1\n}");
    // The one tab before "a" serves as the unit: the new member gets one tab, and the member
    // inside its object gets two.
    EXPECT_EQ(edit("{\n\t\"a\": 1\n}", {"b"}, json::object({{"c", 2}})),
              "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"c\": 2\n\t}\n}");
    // Separators of a one-line container; trailing commas kept on one line.
    EXPECT_EQ(edit(R"({"a":1,"b":2})", {"c"}, json(3)), R"({"a":1,"b":2,"c":3})");
    // Position 2 equals the number of elements, so this appends. The trailing comma ends up behind
    // the new element, and the comment after the bracket is untouched.
    EXPECT_EQ(edit("[1, 2,] // c", {std::size_t{2}}, json(3)), "[1, 2, 3,] // c");
    // With no neighbour to copy from, a space follows the colon, unlike the tight {"a":1,"b":2}
    // above.
    EXPECT_EQ(edit("{}", {"a"}, json(1)), R"({"a": 1})");
    // The lone comma does not count as a trailing comma to keep: the result is [1], not [1,].
    EXPECT_EQ(edit("[,]", {std::size_t{0}}, json(1)), "[1]");
    // The whole value between its comments.
    EXPECT_EQ(edit("// head\n[1] /* tail */\n", {}, json::object({{"a", 1}})),
              "// head\n{\"a\": 1} /* tail */\n");
    // A member name with dots, an empty name, and one written with escapes in the text.
    EXPECT_EQ(edit(R"({"a.b": {"": 1}})", {"a.b", ""}, json(2)), R"({"a.b": {"": 2}})");
    EXPECT_EQ(edit(R"({"\u00e9": 1})", {"\xC3\xA9"}, json(2)), R"({"\u00e9": 2})");
    // A member read twice: the reader keeps the last value, so that one is replaced, and a
    // removal takes every twin.
    EXPECT_EQ(edit(R"({"a": 1, "b": 0, "a": 2})", {"a"}, json(3)), R"({"a": 1, "b": 0, "a": 3})");
    // Were only the last twin taken out, the reader would then find "a": 1 and the member would
    // still be there.
    EXPECT_EQ(edit(R"({"a": 1, "b": 0, "a": 2})", {"a"}, std::nullopt), R"({"b": 0})");
    // A position names a member by its decimal text.
    EXPECT_EQ(edit(R"({"0": 1})", {std::size_t{0}}, json(2)), R"({"0": 2})");
}

TEST(Edit, FailuresNameThePathAndChangeNothing) {
    const struct {
        std::string text;
        Path path;
        std::optional<json> value;
        // Names are joined with dots in the message, but a path with a dot inside a name is
        // expected as a JSON array, so that "a.b" followed by "c" cannot be taken for three steps.
        std::string message;  // a part of the error's message
    } cases[] = {
        {SETTINGS, {"name", "x"}, json(1), "cannot edit name.x: name is not an object or an array"},
        {SETTINGS, {"nope", "x"}, json(1), "cannot edit nope.x: nope is not there"},
        {SETTINGS, {"tags", std::size_t{5}}, json(1), "the array tags has 2 elements"},
        {SETTINGS, {"tags", "x"}, json(1), "tags is an array, and \"x\" is no position"},
        {SETTINGS, {"nope"}, std::nullopt, "cannot remove nope: it is not there"},
        {SETTINGS, {"a.b", "c"}, json(1), "cannot edit [\"a.b\",\"c\"]: [\"a.b\"] is not there"},
        {SETTINGS, {}, std::nullopt, "cannot remove the top-level value"},
        {"7", {"a"}, json(1), "the top-level value is not an object or an array"},
        // The scan's refusal of a text that does not read (edit_scanner_test.cpp has the rest).
        {"[1,,]", {std::size_t{0}}, json(1), "does not read: a value is expected at line 1"},
    };
    for (const auto& c : cases) {
        try {
            // The result is dropped, since only the exception matters. An exception of another
            // type is not caught here and fails the test through gtest.
            edit(c.text, c.path, c.value);
            ADD_FAILURE() << c.message << ": no error";
        } catch (const EditError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.message << " / " << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Differential test on generated documents

// A generated document and, for each container in it, where its items stand.
struct Where {
    // Offsets count from the start of the whole text, also in nested containers. `open` and
    // `close` are the positions of the brackets themselves, so the inside begins at open + 1.
    std::size_t open = 0;
    std::size_t close = 0;
    std::vector<std::size_t> starts;  // each item's first character (its key in an object)
    std::vector<std::pair<std::size_t, std::size_t>> values;  // each item's value span
    std::vector<Where> children;                              // per item; empty for scalars
    // Tells an empty container from a scalar, as both have no starts, values or children. Only a
    // container can be descended into.
    bool container = false;
};

// One random engine drives the values, their layout and the test's choice of edits. A pick added
// or removed anywhere therefore shifts all that follows and yields other documents for the same
// seed.
class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::size_t pick(std::size_t n) {
        // The distribution includes both bounds, hence n - 1: pick(4) gives 0 to 3. n must not be
        // 0, because n - 1 would wrap to the largest std::size_t.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    json scalar() {
        switch (pick(6)) {
            case 0:
                return pick(2) == 0;
            case 1:
                return nullptr;
            case 2:
                // The cast comes before the subtraction, which would otherwise wrap below zero in
                // unsigned arithmetic. The range is -1000 to 999.
                return static_cast<std::int64_t>(pick(2000)) - 1000;
            case 3:
                // Eighths are exact in binary, for example 999 / 8 = 124.875, so these numbers
                // survive writing and reading without rounding.
                return static_cast<double>(pick(1000)) / 8.0;
            case 4:
                // Comment openers and an escaped quote inside a string: a scan that loses track of
                // where the string ends would see a comment here.
                return std::string("s/*") + std::to_string(pick(50)) + "//\"\xE6\xBC\xA2";
            default:
                return "";
        }
    }

    json value(int depth) {
        // At depth 0 only scalars come out, which bounds the recursion: value(3) nests at most
        // three containers. Above that, kinds 2 and 3 both mean a scalar, so about half the values
        // are scalars.
        const std::size_t kind = depth > 0 ? pick(4) : 3;
        if (kind == 0) {
            json object = json::object();
            const std::size_t n = pick(4);
            static const char* keys[] = {"a", "b", "a.b", "", "\xC3\xA9", "q\"t", "k"};
            for (std::size_t k = 0; k < n; ++k) {
                // A key drawn twice overwrites the earlier value, so the object may end up with
                // fewer than n members.
                object[keys[pick(std::size(keys))]] = value(depth - 1);
            }
            return object;
        }
        if (kind == 1) {
            json array = json::array();
            const std::size_t n = pick(4);
            for (std::size_t k = 0; k < n; ++k) {
                array.push_back(value(depth - 1));
            }
            return array;
        }
        return scalar();
    }

    // Writes `v` at the current indentation, recording where everything stands.
    Where write(const json& v, std::string& out, const std::string& indent) {
        Where where;
        if (!v.is_object() && !v.is_array()) {
            out += v.dump();
            return where;
        }
        where.container = true;
        const bool multi = pick(3) != 0;
        const bool trailing = pick(2) == 0;
        // The unit is drawn anew for each container, so one document can mix spaces and tabs at
        // different levels.
        const std::string unit = pick(2) ? "  " : "\t";
        where.open = out.size();
        out += v.is_object() ? "{" : "[";
        if (pick(4) == 0) {
            // This has to be a block comment: in a container on one line, a line comment would
            // swallow the items and the closing bracket.
            out += " /* open */";
        }
        std::size_t k = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++k) {
            if (multi) {
                out += "\n";
                if (pick(5) == 0) {
                    out += "\n" + indent + unit + "// about the next item\n";
                }
                out += indent + unit;
            } else if (k > 0) {
                out += " ";
            }
            where.starts.push_back(out.size());
            if (v.is_object()) {
                // Dumping the key as a JSON string escapes it, which the key with a quote in it
                // needs.
                out += json(it.key()).dump() + (pick(2) ? ": " : " /* c */ :");
            }
            // Taken after the key and colon, so the value span leaves them out, whereas `starts`
            // points at the key.
            const std::size_t start = out.size();
            where.children.push_back(write(*it, out, indent + unit));
            where.values.emplace_back(start, out.size());
            // Commas between items are required; only the one after the last item depends on
            // `trailing`. An empty container never gets a comma, as the loop does not run.
            if (k + 1 < v.size() || trailing) {
                out += ",";
            }
            // Only for containers on several lines, since the line comment needs the break after
            // it. The value span is already recorded, so these comments lie outside it.
            if (multi && pick(3) == 0) {
                out += " // after\n" + indent + unit + "/* more */";
            }
        }
        if (multi) {
            out += "\n" + indent;
        }
        where.close = out.size();
        out += v.is_object() ? "}" : "]";
        return where;
    }

  private:
    std::mt19937 rng_;
};

TEST(Edit, DifferentialOnGeneratedDocuments) {
    Generator gen(20261216);
    int replaced = 0;
    int appended = 0;
    int removed = 0;
    for (int round = 0; round < 3000; ++round) {
        json value = gen.value(3);
        // A bare scalar has no items to edit, so values are drawn until an array or object comes.
        while (!value.is_structured()) {
            value = gen.value(3);
        }
        std::string text = "// generated\n";
        // The head comment is already in `text`, so the recorded offsets fit the whole document.
        // The line break added afterwards stands behind them and shifts none.
        const Where top = gen.write(value, text, "");
        text += "\n";
        const json read = loads(text);
        // A path to a random container, then one of its items or a new one.
        Path path;
        // `where` and `container` go down together and must always denote the same container, one
        // in the text and one in the parsed value.
        const Where* where = &top;
        json expected = read;
        json* container = &expected;
        while (true) {
            const std::size_t n = where->starts.size();
            // One more than the number of items, so k runs from 0 to n. An empty container gives k
            // = 0 = n, which is always an append.
            const std::size_t k = gen.pick(n + 1);
            // The test k < n comes first because children[k] does not exist for a new item. The
            // descent ends at the latest in a container without container children.
            const bool descend = k < n && where->children[k].container && gen.pick(2) == 0;
            // (k == n: a new item)
            std::string key;
            if (container->is_object()) {
                if (k < n) {
                    // The k-th member of the parsed object is the k-th in the text only because
                    // the reader keeps the order of members.
                    key = std::next(container->begin(), static_cast<std::ptrdiff_t>(k)).key();
                } else {
                    // None of the generator's keys begins with "new.", so this name cannot hit an
                    // existing member and turn the append into a replacement.
                    key = "new." + std::to_string(round);
                }
                path.emplace_back(key);
            } else {
                path.emplace_back(k);
            }
            if (descend) {
                container = container->is_object() ? &(*container)[key] : &(*container)[k];
                where = &where->children[k];
                continue;
            }
            const json new_value = gen.value(2);
            const bool remove = k < n && gen.pick(3) == 0;
            const std::string edited =
                edit(text, path, remove ? std::nullopt : std::optional(new_value));
            if (remove && container->is_object()) {
                container->erase(key);
            } else if (remove) {
                container->erase(k);
            } else if (container->is_object()) {
                (*container)[key] = new_value;
            } else if (k < n) {
                (*container)[k] = new_value;
            } else {
                container->push_back(new_value);
            }
            (remove ? removed : k < n ? replaced : appended) += 1;
            // An ASSERT, so the first wrong edit ends the test with both texts printed.
            ASSERT_EQ(loads(edited).dump(), expected.dump()) << text << "\n---\n" << edited;
            // Outside the changed span nothing moved: for a replacement, the value's span; for
            // the others, from the item before to the item after (or the brackets).
            std::size_t from;
            std::size_t to;
            if (!remove && k < n) {
                std::tie(from, to) = where->values[k];
            } else {
                // A removal may also take a comma and space around the item. In [1, 2, 3] with k =
                // 1, `from` is 2, the end of the first value, and `to` is 7, the start of the
                // third: "[1" and "3]" must survive.
                from = k > 0 ? where->values[k - 1].second : where->open + 1;
                to = k + 1 < n ? where->starts[k + 1] : where->close;
                if (!remove) {
                    // An append may touch what lies between the last value and the closing
                    // bracket, where a comma may have to be added.
                    from = n > 0 ? where->values[n - 1].second : where->open + 1;
                    to = where->close;
                }
            }
            const std::size_t tail = text.size() - to;
            // Must precede the comparisons below: it keeps edited.size() - tail from wrapping, and
            // it keeps the unchanged head and tail from overlapping in the edited text.
            ASSERT_GE(edited.size(), from + tail) << text << "\n---\n" << edited;
            EXPECT_EQ(edited.substr(0, from), text.substr(0, from)) << text << "\n---\n" << edited;
            EXPECT_EQ(edited.substr(edited.size() - tail), text.substr(to)) << text << "\n---\n"
                                                                            << edited;
            // One edit per round. The pointers into `expected` may be stale after the change, so
            // the walk cannot go on.
            break;
        }
    }
    // The generated cases reach every kind of edit.
    EXPECT_GT(replaced, 500);
    EXPECT_GT(appended, 500);
    EXPECT_GT(removed, 300);
}

}  // namespace
}  // namespace commented_json
