// The three rewriting passes: hand-picked cases, and a differential test against the passes'
// regular expressions run by PCRE2 on many generated inputs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "commented_json/commented_json.hpp"
#include "detail.hpp"

namespace commented_json {
namespace {

// Both members are filled from string literals, which end at the first NUL byte, so a case cannot
// hold a NUL. The comparison is byte for byte, line ends included.
struct Case {
    std::string input;
    std::string expected;
};

TEST(RemoveCComment, Cases) {
    const Case cases[] = {
        {"[1] // c\n", "[1] "},                                    // takes its line feed
        {"[1] // end", "[1] "},                                    // last line: takes the added LF
        {"{\r\n// c\r\n\"a\": 1\r\n}", "{\r\n\n\"a\": 1\r\n}\n"},  // CRLF: only the CR goes
        {"[1,/* a\n b */2]", "[1,2]\n"},  // multi-line block, no space left
        {"[\"// x\", \"/* y */\"]\n", "[\"// x\", \"/* y */\"]\n"},  // markers inside strings stay
        {"[\"q\\\" // in\"] // out\n", "[\"q\\\" // in\"] "},        // escaped quote, then "//"
        {"[\"e\\\\\"// gone\n,1]", "[\"e\\\\\",1]\n"},  // escaped backslash ends the string
        {"[1] /* open", "[1] /* open\n"},               // unterminated block stays
        {"[1] */ x", "[1] */ x\n"},
        {"/*/ x */1", "1\n"},                      // "/*/" does not close
        {"\" // after a lone quote\n", "\" "},     // lone quote is plain text
        {"\xEF\xBB\xBF[1]", "\xEF\xBB\xBF[1]\n"},  // byte-order mark kept
        {"\r", "\r\n"},
        {"//\r", "\n"},  // the CR goes, the added LF stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_remove_c_comment(c.input), c.expected) << c.input;
    }
}

// The empty check has to come before the scanner looks at the last character of the text, because
// an empty view has none.
TEST(RemoveCComment, EmptyTextIsTheCodecsError) {
    EXPECT_THROW(_remove_c_comment(""), EmptyTextError);
}

// In "[1,,]" the comma at 2 is followed by another comma and stays, while the one at 3 is followed
// by the bracket and goes. The pass does not look again at what it has already kept, so one comma
// is left.
TEST(RemoveTrailingComma, Cases) {
    const Case cases[] = {
        {"[1,]", "[1]"},
        {"{\"a\": 1 ,\n\t}", "{\"a\": 1 }"},
        {"[,]", "[]"},
        {"[1,,]", "[1,]"},            // only the last comma goes
        {"[\"a,]\",]", "[\"a,]\"]"},  // a comma and bracket inside a string stay
        {"[1,\xC2\xA0\xE3\x80\x80\xE2\x80\xA8]", "[1]"},  // Unicode white space
        {"[1,\xE2\x80\x8B]", "[1,\xE2\x80\x8B]"},         // zero-width space is no white space
        {"[1,\x1C]", "[1,\x1C]"},
        {"[1, x]", "[1, x]"},
        {"\",]", "\"]"},  // lone quote is plain text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_remove_trailing_comma(c.input), c.expected) << c.input;
    }
}

// A comma goes right after the last character that is not white space, so in the case with U+00A0
// it lands before that two-byte space. An opening bracket, brace or comma in that place blocks it,
// which keeps "[]" and "[1,]" unchanged.
TEST(AddTrailingComma, Cases) {
    const Case cases[] = {
        {"[1, 2]", "[1, 2,]"},
        {"[\n    1,\n    [\n        \"x\"\n    ]\n]",
         "[\n    1,\n    [\n        \"x\",\n    ],\n]"},
        {"{\"a\": {}, \"b\": []}", "{\"a\": {}, \"b\": [],}"},  // empty containers get none inside
        {"[]", "[]"},
        {"{}", "{}"},
        {"42", "42"},
        {"\"s]\"", "\"s]\""},
        {"[1,]", "[1,]"},            // never doubled
        {"[\"a\"]]", "[\"a\",],]"},  // after the empty match, the bracket still counts
        {"\"]", "\",,]"},            // a lone quote: the character, then the empty match
        {"[\xC3\xA9\xC2\xA0]", "[\xC3\xA9,\xC2\xA0]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_add_trailing_comma(c.input), c.expected) << c.input;
    }
}

// ---------------------------------------------------------------------------------------------
// Differential test against PCRE2.

// \s as the Unicode White_Space property, for use inside a character class.
constexpr const char* WS =
    R"(\t-\r \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";

// Plain text replacement, not a pattern. The search resumes after the inserted text, so the loop
// ends even if `to` contains `from`; `from` must not be empty, or the loop would never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// The patterns, written as the reader and writer define them, with \s made explicit.
std::string with_white_space(std::string pattern) {
    // The negated class must be handled first, with the bare list put inside its brackets. If the
    // general replacement ran first, it would nest a bracketed class there, and the inner "]"
    // would close the outer class too early.
    pattern = replace_all(pattern, R"([^,\[{\s])", std::string(R"([^,\[{)") + WS + "]");
    // The patterns are compiled without PCRE2_UCP, so a plain \s would miss wide spaces such as
    // U+3000 that the scanners accept.
    return replace_all(pattern, R"(\s)", std::string("[") + WS + "]");
}
const std::string REMOVE_C_COMMENT =
    R"RE((\"(?:\\.|[^\\\"])*?\")|(\/\*.*?\*\/|\/\/[^\r\n]*?(?:[\r\n])))RE";
const std::string REMOVE_TRAILING_COMMA = R"RE((\"(?:\\.|[^\\\"])*?\")|,\s*([\]}]))RE";
// The look-behind branch matches without consuming a character, so group 2 can be set and yet
// empty. This is the pattern that needs the empty-match handling in Oracle::replace.
const std::string ADD_TRAILING_COMMA =
    R"RE((\"(?:\\.|[^\\\"])*?\")|((?<=\")|[^,\[{\s])(?=\s*([\]}])))RE";

// Reference implementation of replace-all that the scanners are compared with. One match-data
// block is reused by each replace call, even though replace is const, so an Oracle must not be
// shared between threads at the same time.
class Oracle {
  public:
    // `replacement` gives the text for a match from the groups (empty view: unset).
    using Replacement = std::string (*)(const std::vector<std::string_view>& groups);

    Oracle(const std::string& pattern, Replacement replacement) : replacement_(replacement) {
        const std::string full = with_white_space(pattern);
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UTF makes a match step by code points and allows \x{3000} in the pattern;
        // PCRE2_DOTALL lets the dot in a block comment cross line breaks.
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(full.c_str()), full.size(),
                                  PCRE2_UTF | PCRE2_DOTALL, &error, &offset, nullptr));
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            throw std::runtime_error(reinterpret_cast<char*>(message));
        }
        // Sized from the pattern, so there is room for the whole match and each group.
        data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    }

    // Replace-all: leftmost match, first alternative; after an empty match the next match
    // may not be empty at the same position (anchored retry, else one character on).
    std::string replace(const std::string& subject) const {
        const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
        const std::size_t n = subject.size();
        std::string out;
        // End of the last match in the subject; what lies before it is already represented in
        // `out`.
        std::size_t copied = 0;
        std::size_t start = 0;
        uint32_t flags = 0;
        // The end position itself is tried too, since an empty match can be made there.
        while (start <= n) {
            const int rc = pcre2_match(code_.get(), s, n, start, flags, data_.get(), nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) {
                // With no flags set, the search covered the whole rest, so the work is done. With
                // flags set, only the anchored retry failed. For a lone quote and "]", the quote
                // gives itself plus a comma, the empty match at 1 gives a second comma, the retry
                // at 1 fails, and the search goes on from 2.
                if (flags == 0 || start == n) {
                    break;
                }
                flags = 0;
                // The skipped character is not lost: `copied` stays put, so a later append takes
                // it along. The step covers a whole code point because a start offset inside one
                // is an error in UTF mode.
                start += char_length(subject, start);
                continue;
            }
            // Other negative codes, such as the one for invalid UTF-8, are errors and must not
            // pass for "no match".
            if (rc < 0) {
                throw std::runtime_error("pcre2_match failed");
            }
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
            std::vector<std::string_view> groups;
            for (uint32_t g = 0; g < pcre2_get_ovector_count(data_.get()); ++g) {
                // An unset group becomes a view with a null data pointer, while a group that
                // matched nothing points into the subject. The replacement functions tell the two
                // apart by data().
                groups.push_back(
                    ov[2 * g] == PCRE2_UNSET
                        ? std::string_view()
                        : std::string_view(subject).substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
            }
            out.append(subject, copied, ov[0] - copied);
            out.append(replacement_(groups));
            copied = ov[1];
            flags = ov[0] == ov[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
            start = ov[1];
        }
        out.append(subject, copied);
        return out;
    }

  private:
    // Counts the continuation bytes after s[i], so `i` must be at the start of a character.
    static std::size_t char_length(const std::string& s, std::size_t i) {
        std::size_t len = 1;
        while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) {
            ++len;
        }
        return len;
    }

    struct CodeFree {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    struct DataFree {
        void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
    };
    std::unique_ptr<pcre2_code, CodeFree> code_;
    std::unique_ptr<pcre2_match_data, DataFree> data_;
    Replacement replacement_;
};

std::string group_or_empty(const std::vector<std::string_view>& g, std::size_t i) {
    return i < g.size() ? std::string(g[i]) : std::string();
}

// Inputs made of the characters that matter to the passes, some of them in JSON-like runs.
std::vector<std::string> generated_inputs(unsigned seed, std::size_t count) {
    // Repeated entries raise the odds: the bare quote is 3 of 46. Each atom is complete UTF-8, so
    // every concatenation is valid, which the PCRE2_UTF matching requires.
    static const std::vector<std::string> atoms = {"\"",
                                                   "\"",
                                                   "\"",
                                                   "\\",
                                                   "\\",
                                                   "/",
                                                   "/",
                                                   "*",
                                                   "*",
                                                   ",",
                                                   ",",
                                                   "[",
                                                   "]",
                                                   "{",
                                                   "}",
                                                   "]",
                                                   "\r",
                                                   "\n",
                                                   "\n",
                                                   " ",
                                                   " ",
                                                   "\t",
                                                   "\x0B",
                                                   "\x0C",
                                                   "\x1C",
                                                   "\xC2\xA0",
                                                   "\xC2\x85",
                                                   "\xE2\x80\xA8",
                                                   "\xE3\x80\x80",
                                                   "\xE2\x80\x8B",
                                                   "\xE1\x9A\x80",
                                                   "a",
                                                   "1",
                                                   "\xC3\xA9",
                                                   "\xF0\x9F\x98\x80",
                                                   "//",
                                                   "/*",
                                                   "*/",
                                                   "\\\"",
                                                   "\\\\",
                                                   ",]",
                                                   ", }",
                                                   "\"x\"",
                                                   "[1, 2]",
                                                   "{\"k\": \"v\"}",
                                                   "\r\n"};
    // A fixed seed repeats the same inputs on a given standard library, but the distributions may
    // give other values on another one.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
    // Counts atoms, not bytes. Zero is possible, so empty strings are among the inputs.
    std::uniform_int_distribution<int> length(0, 24);
    std::vector<std::string> inputs;
    inputs.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::string s;
        // The length is drawn once, when the loop starts.
        for (int n = length(rng); n > 0; --n) {
            s += atoms[pick(rng)];
        }
        inputs.push_back(std::move(s));
    }
    return inputs;
}

// Escapes control and non-ASCII characters so that a failing input can be read in the test output.
std::string printable(const std::string& s) {
    return json(s).dump(-1, ' ', true);
}

TEST(ScannerDifferential, RemoveCCommentMatchesThePattern) {
    const Oracle oracle(REMOVE_C_COMMENT, [](const std::vector<std::string_view>& g) {
        return group_or_empty(g, 1);
    });
    for (const std::string& input : generated_inputs(1, 30000)) {
        // Empty input throws EmptyTextError instead of giving a text to compare.
        if (input.empty()) {
            continue;
        }
        // The pattern knows nothing of the added line feed, so only the oracle's input gets it
        // here; the scanner receives the raw input and must handle the line feed itself.
        const std::string prepared = input.back() == '\n' ? input : input + "\n";
        ASSERT_EQ(_remove_c_comment(input), oracle.replace(prepared)) << printable(input);
    }
}

TEST(ScannerDifferential, RemoveTrailingCommaMatchesThePattern) {
    const Oracle oracle(REMOVE_TRAILING_COMMA, [](const std::vector<std::string_view>& g) {
        // Group 1 set means a string literal, put back whole; otherwise group 2 holds the bracket,
        // and the comma and white space before it vanish.
        return g[1].data() ? group_or_empty(g, 1) : group_or_empty(g, 2);
    });
    for (const std::string& input : generated_inputs(2, 30000)) {
        ASSERT_EQ(_remove_trailing_comma(input), oracle.replace(input)) << printable(input);
    }
}

TEST(ScannerDifferential, AddTrailingCommaMatchesThePattern) {
    const Oracle oracle(ADD_TRAILING_COMMA, [](const std::vector<std::string_view>& g) {
        // For an empty match group 2 adds nothing and the comma stands alone. Testing group 1 by
        // data() rather than by emptiness keeps the two alternatives apart.
        return g[1].data() ? group_or_empty(g, 1) : group_or_empty(g, 2) + ",";
    });
    for (const std::string& input : generated_inputs(3, 30000)) {
        ASSERT_EQ(_add_trailing_comma(input), oracle.replace(input)) << printable(input);
    }
}

}  // namespace
}  // namespace commented_json
