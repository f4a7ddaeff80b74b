#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fs/target_folder.hpp"
#include "fs/tree_copy.hpp"
#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The one tree copy: links stay links (never followed, but the top one when asked), folders and
// files keep their modes, and a pipe, socket or device fails at once instead of being opened (a
// pipe without a writer would block its reader for ever: this test would hang).
TEST(CopyTree, CopiesLinksAsLinksAndRefusesSpecialFilesWithoutOpeningThem) {
    const test_support::TempDir dir;
    const fs::path from = dir.path() / "from";
    write_file(from / "a.txt", "a");
    write_file(from / "sub" / "b.txt", "b");
    fs::permissions(from / "sub" / "b.txt", static_cast<fs::perms>(0640));
    fs::permissions(from / "sub", static_cast<fs::perms>(0750));
    write_file(dir.path() / "outside" / "secret.txt", "not to be copied");
    fs::create_symlink(dir.path() / "outside", from / "link_to_folder");
    fs::create_symlink("missing", from / "dangling");

    copy_tree(from, dir.path() / "copy");
    EXPECT_EQ(test_support::tree_snapshot(dir.path() / "copy"), test_support::tree_snapshot(from));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "copy" / "link_to_folder"));
    EXPECT_EQ(fs::read_symlink(dir.path() / "copy" / "dangling"), "missing");
    EXPECT_EQ(fs::status(dir.path() / "copy" / "sub").permissions(), static_cast<fs::perms>(0750));
    EXPECT_EQ(fs::status(dir.path() / "copy" / "sub" / "b.txt").permissions(),
              static_cast<fs::perms>(0640));

    // A link at the top is copied as a link, or followed when asked.
    fs::create_symlink(from, dir.path() / "top_link");
    copy_tree(dir.path() / "top_link", dir.path() / "as_link");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "as_link"));
    copy_tree(dir.path() / "top_link", dir.path() / "followed", TopLink::followed);
    EXPECT_FALSE(fs::is_symlink(dir.path() / "followed"));
    EXPECT_EQ(read_file(dir.path() / "followed" / "sub" / "b.txt"), "b");

    struct Special {
        const char* name;
        std::function<bool(const fs::path&)> make;
    };
    const Special specials[] = {
        {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"socket",
         [](const fs::path& p) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             if (p.native().size() >= sizeof address.sun_path) {
                 return false;
             }
             p.native().copy(address.sun_path, p.native().size());
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                                 sizeof address) == 0;
             if (fd >= 0) {
                 ::close(fd);
             }
             return made;
         }},
    };
    for (const Special& special : specials) {
        SCOPED_TRACE(special.name);
        const fs::path tree = dir.path() / (std::string("with_") + special.name);
        write_file(tree / "first.txt", "1");
        if (!special.make(tree / "special")) {
            GTEST_SKIP() << "cannot make a " << special.name << " here";
        }
        for (const fs::path& start : {tree, tree / "special"}) {
            const fs::path to = dir.path() / ("copy_of_" + start.filename().string());
            fs::remove_all(to);
            try {
                copy_tree(start, to);
                ADD_FAILURE() << "copied " << start;
            } catch (const fs::filesystem_error& e) {
                EXPECT_NE(std::string(e.what()).find("cannot copy a special file"),
                          std::string::npos)
                    << e.what();
            }
        }
        // The file itself refuses to be read as one, also when named directly.
        EXPECT_THROW(copy_file_with_attributes(tree / "special", dir.path() / "as_file"),
                     std::system_error);
    }
}

}  // namespace
}  // namespace updater
