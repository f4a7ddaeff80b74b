// The target folder on Windows, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/lexical_path.hpp"
#include "fs/target_folder.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Names outside the ANSI code page reach the file system as they are and come back the same.
TEST(WindowsFileNames, ChineseNamesRoundTrip) {
    TempDir dir;
    TargetFolder target(dir.path());
    const std::vector<std::string> components = {"资源", "中文文件.txt"};
    target.write_file(components, [done = false](char* buffer, std::size_t) mutable {
        if (done) {
            return std::size_t{0};
        }
        done = true;
        buffer[0] = 'x';
        return std::size_t{1};
    });
    EXPECT_TRUE(
        fs::is_regular_file(dir.path() / L"\u8d44\u6e90" / L"\u4e2d\u6587\u6587\u4ef6.txt"));
    EXPECT_EQ(path_to_utf8(fs::directory_iterator(dir.path())->path().filename()), "资源");
}

TEST(WindowsFileNames, NamesWindowsCannotHoldAreRefusedBeforeAnythingIsCreated) {
    const std::vector<std::vector<std::string>> cases = {
        {"CON"},   {"aux.txt"},      {"sub", "Nul"}, {"com1", "file"},
        {"name."}, {"dir ", "file"}, {"a:b"},        {"a?"},
    };
    for (const auto& components : cases) {
        TempDir dir;
        TargetFolder target(dir.path());
        EXPECT_THROW(
            target.write_file(components, [](char*, std::size_t) { return std::size_t{0}; }),
            std::system_error)
            << components.back();
        EXPECT_TRUE(fs::is_empty(dir.path())) << components.back();
    }
}

}  // namespace
}  // namespace updater
