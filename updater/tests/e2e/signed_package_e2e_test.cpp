// End-to-end: the real HalvexUpdater with trusted keys beside it. A package is applied only with a
// valid signature by one of them; a refused package leaves the installation as it was and is
// deleted with its signature and metadata; the version floor holds across runs; the recovery mode
// checks a retired package's signature again.
#include <gtest/gtest.h>

#include "control/package_signature.hpp"
#include "control/workspace.hpp"
#include "support/installation.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Installation;
using test_support::read_file;
using test_support::TreeSnapshot;
using test_support::write_file;
using test_support::write_zip;
using namespace updater;

// The seed is created once per test process and shared by the tests below, so a signature made in
// one helper matches the public key installed by another.
const Ed25519Seed PUBLISHER = ed25519_new_seed();

// An installation that trusts PUBLISHER, with one file of the old version.
struct SignedInstallation : Installation {
    // The text of app.txt is what the tests read afterwards: "old" means no package was applied.
    SignedInstallation() {
        // The # line ahead of the key makes runs with this key file read past a comment too.
        trust_keys("# the publisher\n" + base64_encode(ed25519_public_key(PUBLISHER)) + "\n");
        write_file(root() / "app.txt", "old");
    }
    fs::path package() const { return new_version() / "pkg.zip"; }
    // A package that replaces app.txt with `content`, signed as `version`; metadata that asks
    // for a full update when `full`.
    void offer(const std::string& content, const std::string& version, bool allow_downgrade = false,
               bool full = false) {
        // The archive has to be on disk before it is signed, because the signature record carries
        // its SHA-256. Rewriting the package later without a new signature makes the two disagree.
        write_zip(package(), {{"app.txt", content}});
        write_file(
            signature_file_of(package()),
            signature_file_text(sign_package(package(), PUBLISHER, version, allow_downgrade)));
        // Without metadata the updater extracts in place and deletes the package; a full update
        // moves it to update_back. Tests that need the retired package therefore pass full.
        if (full) {
            write_file(new_version() / "update_metadata.json",
                       R"({"source": "github", "mode": "full", "version": ")" + version + "\"}");
        }
    }
    // Runs write their own state, results and log under update and debug, so those folders are
    // left out and equal snapshots mean the installed files did not change.
    TreeSnapshot installed() const {
        return test_support::snapshot_tree(root(), std::vector<std::string>{"update", "debug"});
    }
};

TEST(SignedPackage, AValidSignatureIsAppliedByEveryFlowAndRetiredWithThePackage) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full update" : "in-place extraction");
        SignedInstallation inst;
        inst.offer("new", "2.0", false, full);
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(read_file(inst.root() / "app.txt"), "new");
        EXPECT_NE(inst.log().find("更新包签名校验通过: version=2.0"), std::string::npos);
        // The whole state file is compared. This recorded version is the floor that later runs
        // measure a package against.
        EXPECT_EQ(Json::parse(read_file(inst.root() / "update" / "halvex_state.json")),
                  Json::parse(R"({"highest_signed_version": "2.0"})"));
        EXPECT_TRUE(fs::is_empty(inst.new_version()));
        if (full) {  // the in-place extraction deletes its package itself
            // The signature has to travel with the retired package, since the recovery asks for it
            // again.
            EXPECT_TRUE(fs::exists(inst.update_back() / "pkg.zip.sig"));
        }
    }
}

// Sets the text value of `key` in the package's signature file.
void edit(const SignedInstallation& inst, const char* key, const std::string& value) {
    // Only the one field changes and nothing is signed again, so the old signature no longer fits
    // a changed sha256 or version.
    Json record = Json::parse(read_file(signature_file_of(inst.package())));
    record[key] = value;
    write_file(signature_file_of(inst.package()), record.dump());
}

TEST(SignedPackage, ARefusedPackageChangesNothingAndIsDeleted) {
    const struct {
        const char* what;
        std::function<void(const SignedInstallation&)> spoil;
        const char* reason;
    } cases[] = {
        {"a changed package",
         [](const SignedInstallation& inst) {
             // "bad" and "new" are both three bytes long, so a size check could not tell the
             // archives apart; the hash must.
             write_zip(inst.package(), {{"app.txt", "bad"}});  // the same size
         },
         "SHA-256"},
        {"a changed hash",
         [](const SignedInstallation& inst) { edit(inst, "sha256", std::string(64, 'f')); },
         "签名无效"},
        {"a changed version",
         [](const SignedInstallation& inst) { edit(inst, "version", "2.0.1"); }, "签名无效"},
        {"a changed signature",
         [](const SignedInstallation& inst) {
             // Flipping one bit of a real signature keeps its length and encoding right, so only
             // the cryptographic check can refuse it.
             Ed25519Signature bent =
                 sign_package(inst.package(), PUBLISHER, "2.0", false).signature;
             bent[0] ^= 0x01;
             edit(inst, "signature", base64_encode(bent));
         },
         "签名无效"},
        {"no signature file",
         [](const SignedInstallation& inst) { fs::remove(signature_file_of(inst.package())); },
         "缺少签名文件 pkg.zip.sig"},
        {"a malformed signature file",
         [](const SignedInstallation& inst) {
             // This is valid JSON that lacks the remaining fields, so the refusal comes from
             // reading the record, before any signature is checked.
             write_file(signature_file_of(inst.package()), "{\"format\": 1}");
         },
         "签名文件缺少"},
        {"an untrusted signer",
         [](const SignedInstallation& inst) {
             // The signature is correct for this package and version, but its key was made on the
             // spot and is not in the key file. The reason is the same as for a damaged signature.
             write_file(signature_file_of(inst.package()),
                        signature_file_text(
                            sign_package(inst.package(), ed25519_new_seed(), "2.0", false)));
         },
         "签名无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SignedInstallation inst;
        // A full update is offered so that metadata also lies beside the package and its deletion
        // can be checked.
        inst.offer("new", "2.0", false, true);
        c.spoil(inst);
        const TreeSnapshot before = inst.installed();
        const auto result = inst.run_updater({"-update"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(std::string("更新包签名校验失败: ")), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(inst.installed(), before);
        EXPECT_TRUE(fs::is_empty(inst.new_version()));  // package, signature and metadata
        // A refusal must not keep the user from the main application, which is started all the
        // same.
        EXPECT_TRUE(inst.halvex_start_logged());
        const Json outcome = Json::parse(read_file(inst.root() / "update" / "last_result.json"));
        EXPECT_EQ(outcome["outcome"], "failed");
        // rfind with position 0 matches only at the start, so the message must begin with this
        // prefix, while stderr may hold it anywhere.
        EXPECT_EQ(outcome["message"].get<std::string>().rfind("更新包签名校验失败: ", 0), 0U)
            << outcome["message"];
    }
}

TEST(SignedPackage, TheVersionFloorRefusesADowngradeUntilTheSignatureAllowsIt) {
    SignedInstallation inst;
    inst.offer("v3", "3.0");
    // The rest of the test needs the floor at 3.0, so a failure here ends it.
    ASSERT_EQ(inst.run_updater({"-update"}).status, 0);

    inst.offer("v2", "2.9");
    const auto refused = inst.run_updater({"-update"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("签名版本 2.9 低于已应用的签名版本 3.0"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(inst.root() / "app.txt"), "v3");

    // The refused package was deleted, so it is offered again with the same content and version.
    // Only the downgrade permission inside the signature differs.
    inst.offer("v2", "2.9", true);
    EXPECT_EQ(inst.run_updater({"-update"}).status, 0);
    EXPECT_EQ(read_file(inst.root() / "app.txt"), "v2");
    // The floor stays at the highest version applied.
    EXPECT_NE(read_file(inst.root() / "update" / "halvex_state.json").find("\"3.0\""),
              std::string::npos);
}

TEST(SignedPackage, RecoveryChecksTheRetiredSignatureAgain) {
    SignedInstallation inst;
    inst.offer("new", "2.0", false, true);
    ASSERT_EQ(inst.run_updater({"-update"}).status, 0);
    // Damaging the file first makes a recovery visible: it must turn "damaged" back into "new".
    write_file(inst.root() / "app.txt", "damaged");

    EXPECT_EQ(inst.run_updater({}, "2\n\n").status, 0);
    EXPECT_EQ(read_file(inst.root() / "app.txt"), "new");

    write_file(inst.root() / "app.txt", "damaged");
    // With the signature gone the retired package alone is not enough: the run ends with status 1,
    // app.txt stays damaged and the package is removed from update_back.
    fs::remove(inst.update_back() / "pkg.zip.sig");
    const auto refused = inst.run_updater({}, "2\n\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("缺少签名文件"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(inst.root() / "app.txt"), "damaged");
    EXPECT_FALSE(fs::exists(inst.update_back() / "pkg.zip"));
}

TEST(SignedPackage, TheAttemptLimitDeletesTheSignatureWithThePackage) {
    SignedInstallation inst;
    inst.offer("new", "2.0");
    // The package is validly signed, so it is the count of 3 attempts that gets it discarded. This
    // is written after offer, which adds no metadata of its own here.
    write_file(inst.new_version() / "update_metadata.json", R"({"source": "x", "attempts": 3})");
    EXPECT_EQ(inst.run_updater({"-update"}).status, 1);
    EXPECT_TRUE(fs::is_empty(inst.new_version()));
}

TEST(SignedPackage, ABrokenKeyFileEndsTheRunAndKeepsThePackage) {
    SignedInstallation inst;
    inst.offer("new", "2.0");
    // This replaces the good key file. The bad text is its first line, which is the line number
    // the error must name.
    inst.trust_keys("not a key\n");
    const auto result = inst.run_updater({"-update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("halvex_update_keys 第 1 行不是有效的 Ed25519 公钥"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(inst.root() / "app.txt"), "old");
    // The key file is at fault, not the package, so the package stays for a later run, unlike one
    // refused for its signature.
    EXPECT_TRUE(fs::exists(inst.package()));
    EXPECT_TRUE(inst.halvex_start_logged());
}

}  // namespace
