/*
 * Writes the new text to a temporary file beside the target and renames it over the target as the
 * last step that can fail. The first failure is kept in error, which skips the remaining steps up
 * to the common clean-up.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "commented_json/commented_json.hpp"
#include "replace_file.hpp"

namespace commented_json::tool {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw Error(what + ": " + std::strerror(error));
}

}  // namespace

void replace_file(const std::string& path, std::string_view text) {
    struct stat old_stat {};
    // stat follows links, so the permission bits come from the file a link leads to; a missing
    // target is an error.
    if (::stat(path.c_str(), &old_stat) != 0) {
        fail("cannot replace " + path, errno);
    }
    const std::filesystem::path target(path);
    // A rename works only within one file system, hence the same folder: "a.json" gives
    // "./.a.json.XXXXXX".
    const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
    std::string name = folder + "/." + target.filename().string() + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        fail("cannot create a temporary file beside " + path, errno);
    }
    name = buffer.data();
    int error = 0;
    // mkostemp creates the file with mode 0600, so the bits are set explicitly; fchmod ignores the
    // umask.
    const mode_t mode = S_ISREG(old_stat.st_mode) ? (old_stat.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0) {
        error = errno;
    }
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            done += static_cast<std::size_t>(n);
        }
    }
    // Flushed before the rename, so that a crash cannot leave the new name on unwritten data.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(name.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(name.c_str());
        fail("cannot write " + path, error);
    }
    // The rename itself is made durable by flushing the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures from here on are ignored, as the new text is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace commented_json::tool
