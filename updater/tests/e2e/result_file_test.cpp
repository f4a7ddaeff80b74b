// End-to-end: the result file update/last_result.json that every run of the standard update and
// the recovery writes for the main application.
#include <gtest/gtest.h>

#include <regex>

#include "support/installation.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Installation;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;
using Json = nlohmann::ordered_json;

// Each case gets a fresh installation, one updater run and a check of the whole JSON file.
// Strategy and version are held as Json rather than text, so null, the string "2.0" and the number
// 3 stay distinct in the comparison.
TEST(ResultFile, SaysWhatEachRunDid) {
    const struct {
        const char* what;
        std::function<void(const Installation&)> prepare;
        std::vector<std::string> args;
        std::string input;
        const char* outcome;
        Json strategy;
        Json version;
        bool message;  // an error message is expected
    } cases[] = {
        {"applied in place",
         [](const Installation& inst) { write_zip(inst.new_version() / "pkg.zip", {{"a", "1"}}); },
         {"-update"}, "", "applied", "in_place", nullptr, false},
        {"applied as a full update",
         [](const Installation& inst) {
             // The metadata's mode decides the strategy here: the same archive without metadata
             // reports in_place, with mode "full" it reports full.
             write_zip(inst.new_version() / "pkg.zip", {{"a", "1"}});
             write_file(inst.new_version() / "update_metadata.json",
                        R"({"source": "github", "mode": "full", "version": "2.0"})");
         },
         {"-update"}, "", "applied", "full", "2.0", false},
        {"failed",
         [](const Installation& inst) {
             // Plain text under a .zip name makes the run fail after a strategy was chosen. The
             // numeric version must come back as the number 3, not as "3".
             write_file(inst.new_version() / "pkg.zip", "not an archive");
             write_file(inst.new_version() / "update_metadata.json",
                        R"({"source": "mirror", "mode": "hotfix", "version": 3})");
         },
         {"-update"}, "", "failed", "mirror_hotfix", 3, true},
        {"no package", [](const Installation&) {}, {"-update"}, "", "no_package", nullptr, nullptr,
         false},
        {"discarded",
         [](const Installation& inst) {
             // The archive is valid, so the outcome comes from the attempts count of 3 alone. The
             // version is still reported, but the strategy stays null.
             write_zip(inst.new_version() / "pkg.zip", {{"a", "1"}});
             write_file(inst.new_version() / "update_metadata.json",
                        R"({"attempts": 3, "version": "2.0"})");
         },
         {"-update"}, "", "discarded", nullptr, "2.0", false},
        {"recovery with nothing retired", [](const Installation&) {}, {}, "2\n\n", "no_package",
         nullptr, nullptr, false},
    };
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        c.prepare(inst);
        // Empty args with the input "2\n\n" lead to the recovery; the other cases pass -update and
        // no input.
        inst.run_updater(c.args, c.input);
        const Json result = Json::parse(read_file(inst.root() / "update" / "last_result.json"));
        std::vector<std::string> keys;
        for (const auto& [key, value] : result.items()) {
            keys.push_back(key);
        }
        // ordered_json keeps the order of the file, so this checks the order of the keys as well
        // as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "strategy", "version", "message",
                                                   "started_at", "finished_at", "health_check"}));
        EXPECT_EQ(result["outcome"], c.outcome);
        EXPECT_EQ(result["strategy"], c.strategy);
        EXPECT_EQ(result["version"], c.version);
        // A null would also differ from "", so a run without an error has to write an empty
        // string.
        EXPECT_EQ(result["message"] != "", c.message) << result["message"];
        const std::string started = result["started_at"];
        const std::string finished = result["finished_at"];
        EXPECT_TRUE(std::regex_match(started, utc)) << started;
        EXPECT_TRUE(std::regex_match(finished, utc)) << finished;
        // The fixed-width UTC form sorts as text in time order. Equal values are allowed because a
        // run can start and end within one second.
        EXPECT_LE(started, finished);
        EXPECT_TRUE(result["health_check"].is_null());
    }
}

}  // namespace
