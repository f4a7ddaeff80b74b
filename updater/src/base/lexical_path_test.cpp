/*
 * Checks the Windows name rules and the drive test with tables of inputs, each printed when its
 * row fails. The name rules work on text alone and expect the same answers on every system, while
 * the drive test expects true only on Windows. The tables pair each refused form with near misses
 * that must pass, such as "con" with "icon".
 */
#include "base/lexical_path.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace updater {
namespace {

TEST(WindowsNameFault, RefusesNamesThatWindowsCannotHold) {
    const struct {
        // A std::string, not a char pointer, so that the row with an embedded NUL keeps its five
        // bytes. Cut at the NUL it would read "nul" and be refused as a device, without testing
        // the control character rule.
        std::string name;
        bool refused;
    } cases[] = {
        {"readme.txt", false}, {"中文.txt", false},
        {"a b", false},        {".hidden", false},
        {"con.", true},        {"CONSOLE", false},
        {"icon", false},       {"com0", false},
        {"lpt10", false},      {"COM", false},
        {"nul_file", false},   {"a.con", false},
        {"CON", true},         {"con", true},
        {"Aux.txt", true},     {"nul.tar.gz", true},
        {"PRN", true},         {"com1", true},
        {"COM9.log", true},    {"Lpt5", true},
        {"con .txt", true},    {"name.", true},
        {"name ", true},       {"a<b", true},
        {"a>b", true},         {"a:b", true},
        {"a\"b", true},        {"a|b", true},
        {"a?b", true},         {"a*b", true},
        {"tab\there", true},   {std::string("nul\0x", 5), true},
        {"\x1f", true},        {"del\x7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_name_fault(c.name).has_value(), c.refused) << c.name;
    }
}

TEST(WindowsNameFault, SaysWhatIsWrong) {
    // The optional is compared whole, so a name wrongly accepted fails the expectation instead of
    // reading an absent text.
    EXPECT_EQ(windows_name_fault("AUX.log"), "is a reserved device name");
    EXPECT_EQ(windows_name_fault("a?"), "holds the character '?'");
    EXPECT_EQ(windows_name_fault("dir."), "ends in a dot or a blank");
}

TEST(NamesAnotherDriveOrServer, OnlyWherePathsHaveRootNames) {
    const struct {
        const char* path;
        bool on_windows;  // elsewhere no path has a root name: always false
    } cases[] = {
        {"C:x", true},           // relative to the current folder of drive C
        {"C:\\root\\x", false},  // the root's own drive: containment decides
        {"c:\\root\\x", false},  // drive letters ignore letter case
        {"D:\\x", true},        {"\\\\server\\share\\x", true},
        {"\\x", false},  // the root's drive, from its top: containment decides
        {"x/y", false},         {"/etc/x", false},
        {"../x", false},
    };
    using test_support::ON_WINDOWS;
    // The root needs a drive on Windows, since rows such as "c:\root\x" are decided by comparing
    // root names. On POSIX the same row is one relative name with backslashes in it.
    const std::filesystem::path root = ON_WINDOWS ? "C:\\root" : "/root";
    for (const auto& c : cases) {
        EXPECT_EQ(names_another_drive_or_server(path_from_utf8(c.path), root),
                  ON_WINDOWS && c.on_windows)
            << c.path;
    }
}

}  // namespace
}  // namespace updater
