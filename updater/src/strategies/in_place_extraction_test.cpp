#include "strategies/in_place_extraction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/process_control.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The validated extraction refuses a path without the ".zip" suffix before it touches anything:
// no clean-up, no restart of Halvex, no temporary folder.
TEST(ValidatedExtraction, RefusesOtherSuffixesAndChangesNothing) {
    test_support::TempDir system_tmp;
    test_support::TempDir work;
    const test_support::ScopedEnv tmpdir("TMPDIR", system_tmp.path().string());
    const test_support::ScopedCurrentDir in_root(work.path());
    const test_support::LogCapture log;
    const fs::path partial = work.path() / "pkg.zip.part";
    write_file(partial, "partial download");
    write_file(work.path() / "update_metadata.json", "{}");
    const auto printed = test_support::console_of(
        [&] { EXPECT_FALSE(extract_zip_file_with_validation(partial).applied); });
    _single_instance_lock.reset();  // the probe above took the lock for this installation

    EXPECT_THAT(log.records(), Contains("ERROR 不支持的文件格式: " + partial.string()));
    EXPECT_THAT(log.records(), Not(Contains(HasSubstr("重启/启动"))));
    EXPECT_EQ(read_file(partial), "partial download");
    EXPECT_TRUE(fs::exists(work.path() / "update_metadata.json"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(system_tmp.path())) {
        if (!e.path().filename().string().starts_with("halvex_single_instance_")) {
            left.push_back(e.path().filename().string());
        }
    }
    EXPECT_THAT(left, IsEmpty());
    EXPECT_THAT(printed, Not(Contains(HasSubstr("[解压]"))));
}

}  // namespace
}  // namespace updater
