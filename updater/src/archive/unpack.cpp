#include "archive/unpack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "fs/file_system.hpp"
#include "fs/reserved_names.hpp"
#include "fs/target_folder.hpp"
#include "fs/tree_copy.hpp"
#include "system/clock.hpp"
#include "system/console.hpp"
#include "system/log.hpp"
#include "system/temp_dir.hpp"

namespace updater {

namespace fs = std::filesystem;

void countdown_pause() {
    console_line("[解压] 等待5秒后继续...");
    for (int sec = 5; sec >= 1; --sec) {
        console_line(fmt::format("  {}秒后继续...", sec));
        sleep_seconds(1);
    }
}

std::vector<std::string> member_path_components(std::string_view name, bool backslash_separates) {
    const auto is_separator = [backslash_separates](char c) {
        return c == '/' || (backslash_separates && c == '\\');
    };
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            parts.emplace_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    std::size_t first = 0;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        parts.front().erase(0, 2);  // drive: "C:x", "C:/x"
    } else if (name.size() > 2 && is_separator(name[0]) && is_separator(name[1]) &&
               !is_separator(name[2])) {
        first = std::min<std::size_t>(4, parts.size());  // share: "", "", server, share
    }
    std::vector<std::string> components;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (!parts[i].empty() && parts[i] != "." && parts[i] != "..") {
            components.push_back(std::move(parts[i]));
        }
    }
    return components;
}

bool is_folder_member(const ZipMember& member) {
    return member.is_directory || (BACKSLASH_SEPARATES_MEMBER_NAMES && member.name.ends_with('\\'));
}

namespace {

// Writes one member below `target`: a folder member creates its folders, a file member is
// streamed into its file (replacing an existing one) with its parent folders created. A member
// stored as a symbolic link is written as a plain file that holds the link text; the archive's
// permissions and times are not applied. Throws on any failure, also for a file member whose
// name reduces to nothing.
WrittenMember write_member(ZipArchive& archive, const ZipMember& member, TargetFolder& target) {
    const std::vector<std::string> components = member_path_components(member.name);
    const bool is_folder = is_folder_member(member);
    std::string rel;
    for (const std::string& component : components) {
        rel += (rel.empty() ? "" : "/") + component;
    }
    if (is_reserved_for_update(rel)) {
        // Copied onto the root, it would take the place of the update journal or of the copy's
        // own new and aside files.
        throw std::runtime_error("文件名为更新程序自身保留，不能由更新包写入: " + rel);
    }
    if (is_folder) {
        target.make_folders(components);
        return {target.path_of(components), true};
    }
    if (components.empty()) {
        throw std::runtime_error("member name '" + std::string(member.name) +
                                 "' leaves no file name");
    }
    ZipMemberReader reader = archive.open(member);
    const bool in_place = target.write_file(
        components,
        [&reader](char* buffer, std::size_t capacity) { return reader.read(buffer, capacity); });
    return {target.path_of(components), in_place};
}

std::size_t worker_limit = 0;  // 0: one worker per core

// Members that one worker has written and the printing side has not yet reported, at most.
constexpr std::size_t WINDOW = 64;
constexpr std::size_t MAX_WORKERS = 8;
constexpr std::size_t BATCH = 16;  // below WINDOW, so the workers can always get that far

// Writes one member with its after-write step; gives the failure, or nothing on success.
std::exception_ptr write_and_check(ZipArchive& archive, const ZipMember& member,
                                   TargetFolder& target, const MemberSteps& steps) {
    try {
        const WrittenMember written = write_member(archive, member, target);
        if (steps.after_write) {
            steps.after_write(member, written);
        }
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// Whether the members give the same tree in whatever order they are written: no two of them
// write the same path, and no file member stands where another member needs a folder. Letter
// case is ignored, as some file systems ignore it. Paths are compared by a hash of their text, so
// that a package of many members costs a few bytes per member here: two paths that share a hash
// only make the members be written one by one, which is always right.
bool members_are_independent(const std::vector<ZipMember>& members) {
    std::vector<std::size_t> files;
    std::unordered_set<std::size_t> folders;
    files.reserve(members.size());
    for (const ZipMember& member : members) {
        const bool is_folder = is_folder_member(member);
        std::string key;
        const std::vector<std::string> components = member_path_components(member.name);
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (i > 0) {
                key += '/';
            }
            key += ascii_lower(components[i]);
            const std::size_t hash = std::hash<std::string>{}(key);
            if (!is_folder && i + 1 == components.size()) {
                files.push_back(hash);
            } else {
                folders.insert(hash);
            }
        }
    }
    std::sort(files.begin(), files.end());
    return std::adjacent_find(files.begin(), files.end()) == files.end() &&
           std::none_of(files.begin(), files.end(),
                        [&folders](std::size_t file) { return folders.contains(file); });
}

// Members written by a pool of workers, each with its own reader of the archive and its own
// handle on the target, while the calling thread reports them in member order. A worker runs at
// most WINDOW members ahead of the report, so what waits to be reported stays small.
class MemberPool {
  public:
    // The first worker reads through `archive`, which the calling thread leaves alone meanwhile;
    // each further one through one of `copies`.
    MemberPool(ZipArchive& archive, std::vector<ZipArchive> copies, const fs::path& target,
               const MemberSteps& steps)
        : members_(archive.members()), steps_(steps), copies_(std::move(copies)), slots_(WINDOW) {
        std::vector<ZipArchive*> readers{&archive};
        for (ZipArchive& copy : copies_) {
            readers.push_back(&copy);
        }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            targets_.push_back(std::make_unique<TargetFolder>(target));
        }
        try {
            for (std::size_t i = 0; i < readers.size(); ++i) {
                workers_.emplace_back(
                    [this, reader = readers[i], i] { work(*reader, *targets_[i]); });
            }
        } catch (...) {
            stop();
            throw;
        }
    }

    ~MemberPool() { stop(); }

    MemberPool(const MemberPool&) = delete;
    MemberPool& operator=(const MemberPool&) = delete;

    // Waits until member `index` (the one after the last taken) is written; gives its failure.
    // When it is not written yet, waits for the next BATCH members at once: the report catches up
    // with the workers in steps, not with a wake-up per member.
    std::exception_ptr take(std::size_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % WINDOW];
        if (!slot.done) {
            awaited_ = {index, std::min(index + BATCH, members_.size()) - 1};
            written_.wait(lock, [this] { return awaited_written(); });
            awaited_.reset();
        }
        std::exception_ptr failure = std::exchange(slot.failure, nullptr);
        slot.done = false;
        taken_ = index + 1;
        lock.unlock();
        room_.notify_all();
        return failure;
    }

  private:
    struct Slot {
        bool done = false;
        std::exception_ptr failure;
    };

    // With the mutex held: the members that the report waits for are written (the first and the
    // last of the batch; a worker that fails stops nothing, so the ones between follow).
    bool awaited_written() const {
        return awaited_ && slots_[awaited_->first % WINDOW].done &&
               slots_[awaited_->second % WINDOW].done;
    }

    void stop() noexcept {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
    }

    void work(ZipArchive& archive, TargetFolder& target) {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [this] {
                    return stopping_ || next_ >= members_.size() || next_ < taken_ + WINDOW;
                });
                if (stopping_ || next_ >= members_.size()) {
                    return;
                }
                index = next_++;
            }
            std::exception_ptr failure = write_and_check(archive, members_[index], target, steps_);
            bool wake = false;
            {
                const std::lock_guard lock(mutex_);
                slots_[index % WINDOW] = {true, std::move(failure)};
                wake = awaited_written();
            }
            if (wake) {
                written_.notify_one();
            }
        }
    }

    const std::vector<ZipMember>& members_;
    const MemberSteps& steps_;
    std::vector<ZipArchive> copies_;
    std::vector<std::unique_ptr<TargetFolder>> targets_;
    std::mutex mutex_;
    std::condition_variable written_;  // a slot was filled
    std::condition_variable room_;     // a slot was taken, or the pool stops
    std::vector<Slot> slots_;
    std::size_t next_ = 0;   // the next member a worker takes
    std::size_t taken_ = 0;  // members reported so far
    // The first and last member of the batch that the report waits for, while it waits.
    std::optional<std::pair<std::size_t, std::size_t>> awaited_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last: started once everything above exists
};

// The further readers for a pool of workers (the archive itself serves the first), or nothing
// when the members are better written one by one here: one core, fewer than two members, members
// whose order matters, or no memory for a second reader. Each reader holds one window of the
// central directory as libzip reads it (ZIP_WINDOW_ENTRIES entries at most), about
// READER_BYTES_PER_MEMBER per entry, and a read buffer of READER_BUFFER_BYTES; each worker beyond
// the first also holds WORKER_BYTES of its own (its inflater, its write buffer, its thread's
// heap: the whole came to about 4 MiB per worker, measured with 20,000 and 100,000 members). The
// workers beyond the first get READERS_MEMORY between them, so that a package of 100,000 members
// is written in about 32 MiB however many cores the machine has; more workers than that were no
// faster there (the file system is the bound).
constexpr std::size_t READER_BYTES_PER_MEMBER = 512;
constexpr std::size_t READER_BUFFER_BYTES = ZIP_READ_BLOCK;
constexpr std::size_t WORKER_BYTES = 2 * 1024 * 1024;
constexpr std::size_t READERS_MEMORY = 12 * 1024 * 1024;

std::optional<std::vector<ZipArchive>> pool_copies(const ZipArchive& archive) {
    const std::size_t members = archive.members().size();
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t affordable =
        READERS_MEMORY /
        (std::min(members, ZIP_WINDOW_ENTRIES) * READER_BYTES_PER_MEMBER + READER_BUFFER_BYTES +
         WORKER_BYTES);
    const std::size_t workers =
        std::min({worker_limit == 0 ? cores : worker_limit, MAX_WORKERS, members, affordable + 1});
    if (workers < 2 || !members_are_independent(archive.members())) {
        return std::nullopt;
    }
    std::vector<ZipArchive> copies;
    try {
        for (std::size_t i = 1; i < workers; ++i) {
            copies.push_back(archive.reader_copy());
        }
    } catch (const ZipError&) {
        return std::nullopt;
    }
    return copies;
}

}  // namespace

void set_extraction_worker_limit_for_testing(std::size_t workers) {
    worker_limit = workers;
}

std::size_t extract_members(ZipArchive& archive, const fs::path& target, const MemberSteps& steps) {
    const std::vector<ZipMember>& members = archive.members();
    std::optional<std::vector<ZipArchive>> copies = pool_copies(archive);
    std::optional<TargetFolder> folder;
    std::optional<MemberPool> pool;
    if (copies) {
        try {
            pool.emplace(archive, std::move(*copies), target, steps);
        } catch (const std::system_error&) {
            // No thread could be started: the members are written here, one by one.
        }
    }
    if (!pool) {
        folder.emplace(target);
    }
    const std::size_t total_files = members.size();
    std::size_t extracted_count = 0;
    for (std::size_t i = 0; i < total_files; ++i) {
        const ZipMember& member = members[i];
        console_line(fmt::format("[解压] [{}/{}] 正在解压: {}", i + 1, total_files, member.name));
        const std::exception_ptr failure =
            pool ? pool->take(i) : write_and_check(archive, member, *folder, steps);
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const std::exception& e) {
            if (steps.on_failure) {
                steps.on_failure(member, e.what());
            }
            countdown_pause();
            continue;
        }
        ++extracted_count;
        if (steps.on_success) {
            steps.on_success(member, extracted_count);
        }
    }
    return extracted_count;
}

std::uint64_t unpacked_bytes(const ZipArchive& archive) {
    std::uint64_t total = 0;
    for (const ZipMember& member : archive.members()) {
        total = saturating_add(total, saturating_add(member.size, FILE_SYSTEM_BLOCK));
    }
    return total;
}

void require_free_space(const std::vector<SpaceNeed>& needs) {
    std::vector<SpaceNeed> per_file_system;
    for (const SpaceNeed& need : needs) {
        const auto same = std::find_if(
            per_file_system.begin(), per_file_system.end(), [&need](const SpaceNeed& seen) {
                return temp_folder::same_file_system(seen.folder, need.folder);
            });
        if (same == per_file_system.end()) {
            per_file_system.push_back(need);
        } else {
            same->bytes = saturating_add(same->bytes, need.bytes);
        }
    }
    for (const SpaceNeed& need : per_file_system) {
        std::error_code ec;
        const fs::space_info space = files::space(need.folder, ec);
        if (ec) {
            update_logger->warn("无法读取 {} 所在文件系统的可用空间: {}", path_to_utf8(need.folder),
                                ec.message());
            continue;
        }
        if (need.bytes > space.available) {
            throw InsufficientSpace(
                fmt::format("磁盘空间不足: {} 所在的文件系统需要 {} 字节，只有 {} 字节可用",
                            path_to_utf8(need.folder), need.bytes, space.available));
        }
    }
}

void require_room_to_unpack(std::uint64_t bytes, const fs::path& staging,
                            const std::vector<SpaceNeed>& also) {
    std::vector<SpaceNeed> needs{{staging, bytes}};
    needs.insert(needs.end(), also.begin(), also.end());
    const fs::path root = fs::current_path();
    if (!temp_folder::same_file_system(staging, root)) {
        needs.push_back({root, bytes});  // copied from the staging folder, not renamed
    }
    require_free_space(needs);
}

void report_insufficient_space(const InsufficientSpace& refusal) {
    console_line(fmt::format("[解压] ✗ 错误: {}", refusal.what()));
    update_logger->error("{}，更新包已保留，下次启动时重试", refusal.what());
}

std::optional<fs::path> _extract_zip_to_temp(const PackageFile& package,
                                             const std::vector<SpaceNeed>& also) {
    const fs::path temp_dir = make_update_staging_dir("halvex_full_extract_");
    try {
        ZipArchive archive(package, NameEncoding::utf8);
        const std::size_t total_files = archive.members().size();
        print_and_log(fmt::format("[解压] 找到 {} 个文件需要解压到临时目录", total_files));
        require_room_to_unpack(unpacked_bytes(archive), temp_dir.parent_path(), also);

        MemberSteps steps;
        steps.on_success = [total_files](const ZipMember&, std::size_t extracted_count) {
            if (extracted_count % 50 == 0 || extracted_count == total_files) {
                console_line(
                    fmt::format("[解压] 已解压 {}/{} 个文件...", extracted_count, total_files));
            }
        };
        steps.on_failure = [](const ZipMember& member, const std::string& what) {
            const std::string error_msg = fmt::format("解压文件 {} 失败: {}", member.name, what);
            console_line("[解压] ✗ 错误: " + error_msg);
            update_logger->error("[解压] {}", error_msg);
        };
        const std::size_t extracted_count = extract_members(archive, temp_dir, steps);

        print_and_log(
            fmt::format("[解压] 解压完成，共成功解压 {}/{} 个文件", extracted_count, total_files));
        archive.close();
        return temp_dir;
    } catch (const std::exception& e) {
        const std::string error_msg = fmt::format("解压更新包到临时目录失败: {}", e.what());
        console_line("[解压] ✗ 严重错误: " + error_msg);
        update_logger->error("{}", error_msg);
        countdown_pause();
        std::error_code ignored;
        files::remove_all(temp_dir, ignored);
        return std::nullopt;
    }
}

fs::path make_update_staging_dir(std::string_view prefix) {
    const fs::path root = fs::current_path();
    return make_staging_dir(prefix, root / "update", root);
}

fs::path update_staging_parent() {
    const fs::path root = fs::current_path();
    return staging_parent(root / "update", root);
}

}  // namespace updater
