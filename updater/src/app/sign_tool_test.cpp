/*
 * Runs the signing tool in-process on files in a temporary folder and checks its exit statuses and
 * what it leaves on disk. The first test takes one key pair through signing, verifying and the
 * library's own check, then alters the package. The second covers refusals (status 1) and wrong
 * use (status 2).
 */
#include "app/sign_tool.hpp"

#include <gtest/gtest.h>

#include "control/package_signature.hpp"
#include "control/workspace.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Puts the program name in front, as run_sign_tool expects, and runs it inside console_of. The
// status starts at -1, which the tool does not return, so a call that never ran cannot pass for a
// result.
int tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"halvex-sign"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    test_support::console_of([&] { status = run_sign_tool(argv); });
    return status;
}

TEST(SignTool, KeygenSignVerifyAndTheUpdatersCheckAgree) {
    TempDir dir;
    const std::string secret = (dir.path() / "publisher.key").string();
    const std::string pub = (dir.path() / "publisher.pub").string();
    const std::string package = (dir.path() / "pkg.zip").string();
    write_file(package, "package bytes");

    ASSERT_EQ(tool({"keygen", secret, pub}), 0);
    if (!test_support::ON_WINDOWS) {
        EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // The public path is new here, so the existing private key alone causes the refusal.
    EXPECT_EQ(tool({"keygen", secret, pub + "2"}), 1);  // a key is never overwritten

    ASSERT_EQ(tool({"sign", secret, package, "3.1.0", "--allow-downgrade"}), 0);
    EXPECT_EQ(tool({"verify", pub, package}), 0);
    const auto keys = load_trusted_keys(pub);  // the public key file serves as the updater's
    // 3.1.0 is older than the 4.0 passed here; the package was signed with the downgrade flag.
    const CheckedPackage checked = check_package_signature(package, keys, "4.0");
    EXPECT_EQ(checked.signature.version, "3.1.0");
    EXPECT_TRUE(checked.signature.allow_downgrade);

    // One added byte must be enough to make the old signature invalid.
    write_file(package, "package bytes!");
    EXPECT_EQ(tool({"verify", pub, package}), 1);
}

TEST(SignTool, RefusesWrongUseAKeyOthersMayReadAndBadVersions) {
    TempDir dir;
    const std::string secret = (dir.path() / "k").string();
    const std::string package = (dir.path() / "pkg.zip").string();
    write_file(package, "x");
    ASSERT_EQ(tool({"keygen", secret, secret + ".pub"}), 0);
    // In turn: empty, with a control character, and not valid UTF-8.
    for (const std::string& version : {std::string(""), std::string("1\n2"), std::string("\xff")}) {
        EXPECT_EQ(tool({"sign", secret, package, version}), 1);
    }
    EXPECT_FALSE(fs::exists(signature_file_of(package)));
    if (!test_support::ON_WINDOWS) {
        fs::permissions(secret, fs::perms::group_read, fs::perm_options::add);
        EXPECT_EQ(tool({"sign", secret, package, "1.0"}), 1);
        EXPECT_FALSE(fs::exists(signature_file_of(package)));
    }
    EXPECT_EQ(tool({}), 2);
    EXPECT_EQ(tool({"sign", secret, package}), 2);
    // Six arguments, as with the downgrade flag, but an unknown sixth is wrong use rather than
    // ignored.
    EXPECT_EQ(tool({"sign", secret, package, "1.0", "--force"}), 2);
}

}  // namespace
}  // namespace updater
