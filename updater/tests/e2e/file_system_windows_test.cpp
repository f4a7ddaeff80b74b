// End-to-end on Windows: what only its file systems do to an update. A file held open by another
// program without delete sharing (as virus scanners and indexers hold them), the read-only
// attribute (also on what the hotfixes delete and back up), names that differ only in letter
// case, which a file system that ignores case takes for one, and an installation that already
// holds paths beyond MAX_PATH (260 characters), which only the long form ("\\?\") reaches.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lexical_path.hpp"
#include "fs/fs_ops.hpp"
#include "support/strategy_cases.hpp"
#include "support/tree_state.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Installation;
using test_support::read_file;
using test_support::write_file;
using test_support::write_zip;
using ::testing::HasSubstr;

// Runs the real updater once on each freshly laid out Installation and judges it by the exit
// status, the files, the printed text and the starts of the main application. The order of the
// setup matters: old files first, then their attributes, then the package and, where a strategy is
// asked for, its metadata. Where the old state must survive, a tree snapshot taken just before the
// run is compared with one taken after it. Each test ends by checking that the transaction left
// nothing behind in the root.
const std::string FULL_METADATA = R"({"source": "mirror", "mode": "full"})";

// A file opened by this process for reading, sharing reading and writing but not deletion or
// renaming, until the object goes.
class HeldOpen {
  public:
    // FILE_SHARE_DELETE is left out on purpose: Windows then refuses to rename or delete the file
    // while the handle is open. With that flag added, the updater could move the file aside and
    // the test would no longer exercise a blocked update. OPEN_EXISTING makes a missing file an
    // error instead of creating it.
    explicit HeldOpen(const fs::path& path)
        : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    // A failed open leaves INVALID_HANDLE_VALUE, which must not be passed to CloseHandle.
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
    }
    // A copy would hold the same handle, and the two destructors would close it twice.
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    // The constructor reports no error itself, so a test has to ask here before it relies on the
    // file being blocked.
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

// On failure GetFileAttributesW returns a value with all bits set, the read-only bit among them,
// so that value is ruled out first. A missing file therefore counts as not read-only; a caller
// that needs the file to exist must check that separately.
bool read_only(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

TEST(WindowsFileSystem, AFileHeldOpenWithoutDeleteSharingLeavesTheInstallationAsItWas) {
    // The empty string stands for no metadata file at all, which sends the same package through
    // the validated extraction; the other value asks for a full update.
    for (const std::string& metadata : {std::string(), FULL_METADATA}) {
        SCOPED_TRACE(metadata.empty() ? "validated extraction" : "full update");
        Installation inst;
        write_file(inst.root() / "a.txt", "old a");
        write_file(inst.root() / "held.dll", "old library");
        // The package has an existing file before held.dll and a new one after it. A replaced
        // a.txt or an added z.txt that was not taken back would both show in the tree comparison.
        write_zip(inst.new_version() / "pkg.zip",
                  {{updater::halvex_executable_name(), read_file(HALVEX_STANDIN_BIN)},
                   {"a.txt", "new a"},
                   {"held.dll", "new library"},
                   {"z.txt", "new z"}});
        if (!metadata.empty()) {
            test_support::write_metadata(inst, metadata);
        }
        const auto before = test_support::installation_tree(inst);
        {
            // The handle has to stay open for the whole run. It shares reading, so the tree can
            // still be read while it is held.
            const HeldOpen scanner(inst.root() / "held.dll");
            ASSERT_TRUE(scanner.held());
            const auto result = inst.run_updater({"-update"});
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            EXPECT_EQ(test_support::tree_difference(test_support::installation_tree(inst), before),
                      "");
            EXPECT_THAT(result.out, HasSubstr("held.dll"));
            // A passing reason: the package and its metadata stay for the next start.
            EXPECT_TRUE(fs::exists(inst.new_version() / "pkg.zip"));
            EXPECT_EQ(inst.starts(1).size(), 1u);
        }
        EXPECT_EQ(read_file(inst.root() / "held.dll"), "old library");
        EXPECT_EQ(test_support::transaction_leftovers(inst.root()), std::set<std::string>{});
    }
}

TEST(WindowsFileSystem, AReadOnlyFileOfTheInstallationIsReplaced) {
    for (const std::string& metadata : {std::string(), FULL_METADATA}) {
        SCOPED_TRACE(metadata.empty() ? "validated extraction" : "full update");
        Installation inst;
        write_file(inst.root() / "sub" / "ro.txt", "old");
        // The attribute is set after the content is written, because a read-only file cannot be
        // opened for writing.
        ASSERT_TRUE(::SetFileAttributesW((inst.root() / "sub" / "ro.txt").c_str(),
                                         FILE_ATTRIBUTE_READONLY));
        write_zip(inst.new_version() / "pkg.zip",
                  {{updater::halvex_executable_name(), read_file(HALVEX_STANDIN_BIN)},
                   {"sub/ro.txt", "new"}});
        if (!metadata.empty()) {
            test_support::write_metadata(inst, metadata);
        }
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(read_file(inst.root() / "sub" / "ro.txt"), "new");
        // read_only() is also false for a missing file; the content check just above is what
        // proves that the file is there.
        EXPECT_FALSE(read_only(inst.root() / "sub" / "ro.txt"));
        EXPECT_EQ(test_support::transaction_leftovers(inst.root()), std::set<std::string>{});
        EXPECT_EQ(inst.starts(1).size(), 1u);
        // EXPECT failures do not end the test, so this point is also reached when the old file is
        // still in place. DeleteFileW refuses a read-only file, so the attribute is cleared before
        // the installation goes out of scope.
        if (fs::exists(inst.root() / "sub" / "ro.txt")) {
            ::SetFileAttributesW((inst.root() / "sub" / "ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }
}

// An ASSERT returns only from the function it stands in, and that function must return void. If
// setting the attribute fails, the failure is recorded but the calling test goes on. The call
// replaces the file's whole attribute set, not just one bit.
void make_read_only(const fs::path& path) {
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY)) << path;
}

// Every file that the hotfixes replace, delete or back up has the read-only attribute: each
// hotfix applies as it would without it, and neither its backups nor its work folders stay.
TEST(WindowsFileSystem, ReadOnlyFilesStopNeitherHotfix) {
    {
        SCOPED_TRACE("mirror hotfix");
        Installation inst;
        // One file for each way a hotfix touches it: app.txt is overwritten, old.txt is deleted by
        // its own name, and f.txt goes because a folder two levels above it is listed.
        write_file(inst.root() / "app.txt", "app v1");
        write_file(inst.root() / "old.txt", "listed as deleted");
        write_file(inst.root() / "dir" / "inner" / "f.txt", "in a listed folder");
        for (const char* file : {"app.txt", "old.txt", "dir/inner/f.txt"}) {
            make_read_only(inst.root() / fs::path(file).make_preferred());
        }
        // Here change.json lies in a folder of the archive, while the beyond-MAX_PATH hotfix test
        // has it at the top. The listed names are still relative to the installation root: "dir"
        // means the root's dir, not patch/dir.
        write_zip(inst.new_version() / "hotfix.zip",
                  {{"patch/change.json", R"({"deleted": ["old.txt", "dir"]})"},
                   {"app.txt", "app v2"}});
        test_support::write_metadata(inst, R"({"source": "mirror", "mode": "hotfix"})");
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(read_file(inst.root() / "app.txt"), "app v2");
        EXPECT_FALSE(fs::exists(inst.root() / "old.txt"));
        EXPECT_FALSE(fs::exists(inst.root() / "dir"));
        EXPECT_EQ(test_support::transaction_leftovers(inst.root()), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(inst.new_version() / "hotfix.zip"));
        EXPECT_EQ(inst.starts(1).size(), 1u);
    }
    {
        SCOPED_TRACE("repository hotfix");
        Installation inst;
        const fs::path bundle = inst.root() / "bundle" / "Demo";
        write_file(inst.root() / "interface.json", R"({"name": "Demo", "version": "1.0.0"})");
        // The resource path points outside the bundle: "{PROJECT_DIR}/res" is expected to resolve
        // to res in the installation root, whose pipeline folder the hotfix then clears.
        write_file(bundle / "interface.jsonc",
                   R"({"name": "Demo", "version": "1.0.0",
                       "resource": [{"name": "base", "path": ["{PROJECT_DIR}/res"]}]})");
        write_file(bundle / "resource" / "a.json", "old a");
        write_file(inst.root() / "res" / "pipeline" / "p.json", "old pipeline");
        write_file(inst.root() / "res" / "data.txt", "resource data");
        for (const fs::path& file : {bundle / "interface.jsonc", bundle / "resource" / "a.json",
                                     inst.root() / "res" / "pipeline" / "p.json",
                                     inst.root() / "res" / "data.txt"}) {
            make_read_only(file);
        }
        // The archive's first folder is dropped: pkg/resource/a.json has to arrive as
        // bundle/Demo/resource/a.json. The package's interface.json names no version, so the new
        // version can only come from the metadata.
        write_zip(inst.new_version() / "pkg.zip", {{"pkg/interface.json", R"({"name": "Demo"})"},
                                                   {"pkg/resource/a.json", "new a"}});
        test_support::write_metadata(
            inst, R"({"source": "github", "mode": "hotfix", "version": "1.1.0",
                      "package_name": "pkg.zip"})");
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(read_file(bundle / "resource" / "a.json"), "new a");
        // The installed file has the extension .jsonc although the package brings a .json; the
        // version is expected in the installed one, which was read-only.
        EXPECT_THAT(read_file(bundle / "interface.jsonc"), HasSubstr("\"1.1.0\""));
        // The package brings no pipeline files, so the folder stays away once it is removed, while
        // data.txt beside it must survive.
        EXPECT_FALSE(fs::exists(inst.root() / "res" / "pipeline"));
        EXPECT_EQ(read_file(inst.root() / "res" / "data.txt"), "resource data");
        EXPECT_FALSE(fs::exists(inst.root() / "backup" / "resource"));
        EXPECT_EQ(test_support::transaction_leftovers(inst.root()), std::set<std::string>{});
        EXPECT_EQ(inst.starts(1).size(), 1u);
    }
}

TEST(WindowsFileSystem, NamesThatDifferOnlyInLetterCaseAreOneFileAndTheLaterWins) {
    Installation inst;
    // The order of the members decides the result: readme.txt comes after Readme.TXT, so "second"
    // must win. In the same way dir and DIR must become one folder that holds both a.txt and
    // b.txt.
    write_zip(inst.new_version() / "pkg.zip", {{"Readme.TXT", "first"},
                                               {"dir/a.txt", "a"},
                                               {"readme.txt", "second"},
                                               {"DIR/b.txt", "b"}});
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(inst.root() / "readme.txt"), "second");
    EXPECT_EQ(read_file(inst.root() / "dir" / "a.txt"), "a");
    EXPECT_EQ(read_file(inst.root() / "dir" / "b.txt"), "b");
    // The iterator yields the name as stored, and path comparison here is sensitive to case, so
    // both spellings are accepted and counted. Two separate files would give 2.
    size_t readmes = 0;
    for (const auto& entry : fs::directory_iterator(inst.root())) {
        readmes +=
            entry.path().filename() == "readme.txt" || entry.path().filename() == "Readme.TXT";
    }
    EXPECT_EQ(readmes, 1u);
    // The message counts members, not resulting files: four members make three files, yet all four
    // count as unpacked.
    EXPECT_THAT(result.out, HasSubstr("[解压] 解压完成，共成功解压 4/4 个文件\n"));
    EXPECT_EQ(test_support::transaction_leftovers(inst.root()), std::set<std::string>{});
}

// 8 folders of 49 characters: about 400 characters below the root, beyond MAX_PATH.
std::string deep_folder() {
    std::string folder;
    // The parts run from "p…p0" to "p…p7", so the result has 8 * 49 + 7 = 399 characters. Each
    // part stays well below the limit of 255 for a single name; only the whole path is too long.
    // The digit is a single character, which holds for up to ten folders.
    for (int i = 0; i < 8; ++i) {
        folder += (i == 0 ? "" : "/") + std::string(48, 'p') + static_cast<char>('0' + i);
    }
    return folder;
}

// A full update moves the whole old installation aside and removes it once the new one is in;
// when the copy fails part-way (a file of the installation's protected "config" stands where
// the package has a folder), everything moved aside comes back, the deep file with it.
TEST(WindowsFileSystem, AFullUpdateReplacesAndRestoresAnInstallationWithPathsBeyondMaxPath) {
    const std::string old_file = deep_folder() + "/old.txt";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "copy fails part-way" : "update applied");
        Installation inst;
        write_file(inst.root() / updater::path_from_utf8(old_file), "old deep");
        write_file(inst.root() / "a.txt", "old a");
        write_file(inst.root() / "config" / "blocked", "a file where the package has a folder");
        // Guards the premise: with a shorter path the test would pass without touching the limit.
        ASSERT_GT((inst.root() / updater::path_from_utf8(old_file)).native().size(), 260u);
        std::vector<test_support::FixtureMember> entries = {
            {updater::halvex_executable_name(), read_file(HALVEX_STANDIN_BIN)}, {"a.txt", "new a"}};
        if (fails) {
            entries.push_back({"config/blocked/inner.txt", "x"});
        }
        write_zip(inst.new_version() / "pkg.zip", entries);
        test_support::write_metadata(inst, FULL_METADATA);
        const auto before = test_support::installation_tree(inst);
        // If the snapshot had missed the deep file, the comparison after the failed copy could not
        // notice its loss. The key uses forward slashes, as deep_folder() does.
        ASSERT_TRUE(before.contains(old_file));

        const auto result = inst.run_updater({"-update"});
        if (fails) {
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            EXPECT_EQ(test_support::tree_difference(test_support::installation_tree(inst), before),
                      "");
            EXPECT_EQ(read_file(inst.root() / updater::path_from_utf8(old_file)), "old deep");
        } else {
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_EQ(read_file(inst.root() / "a.txt"), "new a");
            // This is the first folder of the chain, so its absence proves that everything below
            // it is gone too.
            EXPECT_FALSE(updater::path_is_taken(inst.root() / (std::string(48, 'p') + "0")));
            EXPECT_EQ(inst.starts(1).size(), 1u);
        }
        // Nothing of the old installation stays aside, in the workspace or anywhere in the root.
        EXPECT_EQ(test_support::transaction_leftovers(inst.root()), std::set<std::string>{});
    }
}

// A mirror hotfix deletes a listed path that lies beyond MAX_PATH, and only that one.
TEST(WindowsFileSystem, AMirrorHotfixDeletesAListedPathBeyondMaxPath) {
    Installation inst;
    const std::string listed = deep_folder() + "/gone.txt";
    const std::string kept = deep_folder() + "/kept.txt";
    write_file(inst.root() / updater::path_from_utf8(listed), "listed");
    write_file(inst.root() / updater::path_from_utf8(kept), "kept");
    // The path is spliced into the JSON text unescaped. That works because it holds only letters,
    // digits, dots and forward slashes; backslashes would have to be doubled.
    write_zip(inst.new_version() / "pkg.zip",
              {{"change.json", R"({"deleted": [")" + listed + R"("]})"}, {"new.txt", "new"}});
    test_support::write_metadata(inst, R"({"source": "mirror", "mode": "hotfix"})");

    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_FALSE(updater::path_is_taken(inst.root() / updater::path_from_utf8(listed)));
    // Both files share one folder, so deleting the folder instead of the listed file would fail
    // here.
    EXPECT_EQ(read_file(inst.root() / updater::path_from_utf8(kept)), "kept");
    EXPECT_EQ(read_file(inst.root() / "new.txt"), "new");
    EXPECT_EQ(test_support::transaction_leftovers(inst.root()), std::set<std::string>{});
}

}  // namespace
