/*
 * Turns an argument list into one of three jobs on a JSON text: writing it back in a chosen
 * layout, editing it while keeping its layout, or only checking that it reads. run looks for a
 * help request, has parse_args fill an Options value, then loads the whole input. With edits, the
 * raw text passes through edit once per change; without them, load_named parses it and dumps
 * writes the value. Bad arguments surface as UsageError and give status 2, while later failures
 * are caught as standard exceptions and give status 1.
 */
#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "commented_json/commented_json.hpp"
#include "comments_file.hpp"
#include "replace_file.hpp"

namespace commented_json::tool {
namespace {

constexpr const char* USAGE = R"(usage: commented-json [OPTIONS] [FILE]

Reads JSON with comments ("//", "/* */") and trailing commas from FILE (or standard input
when FILE is absent or "-") and writes it back to standard output.

  --indent N             indent each level by N spaces (0: line breaks, no indentation)
  --indent-text TEXT     indent each level by TEXT (for example a tab)
                         (neither: everything on one line)
  --separators ITEM KEY  item and key separators (default "," and ": " when indented,
                         ", " and ": " when not)
  --ensure-ascii         write non-ASCII characters as \uXXXX escapes
  --sort-keys            write object members sorted by key
  --no-nan               fail on NaN and infinite numbers instead of writing them
  --trailing-comma       add a comma after the last member or element of each container
  --comments FILE        annotate with the comments that FILE holds (needs an indent)
  --check                only check that the input reads; write nothing
  --help                 show this help

Editing (the text keeps its comments and layout; the options above do not apply):
  --set PATH=JSON        set the value at PATH to JSON (a member that is not there is added at
                         the end of its object; position N of an array with N elements appends)
  --delete PATH          remove the member or element at PATH
  --in-place             write the edited text back to FILE (atomically) instead of to
                         standard output
  PATH is member names and array positions joined with "." (a.b.0), or a JSON array of them
  for names that hold dots: '["a.b", 0]'. Edits apply in the order given.
)";

// Has no base class, so a std::exception handler does not catch it; run catches it separately
// around parse_args to give status 2 instead of 1.
struct UsageError {
    std::string message;
};

struct Edit {
    Path path;
    std::optional<json> value;  // absent: remove
};

struct Options {
    DumpOptions dump;
    bool formatting = false;  // an option of the writer was given
    std::optional<std::string> comments_file;
    std::optional<std::string> input;
    bool check = false;
    std::vector<Edit> edits;
    bool in_place = false;
};

// PATH: a JSON array of names and positions, or names joined with "." (a name of digits names
// a position in an array).
std::optional<Path> parse_path(std::string_view text) {
    Path path;
    if (!text.empty() && text[0] == '[') {
        json steps;
        try {
            steps = loads(text);
        } catch (const Error&) {
            return std::nullopt;
        }
        for (const json& step : steps) {
            if (step.is_string()) {
                path.emplace_back(step.get<std::string>());
            } else if (step.is_number_unsigned()) {
                // Negative and fractional numbers are not unsigned, so [-1] or [1.5] makes the
                // whole path unreadable.
                path.emplace_back(step.get<std::size_t>());
            } else {
                return std::nullopt;
            }
        }
        return path;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // For the last part dot is npos, and substr cuts the huge count down to the rest of the
        // text. "a.b.0" gives "a", "b" and "0"; an empty text gives one empty name, so the dotted
        // form never fails.
        path.emplace_back(std::string(text.substr(start, dot - start)));
        if (dot == std::string_view::npos) {
            return path;
        }
        start = dot + 1;
    }
}

// PATH=JSON. A PATH written as a JSON array may hold "=" itself: the first "]=" after which
// the rest reads as JSON ends it.
Edit parse_set(const std::string& arg) {
    std::size_t eq = arg.find('=');
    if (!arg.empty() && arg[0] == '[') {
        eq = arg.find("]=");
        // In ["a]=b"]=1 the first "]=" lies inside the name: the prefix ["a] does not read, so the
        // search moves on to the "]" at index 7, where ["a]=b"] does.
        while (eq != std::string::npos && !parse_path(std::string_view(arg).substr(0, eq + 1))) {
            eq = arg.find("]=", eq + 1);
        }
        // Steps from the "]" to the "=", so the path keeps its closing bracket. npos has to stay
        // untouched: adding 1 would wrap it to 0 and hide the missing separator from the test
        // below.
        eq = eq == std::string::npos ? eq : eq + 1;
    }
    if (eq == std::string::npos) {
        throw UsageError{"--set needs PATH=JSON, not \"" + arg + "\""};
    }
    const std::optional<Path> path = parse_path(std::string_view(arg).substr(0, eq));
    if (!path) {
        throw UsageError{"--set: the path \"" + arg.substr(0, eq) + "\" does not read"};
    }
    try {
        return {*path, loads(std::string_view(arg).substr(eq + 1))};
    } catch (const Error& e) {
        throw UsageError{"--set " + arg.substr(0, eq) + ": the value is not JSON: " + e.what()};
    }
}

std::string read_file(const std::string& path) {
    // Binary mode keeps line endings as they are, so an edit can return them unchanged.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw Error("cannot open " + path);
    }
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        throw Error("cannot read " + path);
    }
    return text;
}

Options parse_args(const std::vector<std::string>& args) {
    Options options;
    options.dump.ensure_ascii = false;
    bool have_indent = false;
    // Moves i onto the value it returns, so the loop's own ++i then steps past it. The value is
    // not examined here, so one that starts with "-" is taken as it stands.
    auto value = [&](std::size_t& i, const std::string& name) -> const std::string& {
        if (i + 1 >= args.size()) {
            throw UsageError{name + " needs a value"};
        }
        return args[++i];
    };
    // Shared by both indent options, so repeating the same one is refused too.
    auto set_indent = [&](Indent indent) {
        if (have_indent) {
            throw UsageError{"give one of --indent and --indent-text"};
        }
        have_indent = true;
        options.dump.indent = std::move(indent);
    };
    const std::vector<std::string> formatting = {
        "--indent",    "--indent-text", "--separators",     "--ensure-ascii",
        "--sort-keys", "--no-nan",      "--trailing-comma", "--comments"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (std::find(formatting.begin(), formatting.end(), arg) != formatting.end()) {
            options.formatting = true;
        }
        if (arg == "--set") {
            options.edits.push_back(parse_set(value(i, arg)));
        } else if (arg == "--delete") {
            const std::string& text = value(i, arg);
            const std::optional<Path> path = parse_path(text);
            if (!path) {
                throw UsageError{"--delete: the path \"" + text + "\" does not read"};
            }
            options.edits.push_back({*path, std::nullopt});
        } else if (arg == "--in-place") {
            options.in_place = true;
        } else if (arg == "--indent") {
            const std::string& text = value(i, arg);
            int n = 0;
            const auto res = std::from_chars(text.data(), text.data() + text.size(), n);
            // from_chars stops at the first character it cannot use, so "2x" yields 2 without an
            // error and only the end pointer shows the rest. Empty text and numbers too large for
            // int set the error code.
            if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
                throw UsageError{"--indent needs a whole number, not \"" + text + "\""};
            }
            set_indent(Indent(n));
        } else if (arg == "--indent-text") {
            set_indent(Indent(value(i, arg)));
        } else if (arg == "--separators") {
            // Separate statements fix the order, ITEM before KEY; as arguments of one call the two
            // could be evaluated in either order.
            std::string item = value(i, arg);
            std::string key = value(i, arg);
            options.dump.separators.emplace(std::move(item), std::move(key));
        } else if (arg == "--ensure-ascii") {
            options.dump.ensure_ascii = true;
        } else if (arg == "--sort-keys") {
            options.dump.sort_keys = true;
        } else if (arg == "--no-nan") {
            options.dump.allow_nan = false;
        } else if (arg == "--trailing-comma") {
            options.dump.trailing_comma = true;
        } else if (arg == "--comments") {
            options.comments_file = value(i, arg);
        } else if (arg == "--check") {
            // The size test lets a lone "-" through to become the input name.
            options.check = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option " + arg};
        } else if (options.input) {
            throw UsageError{"only one input file may be given"};
        } else {
            options.input = arg;
        }
    }
    if (!options.edits.empty() && (options.formatting || options.check)) {
        throw UsageError{"--set and --delete keep the text's layout: they take no writer option"};
    }
    // Tested after the loop because options may come in any order. It also guarantees run a real
    // file name to dereference when in_place is set.
    if (options.in_place && (options.edits.empty() || !options.input || *options.input == "-")) {
        throw UsageError{"--in-place needs --set or --delete and a FILE"};
    }
    return options;
}

// Reads `text`; a failure names the file it came from.
json load_named(const std::string& text, const std::string& name) {
    try {
        return loads(text);
    } catch (const std::exception& e) {
        throw Error(name + ": " + e.what());
    }
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    // Runs before parsing, so help is shown even beside arguments that would be refused, or where
    // --help stands as another option's value.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            out << USAGE;
            return 0;
        }
    }
    Options options;
    try {
        options = parse_args(args);
    } catch (const UsageError& e) {
        err << "commented-json: " << e.message << "\n" << USAGE;
        return 2;
    }
    try {
        std::string text;
        if (!options.input || *options.input == "-") {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            text = read_file(*options.input);
        }
        const std::string input_name =
            options.input && *options.input != "-" ? *options.input : "<stdin>";
        if (!options.edits.empty()) {
            // Each edit works on the text the previous one returned, so positions shift: on
            // [1,2,3], deleting 0 and then 1 leaves [2]. Nothing is written until all have
            // succeeded.
            for (const Edit& change : options.edits) {
                try {
                    text = edit(text, change.path, change.value);
                } catch (const Error& e) {
                    throw Error(input_name + ": " + e.what());
                }
            }
            if (options.in_place) {
                replace_file(*options.input, text);
                return 0;
            }
            // No newline is added, unlike after the writer's result below, because the edited text
            // brings its own ending.
            out << text;
            // Flushing first lets a write that fails late show in the stream state, and so in the
            // exit status.
            out.flush();
            return out ? 0 : 1;
        }
        const json value = load_named(text, input_name);
        // Returns before the comments file is opened, so --check does not report problems in it.
        if (options.check) {
            return 0;
        }
        if (options.comments_file) {
            options.dump.comments = comments_from_json(
                load_named(read_file(*options.comments_file), *options.comments_file));
        }
        options.dump.warn = [&err](const std::string& message) {
            err << "warning: " << message << "\n";
        };
        // The result is built in full before any output, so a writer error leaves standard output
        // empty.
        const std::string result = dumps(value, options.dump);
        out << result << "\n";
        out.flush();
        return out ? 0 : 1;
    } catch (const std::exception& e) {
        err << "commented-json: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace commented_json::tool
