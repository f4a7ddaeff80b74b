/*
 * Reads whole files, writes new or replacement ones, and moves or removes paths, turning errno
 * values into filesystem_error. Both writers share open_new_file, which insists on a fresh name,
 * and write_and_close, which takes over the handle. The atomic writer fills a temporary neighbour
 * and then renames it over the target.
 */
#include "fs_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "stdio_file.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The generic category lets callers compare the code with std::errc values, as the retry in
// write_file_atomically does.
[[noreturn]] void throw_errno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Opens a new file for writing; it must not exist yet. Not inherited by child processes.
std::FILE* open_new_file(const fs::path& path) {
    std::FILE* file = open_new_stdio_file(path);
    if (file == nullptr) {
        throw_errno("cannot create file", path, errno);
    }
    return file;
}

// Closes the file even after a failed write. The write's errno is saved first because fclose may
// change it; fclose can itself fail when it flushes buffered data.
void write_and_close(std::FILE* file, const fs::path& path, std::string_view content) {
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        throw_errno("cannot write file", path, written ? errno : write_error);
    }
}

}  // namespace

std::string read_whole_file(const fs::path& path) {
    std::FILE* file = open_stdio_file_for_reading(path);
    if (file == nullptr) {
        throw_errno("cannot open file", path, errno);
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
    // Zero means end of file or an error; ferror below tells them apart.
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.append(buffer, n);
    }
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
    std::random_device rd;
    fs::path temporary;
    std::FILE* file = nullptr;
    // Only a name collision is retried: tries 0 to 16 go on, and the 18th collision is thrown.
    for (int tries = 0; file == nullptr; ++tries) {
        temporary = path;
        temporary += ".tmp-" + std::to_string(rd());
        try {
            file = open_new_file(temporary);
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::file_exists || tries > 16) {
                throw;
            }
        }
    }
    try {
        write_and_close(file, temporary, content);
        // The temporary file is in the target's folder, so readers of the path find the old
        // content or the new, not a part.
        fs::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// Looks at the link itself, so a dangling link counts as taken.
bool path_is_taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void move_path(const fs::path& from, const fs::path& to) {
    if (path_is_taken(to)) {
        throw_errno("cannot move file", to, EEXIST);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    // A rename cannot cross file systems; the source is removed only once the copy has returned
    // without throwing.
    if (ec == std::errc::cross_device_link) {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(from);
        return;
    }
    if (ec) {
        throw fs::filesystem_error("cannot move file", from, to, ec);
    }
}

// Folders are refused because fs::remove would delete an empty one. A link to a folder is removed
// itself, and a missing path is no error.
void remove_file(const fs::path& path) {
    if (fs::is_directory(fs::symlink_status(path))) {
        throw_errno("cannot remove file", path, EISDIR);
    }
    fs::remove(path);
}

}  // namespace updater
