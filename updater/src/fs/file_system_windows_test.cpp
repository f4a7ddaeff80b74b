#include "fs/file_system.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;

struct LongFormCase {
    const wchar_t* path;
    const wchar_t* long_form;
};

// Drive paths and shares get their prefix, "/" becomes "\", "." and ".." fold (never above the
// drive or the share), and a path that has a prefix already stays as it is.
TEST(LongForm, PrefixesAndFoldsDriveAndSharePaths) {
    const LongFormCase cases[] = {
        {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"C:/a/./b/../c/", L"\\\\?\\C:\\a\\c"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"C:\\..\\..\\x", L"\\\\?\\C:\\x"},
        {L"D:\\a\\\\b", L"\\\\?\\D:\\a\\b"},
        {L"\\\\server\\share\\x\\..\\y", L"\\\\?\\UNC\\server\\share\\y"},
        {L"//server/share/../../y", L"\\\\?\\UNC\\server\\share\\y"},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
    };
    for (const LongFormCase& c : cases) {
        SCOPED_TRACE(fs::path(c.path).string());
        EXPECT_EQ(long_form(c.path).native(), c.long_form);
    }
}

// A relative path counts from the working folder, one that starts with "\" from its drive.
TEST(LongForm, MakesARelativePathAbsoluteFromTheWorkingFolder) {
    test_support::TempDir dir;
    const test_support::ScopedCurrentDir in(dir.path());
    const std::wstring folder = fs::current_path().native();
    ASSERT_EQ(folder.substr(1, 2), L":\\");
    EXPECT_EQ(long_form(L"a\\b").native(), L"\\\\?\\" + folder + L"\\a\\b");
    EXPECT_EQ(long_form(L"a/../../b").native(),
              L"\\\\?\\" + fs::path(folder).parent_path().native() + L"\\b");
    EXPECT_EQ(long_form(L".").native(), L"\\\\?\\" + folder);
    EXPECT_EQ(long_form(L"\\top\\x").native(), L"\\\\?\\" + folder.substr(0, 2) + L"\\top\\x");
}

}  // namespace
}  // namespace updater
