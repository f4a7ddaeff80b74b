#include "strategies/in_place_extraction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/package_signature.hpp"
#include "control/process_control.hpp"
#include "control/workspace.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/zip_fixture.hpp"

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
    const test_support::ScopedTempFolder tmp(system_tmp.path());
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

// A checked package is applied from the file that the check read: another file put in its place
// afterwards is never what gets unpacked.
TEST(ValidatedExtraction, AppliesTheBytesThatWereChecked) {
    test_support::TempDir system_tmp;
    test_support::TempDir work;
    const test_support::ScopedTempFolder tmp(system_tmp.path());
    const test_support::ScopedCurrentDir in_root(work.path());
    const Ed25519Seed publisher = ed25519_new_seed();
    const fs::path package = work.path() / "update" / "pkg.zip";
    fs::create_directories(package.parent_path());
    test_support::write_zip(package, {{"app.txt", "signed version"}});
    write_file(signature_file_of(package),
               signature_file_text(sign_package(package, publisher, "2.0", false)));
    const CheckedPackage checked =
        check_package_signature(package, {ed25519_public_key(publisher)}, std::nullopt);

    // The checked file is moved aside (Windows refuses to rename onto a file that is open) and
    // another takes its name.
    fs::rename(package, work.path() / "checked.zip");
    test_support::write_zip(package, {{"app.txt", "unsigned version"}, {"evil.txt", "x"}});
    test_support::console_of(
        [&] { EXPECT_TRUE(extract_zip_file_with_validation(checked.file).applied); });
    _single_instance_lock.reset();

    EXPECT_EQ(read_file(work.path() / "app.txt"), "signed version");
    EXPECT_FALSE(fs::exists(work.path() / "evil.txt"));
}

}  // namespace
}  // namespace updater
