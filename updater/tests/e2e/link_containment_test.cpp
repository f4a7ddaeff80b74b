// End-to-end: symbolic links that already stand in the installation. A link that leads outside
// the installation is never written through: the file fails, the strategy's failure path runs,
// and the place outside is left as it was, byte for byte. A link that leads to a place inside the
// installation is followed.
#include <gtest/gtest.h>

#include "support/strategy_cases.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::FixtureMember;
using test_support::Installation;
using test_support::installation_tree;
using test_support::read_file;
using test_support::snapshot_tree;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_zip;

// A fragment, not the full message, so a record with other words around it still matches. The
// cases below look for it after a failed run.
constexpr const char* REFUSAL = "leads outside the installation";

// A folder outside the installation with a file in it, as a link in the root would point to.
struct Outside {
    TempDir dir;
    // The two files sit where a write through a link would land: t.txt is the target of the file
    // links, and sub/u.txt is where the member lib/sub/u.txt ends up once lib points here. Their
    // contents differ from the package's, so an overwrite shows in the snapshot.
    Outside() {
        write_file(dir.path() / "t.txt", "outside, must stay");
        write_file(dir.path() / "sub" / "u.txt", "outside too");
    }
    fs::path path() const { return dir.path(); }
};

// Each case gets its own installation and outside folder, puts one link into the root and runs the
// updater once. The same expectations hold for the validated extraction and for the full updates,
// whichever part of the path is the link.
TEST(LinkContainmentSlow, ALinkThatLeadsOutsideFailsTheUpdateAndNothingIsWrittenThere) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    const struct {
        const char* name;
        const char* metadata;  // nothing: the validated extraction
        const char* link;      // in the root
        const char* target;    // below the outside folder ("" for the folder itself)
        // Each package also brings an ordinary a.txt. It could be updated without trouble, so
        // finding "old a" again afterwards shows that one refused member undoes or prevents the
        // rest too.
        std::vector<FixtureMember> package;
    } cases[] = {
        {"folder link, validated extraction",
         nullptr,
         "lib",
         "",
         {{"a.txt", "new a"}, {"lib/new.txt", "n"}, {"lib/sub/u.txt", "n"}}},
        {"file link, validated extraction",
         nullptr,
         "conf.txt",
         "t.txt",
         {{"a.txt", "new a"}, {"conf.txt", "n"}}},
        {"dangling file link, validated extraction",
         nullptr,
         "conf.txt",
         "gone.txt",
         {{"a.txt", "new a"}, {"conf.txt", "n"}}},
        {"protected folder link, full update",
         R"({"source": "mirror", "mode": "full"})",
         "config",
         "",
         {{"a.txt", "new a"}, {"config/new.txt", "n"}}},
        {"file link below a protected folder, full update",
         R"({"source": "github", "mode": "full"})",
         "config/conf.txt",
         "t.txt",
         {{"a.txt", "new a"}, {"config/conf.txt", "n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        const Outside outside;
        write_file(inst.root() / "a.txt", "old a");
        write_file(inst.root() / "config" / "keep.json", "{}");
        fs::create_directories((inst.root() / c.link).parent_path());
        // A link cannot be created over an existing name. This matters for the case that links
        // config itself: the folder with keep.json was written just above and has to go first.
        if (fs::exists(inst.root() / c.link)) {
            fs::remove_all(inst.root() / c.link);
        }
        // The target need not exist. For gone.txt the link is made dangling, and writing through
        // it would create a new file outside.
        fs::create_symlink(outside.path() / c.target, inst.root() / c.link);
        write_zip(inst.new_version() / "pkg.zip", c.package);
        if (c.metadata != nullptr) {
            test_support::write_metadata(inst, c.metadata);
        }
        // Both snapshots are taken after the link and the package are in place, so any difference
        // found later comes from the run.
        const auto outside_before = snapshot_tree(outside.path());
        const auto root_before = installation_tree(inst);

        const auto result = inst.run_updater({"-update"});

        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(test_support::tree_difference(snapshot_tree(outside.path()), outside_before), "");
        // Names the dangling case directly: no file was created through the link.
        EXPECT_FALSE(fs::exists(outside.path() / "gone.txt"));
        // Covers the link too, which must neither vanish nor be replaced by a real file or folder.
        EXPECT_EQ(test_support::tree_difference(installation_tree(inst), root_before), "");
        // The refusal may be reported on the console or in the log; one of the two is enough here.
        EXPECT_NE((result.out + inst.log()).find(REFUSAL), std::string::npos) << result.out;
        EXPECT_TRUE(inst.temp_leftovers().empty());
        EXPECT_EQ(inst.starts(1).size(), 1u);
    }
}

TEST(LinkContainment, LinksThatStayInsideTheInstallationAreFollowed) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    Installation inst;
    write_file(inst.root() / "lib2" / "old.txt", "old");
    write_file(inst.root() / "real" / "conf.txt", "old conf");
    // Relative targets are resolved from the folder that holds the link, here the root, so these
    // three links lead to places inside the installation wherever the temporary folder lies.
    fs::create_symlink("lib2", inst.root() / "lib");
    fs::create_symlink("real/conf.txt", inst.root() / "conf.txt");
    // Only the last part of the target is missing. The folder real exists already, because
    // conf.txt was written into it above.
    fs::create_symlink("real/missing.txt", inst.root() / "later.txt");
    write_zip(inst.new_version() / "pkg.zip", {{"lib/new.txt", "new in lib"},
                                               {"conf.txt", "new conf"},
                                               {"later.txt", "made through a dangling link"}});

    const auto result = inst.run_updater({"-update"});

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The results are read at the real places, not through the links. Had the updater replaced a
    // link with a file of its own, the old content would still be found here.
    EXPECT_EQ(read_file(inst.root() / "lib2" / "new.txt"), "new in lib");
    // The linked folder is added to, not exchanged for the package's version of it.
    EXPECT_EQ(read_file(inst.root() / "lib2" / "old.txt"), "old");
    EXPECT_EQ(read_file(inst.root() / "real" / "conf.txt"), "new conf");
    EXPECT_EQ(read_file(inst.root() / "real" / "missing.txt"), "made through a dangling link");
    // The links must survive as links with their relative text unchanged; on anything that is not
    // a link, read_symlink throws and the test fails.
    EXPECT_EQ(fs::read_symlink(inst.root() / "lib"), "lib2");
    EXPECT_EQ(fs::read_symlink(inst.root() / "conf.txt"), "real/conf.txt");
    EXPECT_EQ(fs::read_symlink(inst.root() / "later.txt"), "real/missing.txt");
    EXPECT_EQ(inst.starts(1).size(), 1u);
}

// The repository hotfix's version stamp goes to the bundle's interface file; a link there that
// leads outside fails the hotfix instead of rewriting the file it points to.
TEST(LinkContainment, TheVersionStampIsNeverWrittenThroughALinkThatLeadsOutside) {
    if (const auto why = test_support::symlinks_unavailable()) {
        GTEST_SKIP() << *why;
    }
    Installation inst;
    const Outside outside;
    // The version differs from the 1.1.0 in the metadata, so a stamp written through the link
    // would change these bytes and show in the snapshot.
    write_file(outside.path() / "interface.jsonc", R"({"name": "Demo", "version": "1.0.0"})");
    write_file(inst.root() / "interface.json", R"({"name": "Demo"})");
    write_file(inst.root() / "bundle" / "Demo" / "keep.txt", "bundle file");
    fs::create_symlink(outside.path() / "interface.jsonc",
                       inst.root() / "bundle" / "Demo" / "interface.jsonc");
    write_zip(inst.new_version() / "pkg.zip",
              {{"pkg/interface.json", R"({"name": "Demo"})"}, {"pkg/x.txt", "hotfix file"}});
    test_support::write_metadata(
        inst, R"({"source": "github", "mode": "hotfix", "version": "1.1.0", "package_name": "p"})");
    const auto outside_before = snapshot_tree(outside.path());

    const auto result = inst.run_updater({"-update"});

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(test_support::tree_difference(snapshot_tree(outside.path()), outside_before), "");
    // Replacing the link with a regular file would also leave the outside file alone, so the link
    // itself is checked as well.
    EXPECT_TRUE(fs::is_symlink(inst.root() / "bundle" / "Demo" / "interface.jsonc"));
    EXPECT_NE(inst.log().find(REFUSAL), std::string::npos);
}

}  // namespace
