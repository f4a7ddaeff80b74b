/*
 * Turns argument strings into UpdaterRuntimeOptions in one left-to-right pass and, separately,
 * scans a whole argument vector for the direct-run switch. For each argument, parse_update_options
 * finds a row of OPTIONS through match_long, takes the value after "=" or from the next argument,
 * and hands both to store, which converts it and sets the field. A repeated option overwrites the
 * earlier value. Every rejection goes through fail, which throws ExitRequest, so a caller never
 * receives half-filled options.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace updater {
namespace {

// Parsing and the usage text only ask whether the kind is none, meaning that the option takes no
// value. The choice between integer, number and text conversion is made in store, by option name.
enum class ValueKind { integer, number, text, none };

struct OptionSpec {
    std::string_view long_name;
    std::string_view short_name;  // empty when the option has none
    std::string_view metavar;
    ValueKind kind;
};

// A new row shows up in the usage text and in name matching by itself, but store needs a branch
// for it. --direct-run has to stay last, because the parser reaches it for "-d" through
// OPTIONS.back().
constexpr std::array<OptionSpec, 6> OPTIONS{{
    {"--parent-pid", "", "PARENT_PID", ValueKind::integer},
    {"--parent-create-time", "", "PARENT_CREATE_TIME", ValueKind::number},
    {"--shutdown-timeout", "", "SHUTDOWN_TIMEOUT", ValueKind::number},
    {"--wait-poll", "", "WAIT_POLL", ValueKind::number},
    {"--halvex-exe-path", "", "HALVEX_EXE_PATH", ValueKind::text},
    {"--direct-run", "-d", "", ValueKind::none},
}};

std::string usage_text() {
    std::string usage = "usage: HalvexUpdater -update";
    for (const auto& option : OPTIONS) {
        usage += " [";
        if (option.kind == ValueKind::none) {
            usage += std::string(option.short_name) + "|" + std::string(option.long_name);
        } else {
            usage += std::string(option.long_name) + " " + std::string(option.metavar);
        }
        usage += "]";
    }
    return usage;
}

[[noreturn]] void fail(const OptionSpec* option, const std::string& reason) {
    std::string message = usage_text() + "\nHalvexUpdater: error: ";
    if (option != nullptr) {
        message += "argument " + std::string(option->long_name) + ": ";
    }
    message += reason;
    throw ExitRequest{2, message};
}

constexpr std::string_view WHITESPACE = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

// Digits may be grouped by single underscores between them ("1_000").
std::optional<std::string> without_digit_groups(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            // Bounds are tested before the neighbours are read. "1_000" becomes "1000", while
            // "_1", "1_" and "1__0" are refused.
            const bool between_digits = i > 0 && i + 1 < text.size() &&
                                        std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                                        std::isdigit(static_cast<unsigned char>(text[i + 1]));
            if (!between_digits) {
                return std::nullopt;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// Base 10 only, and the whole text has to convert: "0x10" stops at the x and gives null, as does a
// value outside the range of long long.
std::optional<long long> to_integer(std::string_view raw) {
    auto text = without_digit_groups(trim(raw));
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::string_view digits = *text;
    // from_chars takes a leading minus but no plus, so the plus is cut off here. Without the check
    // below, "+-5" would then pass as -5.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            return std::nullopt;
        }
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> to_number(std::string_view raw) {
    auto text = without_digit_groups(trim(raw));
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The empty test also protects the front() call further down, for input such as a lone "-".
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
        return std::nullopt;
    }
    std::string lowered(digits);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    double value = 0;
    if (lowered == "inf" || lowered == "infinity") {
        value = INFINITY;
    } else if (lowered == "nan") {
        value = NAN;
    } else {
        // Decimal digits with an optional point and exponent; strtod alone would also take hex.
        if ((!std::isdigit(static_cast<unsigned char>(lowered.front())) &&
             lowered.front() != '.') ||
            lowered.find('x') != std::string::npos) {
            return std::nullopt;
        }
        char* end = nullptr;
        value = std::strtod(lowered.c_str(), &end);  // overflow gives infinity, underflow zero
        // strtod stops at the first character it cannot use, so "1.5s" ends early and "." converts
        // nothing; both are refused.
        if (end != lowered.c_str() + lowered.size()) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

// A negative number such as "-1" or "-.5" is a value, not an option.
bool looks_like_negative_number(std::string_view arg) {
    if (arg.size() < 2 || arg.front() != '-') {
        return false;
    }
    std::string_view rest = arg.substr(1);
    const auto point = rest.find('.');
    // True for empty text, which lets "-.5" through with nothing before its point. Exponents do
    // not count: "-1e5" looks like an option and has to be given as "--wait-poll=-1e5".
    const auto all_digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(),
                           [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (point == std::string_view::npos) {
        return all_digits(rest);
    }
    return all_digits(rest.substr(0, point)) && point + 1 < rest.size() &&
           all_digits(rest.substr(point + 1));
}

// A lone "-" and an empty string count as values. "--" counts as an option, so it cannot serve as
// the separate value of the option before it.
bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-' && !looks_like_negative_number(arg);
}

// The option that `name` ("--parent-p") names: exact, or a leading part of one option only.
// Null when it names none; an ambiguous leading part ends the parse.
const OptionSpec* match_long(std::string_view name) {
    std::vector<const OptionSpec*> candidates;
    for (const auto& option : OPTIONS) {
        if (option.long_name == name) {
            return &option;
        }
        if (option.long_name.starts_with(name)) {
            candidates.push_back(&option);
        }
    }
    if (candidates.size() > 1) {
        std::string names;
        for (const auto* option : candidates) {
            names += (names.empty() ? "" : ", ") + std::string(option->long_name);
        }
        fail(nullptr, "ambiguous option: " + std::string(name) + " could match " + names);
    }
    return candidates.empty() ? nullptr : candidates.front();
}

void store(UpdaterRuntimeOptions& options, const OptionSpec& option, const std::string& value) {
    // fail throws, so invalid never returns and the dereferences after it only run on a parsed
    // value.
    const auto invalid = [&](std::string_view type) {
        fail(&option, "invalid " + std::string(type) + " value: '" + value + "'");
    };
    if (option.long_name == "--parent-pid") {
        const auto parsed = to_integer(value);
        if (!parsed) {
            invalid("int");
        }
        options.parent_pid = *parsed;
        return;
    }
    if (option.long_name == "--halvex-exe-path") {
        options.halvex_exe_path = value;
        return;
    }
    // Only the number options are left here. The last else takes --wait-poll by elimination, so a
    // further number option without its own branch would overwrite wait_poll_interval.
    const auto parsed = to_number(value);
    if (!parsed) {
        invalid("float");
    }
    if (option.long_name == "--parent-create-time") {
        options.parent_create_time = *parsed;
    } else if (option.long_name == "--shutdown-timeout") {
        options.shutdown_timeout = *parsed;
    } else {
        options.wait_poll_interval = *parsed;
    }
}

}  // namespace

// Matching is by whole string, with no abbreviations and no stop at "--". "--direct" is accepted
// by parse_update_options but does not count here.
std::vector<std::string> _collect_direct_run_args(std::span<const std::string> argv) {
    const bool requested = std::any_of(argv.begin(), argv.end(), [](const std::string& arg) {
        return arg == "-d" || arg == "--direct-run";
    });
    return requested ? std::vector<std::string>{"-d"} : std::vector<std::string>{};
}

UpdaterRuntimeOptions parse_update_options(std::span<const std::string> args) {
    UpdaterRuntimeOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            break;  // everything after it is a stray value
        }
        const OptionSpec* option = nullptr;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            const auto equals = arg.find('=');
            // Without "=", equals is npos and substr takes the whole argument. The first "="
            // splits, so "--halvex-exe-path=a=b" gives the value "a=b".
            option = match_long(std::string_view(arg).substr(0, equals));
            if (equals != std::string::npos) {
                inline_value = arg.substr(equals + 1);
            }
        } else if (arg == "-d") {
            option = &OPTIONS.back();
        }
        if (option == nullptr) {
            // The value of an unknown option is not skipped with it; the next round looks at it as
            // an argument of its own.
            continue;  // not ours: passed over
        }
        if (option->kind == ValueKind::none) {
            if (inline_value) {
                fail(option, "ignored explicit argument '" + *inline_value + "'");
            }
            continue;  // the switch is recognised; the start-up scan decides what it does
        }
        if (!inline_value) {
            // Only a separate value is checked for looking like an option; after "=" any text goes
            // on to store.
            if (i + 1 >= args.size() || looks_like_option(args[i + 1])) {
                fail(option, "expected one argument");
            }
            inline_value = args[++i];
        }
        store(options, *option, *inline_value);
    }
    return options;
}

}  // namespace updater
