#include "fs/file_system.hpp"

#include <gtest/gtest.h>

namespace updater {
namespace {

namespace fs = std::filesystem;

// POSIX systems take every path as it is: the long form changes nothing, not even "." or "..".
TEST(LongForm, IsThePathItselfOnPosixSystems) {
    for (const char* text : {"/a/b", "a/../b", "./x", "//server/share/x", "", "/"}) {
        EXPECT_EQ(long_form(text).native(), text);
    }
}

}  // namespace
}  // namespace updater
