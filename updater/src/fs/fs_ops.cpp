/*
 * Reads, creates, moves and removes files, and works out where a path lies once its symbolic links
 * are followed. Failures leave as exceptions that carry the system's error code, which
 * describe_failure later reads to decide whether to name the programs holding a file. The link
 * walk in real_location carries the containment checks: real_location_is_within compares two of
 * its results, and RealLocations keeps them per folder so that many paths under one root stay
 * cheap.
 */
#include "fs/fs_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "fs/tree_copy.hpp"
#include "system/process_info.hpp"
#include "system/stdio_file.hpp"

namespace updater {

namespace fs = std::filesystem;

void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

namespace {

// Opens a new file for writing; it must not exist yet. Not inherited by child processes.
std::FILE* open_new_file(const fs::path& path) {
    std::FILE* file = open_new_stdio_file(long_form(path));
    if (file == nullptr) {
        throw_errno("cannot create file", path, errno);
    }
    return file;
}

// Takes over `file` and closes it whether or not the write succeeds. Buffered bytes may reach the
// disk only in fclose, so a full disk can show up there first and both results count.
void write_and_close(std::FILE* file, const fs::path& path, std::string_view content) {
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // Taken before fclose, which may set errno itself.
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        throw_errno("cannot write file", path, written ? errno : write_error);
    }
}

}  // namespace

std::string read_whole_file(const fs::path& path) {
    std::FILE* file = open_stdio_file_for_reading(long_form(path));
    if (file == nullptr) {
        // Kept because the status lookup below may overwrite errno.
        const int open_error = errno;
        std::error_code ec;
        if (fs::is_directory(files::status(path, ec))) {  // Windows opens no folder as a file
            throw_errno("not a regular file", path, EINVAL);
        }
        throw_errno("cannot open file", path, open_error);
    }
    // A FIFO or device would make the read wait for a writer that may never come: only a
    // regular file is read.
    if (!is_regular_stdio_file(file)) {
        std::fclose(file);
        throw_errno("not a regular file", path, EINVAL);
    }
    std::string content;
    char buffer[64 * 1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.append(buffer, n);
    }
    // fread returns 0 at the end of the file as well as on an error; only ferror tells them apart,
    // and it has to be asked before the stream is closed.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        throw_errno("cannot read file", path, EIO);
    }
    return content;
}

void write_new_file(const fs::path& path, std::string_view content) {
    write_and_close(open_new_file(path), path, content);
}

void write_file_atomically(const fs::path& path, std::string_view content) {
    write_file_atomically(path, [content](const ContentSink& sink) { sink(content); });
}

// The result points into `failure` itself, so it is valid only as long as that exception lives.
const fs::filesystem_error* file_in_use_failure(const std::exception& failure) {
    const auto* fault = dynamic_cast<const fs::filesystem_error*>(&failure);
    return fault != nullptr && is_file_in_use(fault->code()) ? fault : nullptr;
}

std::string describe_failure(const std::exception& failure) {
    std::string text = failure.what();
    const fs::filesystem_error* fault = file_in_use_failure(failure);
    if (fault == nullptr) {
        return text;
    }
    const std::vector<std::string> holders = programs_holding(fault->path1());
    if (!holders.empty()) {
        text += "（占用该文件的程序: ";
        for (std::size_t i = 0; i < holders.size(); ++i) {
            text += (i == 0 ? "" : "、") + holders[i];
        }
        text += "）";
    }
    return text;
}

bool path_is_taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(files::symlink_status(path, ec));
}

void move_path(const fs::path& from, const fs::path& to) {
    // A rename can silently replace an existing file, so the destination is looked at first.
    if (path_is_taken(to)) {
        throw_errno("cannot move file", to, EEXIST);
    }
    std::error_code ec;
    files::rename(from, to, ec);
    // A rename cannot cross file systems. The source is deleted only after copy_tree has returned,
    // so a copy that throws leaves `from` in place.
    if (ec == std::errc::cross_device_link) {
        copy_tree(from, to);
        files::remove_all(from);
        return;
    }
    if (ec) {
        throw fs::filesystem_error("cannot move file", from, to, ec);
    }
}

void remove_file(const fs::path& path) {
    // The entry itself is looked at, not its target: a link to a folder passes this test and is
    // removed as a link.
    if (fs::is_directory(files::symlink_status(path))) {
        throw_errno("cannot remove file", path, EISDIR);
    }
    files::remove(path);
}

namespace {

// The system's own limit on the links one lookup may follow (Linux: 40).
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

// Walks the path one component at a time, with `done` as the resolved part so far. With /a/l a
// link to /x/y, "/a/l/../b" gives /x/b: the link resets `done` to "/", x and y are walked, ".."
// steps back to /x. Folding the text first would wrongly give /a/b.
fs::path real_location(const fs::path& path) {
    const fs::path start = path.is_absolute() ? path : fs::current_path() / path;
    // The parts still to walk, the next one last.
    std::vector<fs::path> pending;
    // Pushes in reverse, so that "a/b" leaves a at the back, where the loop takes its next part.
    const auto push_parts = [&pending](const fs::path& relative) {
        std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push_parts(start.relative_path());
    fs::path done = start.root_path();
    int hops = 0;
    while (!pending.empty()) {
        const fs::path part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // The parent of a root is the root itself, so surplus ".." parts stay there.
            done = done.parent_path();
            continue;
        }
        fs::path next = done / part;
        std::error_code ec;
        if (!fs::is_symlink(files::symlink_status(next, ec))) {
            done = std::move(next);  // a real entry, or nothing yet: nothing below it is a link
            continue;
        }
        // A link that leads back to itself ends here, at the 41st link followed.
        if (++hops > MAX_LINK_HOPS) {
            throw fs::filesystem_error(
                "too many levels of symbolic links", path,
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        const fs::path target = fs::read_symlink(next);
        // A relative target counts from the folder that holds the link, which `done` still names
        // because `next` was not taken over.
        if (target.has_root_path()) {
            done = target.root_path();
        }
        push_parts(target.relative_path());
    }
    return done;
}

bool real_location_is_within(const fs::path& path, const fs::path& root) {
    try {
        return is_same_or_below(real_location(path), real_location(root));
    } catch (const std::exception&) {
        return false;
    }
}

fs::path real_location_inside(const fs::path& path, const fs::path& root) {
    return RealLocations(root).inside(path);
}

// `real_root_` is resolved from the member, since the argument has been moved from by then; root_
// must therefore stay declared first.
RealLocations::RealLocations(fs::path root)
    : root_(std::move(root)), real_root_(real_location(root_)) {}

fs::path RealLocations::inside(const fs::path& path, std::optional<bool> is_link) {
    const fs::path name = path.filename();
    fs::path real;
    // Such a last part names no entry of its own that could be appended to a resolved folder, so
    // the whole path is walked.
    if (name.empty() || name == "." || name == "..") {
        real = real_location(path);
    } else {
        auto [folder, fresh] = folders_.try_emplace(path.parent_path());
        if (fresh) {
            folder->second = real_location(folder->first);
        }
        real = folder->second / name;
        // The caller looked at `path` as listed. If its folder resolves elsewhere, that answer is
        // set aside and the entry at the resolved place is looked at.
        if (!is_link || folder->second != folder->first) {
            std::error_code ec;
            is_link = fs::is_symlink(files::symlink_status(real, ec));
        }
        if (*is_link) {
            real = real_location(real);
        }
    }
    // Tested after the last link is resolved, so a link inside the root that points out of it is
    // refused, while one that stays within passes.
    if (!is_same_or_below(real, real_root_)) {
        throw fs::filesystem_error(
            "refusing to write through a symbolic link that leads outside the installation "
            "(real location: " +
                path_to_utf8(real) + ")",
            path, root_, std::make_error_code(std::errc::operation_not_permitted));
    }
    return real;
}

}  // namespace updater
