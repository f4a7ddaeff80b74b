// The temporary folders on Windows, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/lexical_path.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "system/temp_dir.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// The standard folder is read before and after the variables change, so any dependence on TEMP or
// TMP would show.
TEST(WindowsTempDir, TheStandardFolderIsTheUsersOwnWhateverTempAndTmpSay) {
    TempDir dir;
    const fs::path standard = temp_folder::standard_temp_dir();
    EXPECT_TRUE(standard.is_absolute());
    EXPECT_EQ(standard.filename(), "Temp");
    // TMPDIR gets no value because system_temp_dir tries it first, and a usable folder there would
    // win over TEMP.
    ScopedEnv tmpdir("TMPDIR", std::nullopt), temp("TEMP", path_to_utf8(dir.path())),
        tmp("TMP", path_to_utf8(dir.path()));
    EXPECT_EQ(temp_folder::standard_temp_dir(), standard);
    EXPECT_EQ(system_temp_dir(), dir.path());
}

}  // namespace
}  // namespace updater
