// POSIX: the old file is kept aside by a hard link, so its name never stands empty; file systems
// without hard links get a rename instead. Journal writes reach the disk before the rename that
// publishes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "base/lexical_path.hpp"
#include "fs/fs_ops.hpp"
#include "transaction/root_transaction.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

void sync_fd(int fd, const fs::path& path) {
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        throw_errno("cannot flush", path, errno);
    }
}

void flush_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        throw_errno("cannot open", path, errno);
    }
    try {
        sync_fd(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

#ifdef __linux__
// Flushes each file system that holds one of `folders` once (syncfs): its new files' content, the
// renames and the created folders reach the disk in one journal commit, where a flush per file
// costs one commit and one disk-cache flush each (measured: 2,000 files of 100 KB took 3.5-6 s
// one by one, 0.12 s this way). A write-back failure since the folder was opened is reported, as
// it is by fsync. False when the system has no syncfs.
bool sync_file_systems(const std::set<fs::path>& folders) {
    std::set<dev_t> done;
    for (const fs::path& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            throw_errno("cannot open", folder, errno);
        }
        struct stat st {};
        int error = ::fstat(fd, &st) == 0 ? 0 : errno;
        if (error == 0 && done.insert(st.st_dev).second && ::syncfs(fd) != 0) {
            error = errno;
        }
        ::close(fd);
        if (error == ENOSYS) {
            return false;
        }
        if (error != 0) {
            throw_errno("cannot flush", folder, error);
        }
    }
    return true;
}
#endif

}  // namespace

void _keep_aside(const fs::path& dest, const fs::path& aside) {
    if (::link(dest.c_str(), aside.c_str()) == 0) {
        return;
    }
    const int error = errno;
    if (error != EPERM && error != EMLINK && error != ENOTSUP && error != EXDEV &&
        error != ENOSYS) {
        throw_errno("cannot keep the old file aside", dest, error);
    }
    if (::rename(dest.c_str(), aside.c_str()) != 0) {
        throw_errno("cannot keep the old file aside", dest, errno);
    }
}

void _flush_to_disk(const fs::path& root, std::span<const CopyPlanEntry> entries) {
    // Every folder from a new file up to the root: a created folder's own entry is in its parent.
    // Far fewer than the files; the files' own paths are made one at a time from the plan.
    std::set<fs::path> folders{root};
    for (const CopyPlanEntry& entry : entries) {
        if (entry.folder) {
            continue;
        }
        for (fs::path folder = (root / path_from_utf8(entry.rel)).parent_path();
             folder.native().size() > root.native().size() && folders.insert(folder).second;
             folder = folder.parent_path()) {
        }
    }
#ifdef __linux__
    if (sync_file_systems(folders)) {
        return;
    }
#endif
    // Each new file's content, then each folder that a rename changed.
    for (const CopyPlanEntry& entry : entries) {
        if (!entry.folder) {
            flush_path(root / path_from_utf8(entry.rel), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
    }
    for (const fs::path& folder : folders) {
        flush_path(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
}

}  // namespace updater
