#include "transaction/root_transaction.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "fs/reserved_names.hpp"
#include "fs/target_folder.hpp"
#include "system/log.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

std::function<void()>& step_hook() {
    static std::function<void()> hook;
    return hook;
}

std::string random_tag() {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string tag;
    for (int i = 0; i < 8; ++i) {
        tag += ALPHABET[pick(random)];
    }
    return tag;
}

fs::path dest_of(const fs::path& root, const CopyPlanEntry& entry) {
    return root / path_from_utf8(entry.rel);
}

void plan_level(const fs::path& from, const fs::path& to, const std::string& rel,
                TreeCopyPlan& plan) {
    std::vector<files::FolderEntry> folders;
    std::vector<files::FolderEntry> leaves;
    for (files::FolderEntry& entry : files::list_folder(from)) {
        (entry.is_directory() ? folders : leaves).push_back(std::move(entry));
    }
    const auto add = [&](const files::FolderEntry& entry, bool folder) {
        const fs::path name = entry.path().filename();
        const std::string entry_rel =
            rel.empty() ? path_to_utf8(name) : rel + "/" + path_to_utf8(name);
        std::error_code ec;
        const fs::file_status dest = files::symlink_status(to / name, ec);
        plan.entries.push_back({folder, entry_rel, fs::exists(dest)});
        plan.links.push_back(entry.is_symlink());
        plan.dest_links.push_back(fs::is_symlink(dest));
    };
    for (const auto& folder : folders) {
        add(folder, true);
    }
    for (const auto& file : leaves) {
        add(file, false);
    }
    for (const auto& folder : folders) {
        if (!folder.is_symlink()) {  // a linked folder is created, not walked into
            const fs::path name = folder.path().filename();
            plan_level(folder.path(), to / name,
                       rel.empty() ? path_to_utf8(name) : rel + "/" + path_to_utf8(name), plan);
        }
    }
}

// Takes each entry of `plan` to its real place: a link on an entry's way, or at its name, that
// leads to a place inside the installation is followed, and the entry names that place instead,
// so that every step, the journal and a later undo address paths without links. Gives the
// planned `rel` of each entry so moved. An entry whose place lies outside the installation fails
// the copy before anything changes.
std::unordered_map<std::size_t, std::string> take_to_real_places(
    const fs::path& root, std::vector<CopyPlanEntry>& plan, const std::vector<bool>& dest_links) {
    const fs::path real_root = real_location(root);
    RealLocations places(root);
    std::unordered_map<std::size_t, std::string> planned_rels;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        CopyPlanEntry& entry = plan[i];
        const fs::path real = places.inside(
            dest_of(root, entry),
            i < dest_links.size() ? std::optional<bool>(dest_links[i]) : std::nullopt);
        std::string rel;
        for (const fs::path& part : real.lexically_relative(real_root)) {
            rel += rel.empty() ? "" : "/";
            rel += path_to_utf8(part);
        }
        if (rel.empty() || rel == ".") {
            throw fs::filesystem_error("a symbolic link leads to the installation root itself",
                                       dest_of(root, entry),
                                       std::make_error_code(std::errc::operation_not_permitted));
        }
        if (rel != entry.rel) {
            planned_rels.emplace(i, std::exchange(entry.rel, std::move(rel)));
            entry.existed = path_is_taken(dest_of(root, entry));
        }
    }
    return planned_rels;
}

bool exists_no_follow(const fs::path& path) {
    return path_is_taken(path);
}

// Runs `action`, logging a failure as one that leaves the installation as it is.
bool attempt(const char* what, const fs::path& path, const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const std::exception& exc) {
        update_logger->error("{}: {} -> {}", what, path.string(), exc.what());
        return false;
    }
}

}  // namespace

void journaled_step() {
    if (step_hook()) {
        step_hook()();
    }
}

void set_transaction_step_hook_for_testing(std::function<void()> hook) {
    step_hook() = std::move(hook);
}

fs::path _aside_path(const fs::path& dest, const std::string& tag, std::size_t index) {
    return dest.parent_path() /
           (std::string(RESERVED_NAME_PREFIX) + "aside_" + tag + "_" + std::to_string(index));
}

fs::path _new_file_path(const fs::path& dest, const std::string& tag, std::size_t index) {
    return dest.parent_path() /
           (std::string(RESERVED_NAME_PREFIX) + "new_" + tag + "_" + std::to_string(index));
}

TreeCopyPlan plan_tree_copy(const fs::path& source, const fs::path& root) {
    TreeCopyPlan plan;
    plan.source = source;
    plan_level(source, root, "", plan);
    return plan;
}

bool undo_copy(const fs::path& root, const std::string& tag, std::span<const CopyPlanEntry> entries,
               CreatedFolders created) {
    bool ok = true;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const CopyPlanEntry& entry = entries[i];
        const fs::path dest = dest_of(root, entry);
        if (entry.folder) {
            if (!entry.existed && exists_no_follow(dest)) {
                ok &= attempt("删除更新创建的目录失败", dest, [&] {
                    if (created == CreatedFolders::with_content) {
                        // Only inside the installation: a folder on the way that the new
                        // version turned into a link is not followed out of it.
                        if (!real_location_is_within(dest.parent_path(), root)) {
                            throw fs::filesystem_error(
                                "the folder now lies outside the installation", dest,
                                std::make_error_code(std::errc::operation_not_permitted));
                        }
                        files::remove_all(dest);
                    } else {
                        files::remove(dest);  // an empty folder; one with content stays
                    }
                });
            }
            continue;
        }
        const fs::path aside = _aside_path(dest, tag, i);
        const fs::path fresh = _new_file_path(dest, tag, i);
        if (exists_no_follow(aside)) {
            // The aside name may be a second link to the very file at `dest` (killed before the
            // new file took its place); a rename between two links of one file does nothing.
            ok &= attempt("恢复原文件失败", dest, [&] {
                if (exists_no_follow(dest)) {
                    files::remove(dest);
                }
                files::rename(aside, dest);
            });
        } else if (!entry.existed && exists_no_follow(dest) &&
                   !fs::is_directory(files::symlink_status(dest))) {
            ok &= attempt("删除更新创建的文件失败", dest, [&] { files::remove(dest); });
        }
        if (exists_no_follow(fresh)) {
            ok &= attempt("删除临时文件失败", fresh, [&] { files::remove(fresh); });
        }
    }
    return ok;
}

bool finish_copy(const fs::path& root, const std::string& tag,
                 std::span<const CopyPlanEntry> entries) {
    bool ok = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].folder || !entries[i].existed) {
            continue;  // only a replaced file has an aside file and a new file beside it
        }
        const fs::path dest = dest_of(root, entries[i]);
        for (const fs::path& left : {_aside_path(dest, tag, i), _new_file_path(dest, tag, i)}) {
            if (exists_no_follow(left)) {
                journaled_step();
                std::error_code ec;
                if (!files::remove(left, ec)) {
                    // A running program on Windows: a later run deletes it.
                    update_logger->warn("暂时无法删除旧文件，将在下次运行时删除: {} ({})",
                                        left.string(), ec.message());
                    ok = false;
                }
            }
        }
    }
    return ok;
}

RootTransaction::RootTransaction(fs::path root, std::vector<CopyPlanEntry> plan,
                                 const std::vector<bool>& dest_links)
    : root_(std::move(root)),
      tag_(random_tag()),
      planned_rels_(take_to_real_places(root_, plan, dest_links)) {
    for (const CopyPlanEntry& entry : plan) {
        if (is_reserved_for_update(entry.rel)) {
            throw std::runtime_error("文件名为更新程序自身保留，不能由更新写入: " + entry.rel);
        }
    }
    journal_ = UpdateJournal::active();
    if (journal_ == nullptr) {
        own_journal_ = std::make_unique<UpdateJournal>(root_);
        journal_ = own_journal_.get();
    }
    journal_->note_copy(tag_, std::move(plan));
}

RootTransaction::~RootTransaction() {
    rollback();
}

const std::string& RootTransaction::planned_rel(std::size_t index) const {
    const auto moved = planned_rels_.find(index);
    return moved != planned_rels_.end() ? moved->second : plan().at(index).rel;
}

fs::path RootTransaction::dest(std::size_t index) const {
    return dest_of(root_, plan().at(index));
}

void RootTransaction::make_folder(std::size_t index) {
    const fs::path path = dest(index);
    touched_ = std::max(touched_, index + 1);
    if (path_is_taken(path)) {
        if (!fs::is_directory(files::status(path))) {  // a link to a folder counts as the folder
            throw fs::filesystem_error("cannot create folder", path,
                                       std::make_error_code(std::errc::not_a_directory));
        }
        return;
    }
    journaled_step();
    files::create_directory(path);
}

bool RootTransaction::begin_file(std::size_t index) {
    const fs::path path = dest(index);
    touched_ = std::max(touched_, index + 1);
    // The plan looked at the destination a moment ago, and nothing else writes there.
    const bool existed = plan()[index].existed;
    if (existed && fs::is_directory(files::symlink_status(path))) {
        throw fs::filesystem_error("cannot replace a folder with a file", path,
                                   std::make_error_code(std::errc::is_a_directory));
    }
    return existed;
}

void RootTransaction::keep_old_aside(std::size_t index) {
    const fs::path path = dest(index);
    const fs::path aside = _aside_path(path, tag_, index);
    if (!exists_no_follow(aside)) {  // put before: the old file is aside already
        journaled_step();
        _keep_aside(path, aside);
    }
}

void RootTransaction::put_file(std::size_t index, const fs::path& from,
                               std::optional<fs::perms> mode) {
    replace(index, [&](const fs::path& to) { copy_file_with_attributes(from, to, mode); });
}

void RootTransaction::put_content(std::size_t index, std::string_view content, fs::perms mode) {
    replace(index, [&](const fs::path& to) {
        std::ofstream out(long_form(to), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        if (!out) {
            throw fs::filesystem_error("cannot write", to,
                                       std::make_error_code(std::errc::io_error));
        }
        files::permissions(to, mode, fs::perm_options::replace);
    });
}

void RootTransaction::replace(std::size_t index,
                              const std::function<void(const fs::path&)>& write) {
    const fs::path path = dest(index);
    const bool existed = begin_file(index);
    journaled_step();
    if (!existed) {
        // Nothing is replaced: the file is written in place. Until the commit the journal names
        // it as created, so a rollback, or the next run after a kill, removes it whole or cut.
        write(path);
        return;
    }
    const fs::path fresh = _new_file_path(path, tag_, index);
    write(fresh);
    keep_old_aside(index);
    journaled_step();
    files::rename(fresh, path);
}

void RootTransaction::move_file(std::size_t index, const fs::path& from,
                                std::optional<fs::perms> mode) {
    if (!renames_reach_) {
        put_file(index, from, mode);
        return;
    }
    const fs::path path = dest(index);
    const bool existed = begin_file(index);
    if (mode) {
        files::permissions(from, *mode, fs::perm_options::replace);
    }
    // Renamed straight to its place; a replaced file is first kept aside (a second link to it),
    // so that the rename over it leaves the old one where the rollback finds it.
    if (existed) {
        keep_old_aside(index);
    }
    journaled_step();
    std::error_code ec;
    files::rename(from, path, ec);
    if (ec == std::errc::cross_device_link) {
        // Another file system: a copy beside the destination, renamed over it.
        renames_reach_ = false;
        const fs::path fresh = existed ? _new_file_path(path, tag_, index) : path;
        copy_file_with_attributes(from, fresh, mode);
        if (existed) {
            journaled_step();
            files::rename(fresh, path);
        }
        return;
    }
    if (ec) {
        throw fs::filesystem_error("cannot move file into place", from, path, ec);
    }
}

void RootTransaction::commit() {
    journaled_step();
    _flush_to_disk(root_, std::span(plan()).first(touched_));
    journal_->note_committed();
    done_ = true;
    if (journal_->on_probation()) {
        return;  // the files kept aside undo the update if the new version fails
    }
    const bool finished = finish_copy(root_, tag_, plan());
    if (own_journal_ && finished) {
        own_journal_->clear();
    }
}

void RootTransaction::rollback() {
    if (done_) {
        return;
    }
    done_ = true;
    try {
        if (!undo_copy(root_, tag_, std::span(plan()).first(touched_))) {
            update_logger->error("复制到安装目录失败后未能完全恢复，下次启动时将再次恢复");
            journal_->keep_for_next_start();  // the journal stays for the next run
            return;
        }
        if (own_journal_) {
            own_journal_->clear();
        } else {
            journal_->note_copy_undone();
        }
    } catch (const std::exception& exc) {
        update_logger->error("复制到安装目录失败后恢复出错，下次启动时将再次恢复: {}", exc.what());
        journal_->keep_for_next_start();
    }
}

}  // namespace updater
