/*
 * Checks the option parser and the direct-run scan through their public functions. The parsing
 * tests run tables of argument lists, comparing the stored fields for accepted input, and the
 * status and message of the thrown ExitRequest for rejected input. The scan has its own test, as
 * it matches more strictly than the parser.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace updater {
namespace {

struct ParseCase {
    std::vector<std::string> args;
    std::optional<long long> pid;
    std::optional<double> create_time;
    double timeout;
    double poll;
    std::optional<std::string> exe;
};

TEST(ParseUpdateOptions, AcceptsTheOptionsInEveryAllowedSpelling) {
    const std::vector<ParseCase> cases = {
        {{}, {}, {}, 180.0, 0.25, {}},
        {{"--parent-pid", "42", "--parent-create-time", "1700000000.125"},
         42,
         1700000000.125,
         180.0,
         0.25,
         {}},
        {{"--parent-pid=7", "--shutdown-timeout=2.5", "--wait-poll=0.1"}, 7, {}, 2.5, 0.1, {}},
        // the later of two values wins
        {{"--parent-pid", "1", "--parent-pid", "2"}, 2, {}, 180.0, 0.25, {}},
        // unambiguous leading parts of long names
        {{"--parent-p", "5", "--parent-c", "3", "--sh", "9", "--w", "1", "--h", "x/Halvex"},
         5,
         3.0,
         9.0,
         1.0,
         "x/Halvex"},
        // negative numbers are values
        {{"--parent-pid", "-1", "--shutdown-timeout", "-2.5", "--wait-poll", "-.5"},
         -1,
         {},
         -2.5,
         -0.5,
         {}},
        // options of no meaning here and stray values leave no trace
        {{"--unknown", "v", "stray", "-x", "--parent-pid", "3", "-d", "--direct-run"},
         3,
         {},
         180.0,
         0.25,
         {}},
        // number spellings: blanks around, a plus sign, digit groups, exponents
        {{"--parent-pid", " +1_000 ", "--shutdown-timeout", "1e1"}, 1000, {}, 10.0, 0.25, {}},
        // an empty path is stored as given
        {{"--halvex-exe-path="}, {}, {}, 180.0, 0.25, ""},
        // everything after "--" is a stray value
        {{"--", "--parent-pid", "3"}, {}, {}, 180.0, 0.25, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto options = parse_update_options(c.args);
        EXPECT_EQ(options.parent_pid, c.pid);
        EXPECT_EQ(options.parent_create_time, c.create_time);
        // Compared without tolerance, so the parser has to yield the same double as the literal,
        // 0.1 included.
        EXPECT_EQ(options.shutdown_timeout, c.timeout);
        EXPECT_EQ(options.wait_poll_interval, c.poll);
        EXPECT_EQ(options.halvex_exe_path, c.exe);
    }
}

// NaN is unequal to itself, so EXPECT_EQ would fail on it and isnan is needed. The parser applies
// no range check: infinity goes into the timeout as it is.
TEST(ParseUpdateOptions, NonFiniteNumbersAreStoredUnchanged) {
    const auto options = parse_update_options(
        std::vector<std::string>{"--shutdown-timeout", "inf", "--wait-poll", "nan"});
    EXPECT_TRUE(std::isinf(options.shutdown_timeout));
    EXPECT_TRUE(std::isnan(options.wait_poll_interval));
}

TEST(ParseUpdateOptions, RejectsWithStatusTwoAndAReason) {
    // Each reason is a part of the message, not the whole. "1.5" fails as int because conversion
    // stops at the point, and "--p" fits both --parent-pid and --parent-create-time.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--shutdown-timeout", "abc"}, "invalid float value: 'abc'"},
        {{"--parent-pid", "1.5"}, "invalid int value: '1.5'"},
        {{"--parent-pid", "0x10"}, "invalid int value"},
        {{"--parent-create-time", "0x10"}, "invalid float value"},
        {{"--wait-poll"}, "expected one argument"},
        {{"--parent-pid", "--wait-poll", "1"}, "expected one argument"},
        {{"--p", "1"}, "ambiguous option: --p"},
        {{"--parent", "1"}, "ambiguous option"},
        {{"--direct-run=yes"}, "ignored explicit argument 'yes'"},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        try {
            parse_update_options(args);
            // Reached only when nothing was thrown. It records a failure without leaving the test,
            // so the loop goes on to the other rows.
            ADD_FAILURE() << "parsed";
        } catch (const ExitRequest& request) {
            EXPECT_EQ(request.status, 2);
            EXPECT_NE(request.message.find("usage: "), std::string::npos);
            EXPECT_NE(request.message.find(reason), std::string::npos) << request.message;
        }
    }
}

TEST(CollectDirectRunArgs, OnlyExactSwitchesAnywhereCount) {
    using Args = std::vector<std::string>;
    // Both spellings give the short form, so one expected value serves all the matches.
    const Args with_d{"-d"};
    EXPECT_EQ(_collect_direct_run_args(Args{"prog", "-update", "-d"}), with_d);
    EXPECT_EQ(_collect_direct_run_args(Args{"prog", "-d", "-update"}), with_d);
    EXPECT_EQ(_collect_direct_run_args(Args{"prog", "--direct-run"}), with_d);
    // None of these is an exact switch, though the parser would take "--direct" as an abbreviation
    // of --direct-run.
    EXPECT_TRUE(
        _collect_direct_run_args(Args{"prog", "--direct-run=1", "-dx", "--direct"}).empty());
    EXPECT_TRUE(_collect_direct_run_args(Args{"prog"}).empty());
}

}  // namespace
}  // namespace updater
