/*
 * Tests key lists, the signature file format, the package check and the version floor. The parsing
 * tests work on texts built in memory, while the PackageCheck fixture writes a real zip with a
 * signature beside it, which each test then alters before asking for the reason of the refusal.
 * The expected reasons are pieces of the Chinese messages, so rewording those messages breaks
 * tests here.
 */
#include "control/package_signature.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "control/workspace.hpp"
#include "support/scoped_state.hpp"
#include "support/test_support.hpp"
#include "support/zip_fixture.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_zip;

// Both key pairs are new in each run, so expected values are derived from the seeds and never
// written out.
const Ed25519Seed PUBLISHER = ed25519_new_seed();
const Ed25519Seed STRANGER = ed25519_new_seed();

std::string key_line(const Ed25519Seed& seed) {
    return base64_encode(ed25519_public_key(seed));
}

TEST(TrustedKeys, OneKeyALineWithCommentsAndBlankLines) {
    // Covers a comment, a blank line, spaces around a key, a carriage return and a last line
    // without a line end. The keys must also come back in file order.
    const std::string text =
        "# publisher keys\n\n  " + key_line(PUBLISHER) + " \r\n" + key_line(STRANGER);
    EXPECT_EQ(parse_trusted_keys(text, "keys"),
              (std::vector{ed25519_public_key(PUBLISHER), ed25519_public_key(STRANGER)}));
    EXPECT_TRUE(parse_trusted_keys("", "keys").empty());

    // The 32 bytes of a key take 44 base64 characters. Dropping one leaves 43, which is not a
    // multiple of four.
    for (const std::string& bad : {key_line(PUBLISHER).substr(1),  // 31 bytes and a bit
                                   key_line(PUBLISHER) + " x",     // more on the line
                                   std::string("not a key")}) {
        SCOPED_TRACE(bad);
        try {
            parse_trusted_keys("# ok\n" + key_line(PUBLISHER) + "\n" + bad + "\n", "the file");
            ADD_FAILURE() << "accepted";
        } catch (const BrokenKeyFile& exc) {
            EXPECT_NE(std::string(exc.what()).find("the file 第 3 行"), std::string::npos)
                << exc.what();
        }
    }
}

TEST(TrustedKeys, AMissingFileIsNoKeysAndAnUnreadableOneIsBroken) {
    TempDir dir;
    // load_trusted_keys adds the built-in keys, so this and the count of 1 below hold only in a
    // build without any.
    EXPECT_TRUE(load_trusted_keys(dir.path() / "halvex_update_keys").empty());
    write_file(dir.path() / "halvex_update_keys", key_line(PUBLISHER) + "\n");
    EXPECT_EQ(load_trusted_keys(dir.path() / "halvex_update_keys").size(), 1U);
    fs::remove(dir.path() / "halvex_update_keys");
    // A directory of that name exists, so it gets past the missing-file case and fails in the read
    // instead.
    fs::create_directory(dir.path() / "halvex_update_keys");
    EXPECT_THROW(load_trusted_keys(dir.path() / "halvex_update_keys"), BrokenKeyFile);
}

TEST(SignatureFile, WrittenTextReadsBackAndSignsTheDocumentedLines) {
    PackageSignature signature;
    signature.sha256 = std::string(64, 'a');
    signature.size = 12;
    signature.version = "2.1.0 测试";
    signature.allow_downgrade = true;
    // A nonzero byte makes a lost or reset signature visible. It does not verify for a key, which
    // is fine here because parsing checks only the shape.
    signature.signature[0] = 7;
    const PackageSignature back = parse_package_signature(signature_file_text(signature));
    EXPECT_EQ(signed_text(back),
              "halvex-package-signature-v1\n" + std::string(64, 'a') + "\n12\n2.1.0 测试\n1\n");
    EXPECT_EQ(back.signature, signature.signature);
    // Comparing the whole text covers every field at once.
    EXPECT_EQ(signature_file_text(back), signature_file_text(signature));
}

TEST(SignatureFile, AnyOtherShapeIsRefused) {
    const std::string sha = std::string(64, '0');
    const std::string sig = base64_encode(Ed25519Signature{});
    // Builds a signature file from valid fields, with `value` as JSON text in place of one of
    // them. An empty `value` leaves the key out, and an empty `replace_key` matches none, which
    // gives the valid document.
    const auto document = [&](const std::string& replace_key, const std::string& value) {
        std::string text = "{";
        const std::pair<std::string, std::string> fields[] = {{"format", "1"},
                                                              {"sha256", "\"" + sha + "\""},
                                                              {"size", "3"},
                                                              {"version", "\"1.0\""},
                                                              {"allow_downgrade", "false"},
                                                              {"signature", "\"" + sig + "\""}};
        for (const auto& [key, v] : fields) {
            if (key == replace_key && value.empty()) {
                continue;
            }
            // The text starts as "{", so a size above 1 means a field is already there and a comma
            // is due.
            text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":") +
                    (key == replace_key ? value : v);
        }
        return text + "}";
    };
    // Shows that the unchanged document passes, so each refusal below comes from the one changed
    // field.
    EXPECT_NO_THROW(parse_package_signature(document("", "")));
    // Some entries are nearly right: 64 digits in upper case, or a version whose \n escape becomes
    // a real line break once parsed. Dropping 4 of the signature's 88 characters leaves valid
    // base64, but of 61 bytes instead of 64.
    const std::pair<const char*, std::string> bad[] = {
        {"format", "2"},
        {"format", "\"1\""},
        {"sha256", "\"" + std::string(64, 'A') + "\""},
        {"sha256", "\"" + std::string(63, '0') + "\""},
        {"size", "-1"},
        {"size", "3.5"},
        {"version", "\"\""},
        {"version", "\"1.0\\n1\""},
        {"version", "1"},
        {"allow_downgrade", "0"},
        {"signature", "\"" + sig.substr(4) + "\""},
        {"signature", ""},  // missing
    };
    for (const auto& [key, value] : bad) {
        SCOPED_TRACE(std::string(key) + "=" + value);
        EXPECT_THROW(parse_package_signature(document(key, value)), PackageRefused);
    }
    const std::string valid = document("", "");
    // The last text holds all six valid keys plus one more, so it is the unknown key alone that
    // gets it refused.
    for (const std::string& text : {std::string("[]"), std::string("{"), std::string(""),
                                    valid + " x", std::string("{\"extra\": 1}"),
                                    valid.substr(0, valid.size() - 1) + ",\"comment\": \"\"}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_package_signature(text), PackageRefused);
    }
}

class PackageCheck : public ::testing::Test {
  protected:
    PackageCheck() {
        write_zip(package, {{"app.txt", "new version"}});
        sign("2.0.0");
    }
    // Hashes the package as it is on disk at this moment and overwrites the signature file, so a
    // test that changes the package must call this afterwards to make it valid again.
    void sign(const std::string& version, bool allow_downgrade = false,
              const Ed25519Seed& seed = PUBLISHER) {
        write_file(signature_file_of(package),
                   signature_file_text(sign_package(package, seed, version, allow_downgrade)));
    }
    // Trusts PUBLISHER alone, which is what makes a signature by STRANGER fail.
    CheckedPackage check(const std::optional<std::string>& floor = std::nullopt) {
        return check_package_signature(package, {ed25519_public_key(PUBLISHER)}, floor);
    }
    // The reason of the refusal, or "" when the check passed.
    std::string refusal(const std::optional<std::string>& floor = std::nullopt) {
        // Other exceptions are not caught, so a check that fails with the wrong type fails the
        // test.
        try {
            check(floor);
            return "";
        } catch (const PackageRefused& exc) {
            return exc.what();
        }
    }
    // Replaces the value of `key` in the signature file by `value` (JSON text).
    void edit_signature(const std::string& key, const std::string& value) {
        // The signature is left as it was, so it no longer fits the edited text. `value` is parsed
        // as JSON, so a string needs its own quotes: "\"2.0.1\"", but plain true.
        Json record = Json::parse(read_file(signature_file_of(package)));
        record[key] = Json::parse(value);
        write_file(signature_file_of(package), record.dump());
    }

    // Must stay before `package`, whose initializer uses it: members are initialized in the order
    // of declaration.
    TempDir dir;
    fs::path package = dir.path() / "pkg.zip";
};

TEST_F(PackageCheck, AValidSignatureGivesThePackageOpenedOnce) {
    const CheckedPackage checked = check();
    EXPECT_EQ(checked.signature.version, "2.0.0");
    EXPECT_EQ(checked.file.path(), package);
    EXPECT_NE(checked.file.opened(), nullptr);
}

TEST_F(PackageCheck, EveryChangeAfterSigningIsRefused) {
    const std::string original = read_file(package);
    const struct {
        const char* what;
        std::function<void()> change;
        const char* reason;
    } cases[] = {
        {"a byte of the package",
         [&] {
             // Flipping one bit keeps the length, so the size check passes and the hash has to
             // catch it.
             std::string bent = original;
             bent[bent.size() / 2] ^= 0x01;
             write_file(package, bent);
         },
         "SHA-256"},
        {"the package's length", [&] { write_file(package, original + "x"); }, "大小"},
        {"the hash", [&] { edit_signature("sha256", "\"" + std::string(64, 'b') + "\""); },
         "签名无效"},
        {"the version", [&] { edit_signature("version", "\"2.0.1\""); }, "签名无效"},
        {"the downgrade flag", [&] { edit_signature("allow_downgrade", "true"); }, "签名无效"},
        {"the signature",
         [&] {
             // The bent signature still has 64 bytes, so it parses and is refused by the
             // verification, not for its shape.
             Ed25519Signature bent = sign_package(package, PUBLISHER, "2.0.0", false).signature;
             bent[10] ^= 0x04;
             edit_signature("signature", "\"" + base64_encode(bent) + "\"");
         },
         "签名无效"},
        {"signed by an untrusted key", [&] { sign("2.0.0", false, STRANGER); }, "签名无效"},
        {"no signature file", [&] { fs::remove(signature_file_of(package)); },
         "缺少签名文件 pkg.zip.sig"},
        {"a signature file that is not JSON",
         [&] { write_file(signature_file_of(package), "signed!"); }, "JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case. The package must be restored before signing, because sign()
        // hashes what is on disk, and the assertion proves that the refusal below comes from this
        // case's change.
        write_file(package, original);
        sign("2.0.0");
        ASSERT_EQ(refusal(), "");
        c.change();
        const std::string reason = refusal();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

TEST_F(PackageCheck, TheVersionFloorRefusesOlderSignedVersionsUnlessAllowed) {
    EXPECT_EQ(refusal("2.0.0"), "");  // the same version again
    EXPECT_EQ(refusal("1.9"), "");
    EXPECT_NE(refusal("2.0.1").find("低于已应用的签名版本 2.0.1"), std::string::npos);
    // The same version and floor as the refusal above; only the signed flag differs.
    sign("2.0.0", true);
    EXPECT_EQ(refusal("2.0.1"), "");
    // Signed without the downgrade flag, so it passes below just because the two versions have no
    // order.
    sign("2.0.0-beta");
    LogCapture log;
    EXPECT_EQ(refusal("2.0.1"), "");  // not comparable: no floor, with a warning
    EXPECT_EQ(log.messages("WARNING").size(), 1U);
}

TEST(VersionFloor, RisesOnlyWithHigherNumericVersionsAndKeepsOtherKeys) {
    TempDir dir;
    test_support::ScopedCurrentDir cwd(dir.path());
    const fs::path state = dir.path() / "halvex_state.json";
    EXPECT_EQ(read_version_floor(state), std::nullopt);

    // Neither a file nor a floor exists yet, so the first version is stored and the file is
    // created.
    raise_version_floor(state, "1.5", std::nullopt);
    EXPECT_EQ(read_version_floor(state), "1.5");
    write_file(state, R"({"other": 1, "highest_signed_version": "1.5"})");
    // 1.4 is lower, 1.5.0 is not higher, and "nightly" has no numeric order, so the floor stays
    // for each.
    for (const char* lower_or_odd : {"1.4", "1.5.0", "nightly"}) {
        raise_version_floor(state, lower_or_odd, "1.5");
        EXPECT_EQ(read_version_floor(state), "1.5") << lower_or_odd;
    }
    // Higher because the parts compare as numbers, 10 against 5; compared as text, "1.10" would
    // come before "1.5".
    raise_version_floor(state, "1.10", "1.5");
    EXPECT_EQ(Json::parse(read_file(state)),
              Json::parse(R"({"other": 1, "highest_signed_version": "1.10"})"));

    // A floor that numbers cannot be compared with gives way to a numeric version.
    write_file(state, R"({"highest_signed_version": "beta"})");
    // "beta" and 0.1 have no order, so the numeric version is what decides.
    raise_version_floor(state, "0.1", "beta");
    EXPECT_EQ(read_version_floor(state), "0.1");

    LogCapture log;
    // Broken content gives no floor plus one warning, unlike the missing file at the start of the
    // test, which is an ordinary first run.
    write_file(state, "not json");
    EXPECT_EQ(read_version_floor(state), std::nullopt);
    EXPECT_EQ(log.messages("WARNING").size(), 1U);
}

}  // namespace
}  // namespace updater
