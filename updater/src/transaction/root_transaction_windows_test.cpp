// The root transaction on Windows, run under Windows or Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/lexical_path.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/windows_child.hpp"
#include "transaction/root_transaction.hpp"
#include "transaction/update_journal.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::this_program;

// A running program's file is renamed aside and replaced; the aside file is deleted at once
// when Windows allows it, else by the finishing step of a later run, which the journal names.
TEST(WindowsRunningProgram, IsReplacedThroughTheRootTransaction) {
    TempDir root_dir, source_dir;
    const fs::path root = root_dir.path();
    fs::copy_file(this_program(), root / "Halvex.exe");
    test_support::write_file(source_dir.path() / "Halvex.exe", "new program");
    ScopedEnv hold("HALVEX_PROBE_HOLD", "1");
    Child running(root / "Halvex.exe", L"--gtest_filter=WindowsLaunchProbe.*");
    ASSERT_TRUE(running.running());

    const TreeCopyPlan plan = plan_tree_copy(source_dir.path(), root);
    {
        RootTransaction copy(root, plan.entries);
        for (std::size_t i = 0; i < plan.entries.size(); ++i) {
            if (plan.entries[i].folder) {
                copy.make_folder(i);
            } else {
                copy.put_file(i, plan.source / path_from_utf8(plan.entries[i].rel));
            }
        }
        copy.commit();
    }
    EXPECT_TRUE(running.running());
    EXPECT_EQ(test_support::read_file(root / "Halvex.exe"), "new program");

    const fs::path journal = UpdateJournal::file_path(root);
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) {
            if (entry.path().filename() != "Halvex.exe" && entry.path().filename() != "update") {
                names.push_back(path_to_utf8(entry.path().filename()));
            }
        }
        return names;
    };
    RecordProperty("aside_deleted_at_commit", fs::exists(journal) ? "no" : "yes");
    if (fs::exists(journal)) {  // the aside file is still in use
        const JournalRecord record = journal_from_text(test_support::read_file(journal));
        EXPECT_TRUE(record.committed);
        EXPECT_EQ(leftovers().size(), 1u);
        running.end();
        EXPECT_TRUE(finish_copy(root, record.copy_tag, record.copy_entries));
    }
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace updater
