#include "transaction/tree_onto_root.hpp"

#include "base/lexical_path.hpp"
#include "fs/target_folder.hpp"
#include "system/console.hpp"
#include "transaction/root_transaction.hpp"

namespace updater {

namespace fs = std::filesystem;

bool is_executable_name(const std::string& name) {
    return name == "Halvex" || name == "HalvexUpdater";
}

namespace {

// One transaction: every file is renamed into place with the old one kept aside, and the first
// failure puts the installation back as it was before it passes to the caller.
void put_tree_onto_root(const fs::path& temp_dir, bool verbose, bool move) {
    const fs::path root = fs::current_path();
    TreeCopyPlan plan = plan_tree_copy(temp_dir, root);
    // The journal keeps the plan's entries; each source is found again from its planned path.
    RootTransaction transaction(root, std::move(plan.entries), plan.dest_links);
    for (std::size_t i = 0; i < transaction.plan().size(); ++i) {
        if (transaction.plan()[i].folder) {
            transaction.make_folder(i);
            continue;
        }
        const fs::path source = plan.source / path_from_utf8(transaction.planned_rel(i));
        const fs::path dest_file = transaction.dest(i);
        std::optional<fs::perms> mode;
        if (SETS_EXECUTABLE_MODE && is_executable_name(path_to_utf8(dest_file.filename()))) {
            mode = EXECUTABLE_MODE;
        }
        if (move && !plan.links[i]) {  // a link is copied as what it points to
            transaction.move_file(i, source, mode);
        } else {
            transaction.put_file(i, source, mode);
        }
        if (verbose) {
            console_line("✓ 已复制: " + path_to_utf8(dest_file));
        }
    }
    transaction.commit();
}

}  // namespace

void _copy_temp_to_root(const fs::path& temp_dir, bool verbose) {
    put_tree_onto_root(temp_dir, verbose, false);
}

void move_temp_to_root(const fs::path& temp_dir, bool verbose) {
    put_tree_onto_root(temp_dir, verbose, true);
}

}  // namespace updater
