#include "strategies/repo_hotfix/overlay.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "strategies/repo_hotfix/common.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Refuses what the overlay never copies or writes through: a link or special file in the hotfix
// tree, and a link standing in the bundle where the overlay would write.
void check_overlay_entry(const fs::path& source, const fs::path& dest, bool folder) {
    const fs::file_status status = files::symlink_status(source);
    if (fs::is_symlink(status) || (!fs::is_directory(status) && !fs::is_regular_file(status))) {
        throw fs::filesystem_error(fs::is_symlink(status) ? "refusing to copy the symbolic link"
                                                          : "cannot copy a special file",
                                   source, std::make_error_code(std::errc::invalid_argument));
    }
    if (folder || fs::is_symlink(files::symlink_status(dest))) {
        refuse_symbolic_link(dest);
    }
}

}  // namespace

OverlayPlan plan_overlay(const fs::path& hotfix_root, const fs::path& bundle_path,
                         const fs::path& root, const std::vector<fs::path>& interface_paths) {
    // Entries are named from the installation root, so that the next start can undo them.
    const fs::path bundle_rel =
        files::canonical(bundle_path).lexically_relative(files::canonical(root));
    if (bundle_rel.empty() || *bundle_rel.begin() == "..") {
        throw fs::filesystem_error("the bundle lies outside the installation", bundle_path,
                                   std::make_error_code(std::errc::operation_not_permitted));
    }
    std::string prefix;
    for (const fs::path& part : bundle_rel) {
        if (part != ".") {
            prefix += path_to_utf8(part) + "/";
        }
    }
    OverlayPlan plan{plan_tree_copy(hotfix_root, bundle_path), {}, {}};
    for (CopyPlanEntry& entry : plan.copy.entries) {
        const fs::path below = path_from_utf8(entry.rel);
        check_overlay_entry(hotfix_root / below, bundle_path / below, entry.folder);
        plan.sources.push_back(entry.folder ? fs::path() : hotfix_root / below);
        entry.rel = prefix + entry.rel;
    }
    for (const fs::path& path : interface_paths) {
        const std::string rel = prefix + path_to_utf8(path.filename());
        const auto put = std::find_if(plan.copy.entries.begin(), plan.copy.entries.end(),
                                      [&rel](const CopyPlanEntry& e) { return e.rel == rel; });
        if (put != plan.copy.entries.end()) {
            plan.interface_entries[path] =
                static_cast<std::size_t>(put - plan.copy.entries.begin());
        } else if (path_is_taken(path) && !fs::is_directory(files::symlink_status(path))) {
            plan.interface_entries[path] = plan.copy.entries.size();
            plan.copy.entries.push_back({false, rel, true});
            plan.sources.emplace_back();  // written by the stamp, if at all
        }
    }
    return plan;
}

void lay_overlay(RootTransaction& transaction, const OverlayPlan& plan) {
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        // Reads the entries from the transaction because callers have moved them out of the plan.
        // A stamp entry is neither a folder nor has a source, so it falls through both branches.
        if (transaction.plan()[i].folder) {
            transaction.make_folder(i);
        } else if (!plan.sources[i].empty()) {
            transaction.put_file(i, plan.sources[i]);
        }
    }
}

void _overlay_hotfix_onto_bundle(const fs::path& hotfix_root, const fs::path& bundle_path) {
    const fs::path root = fs::current_path();
    OverlayPlan plan = plan_overlay(hotfix_root, bundle_path, root, {});
    RootTransaction transaction(root, std::move(plan.copy.entries));
    lay_overlay(transaction, plan);
    transaction.commit();
}

}  // namespace updater
