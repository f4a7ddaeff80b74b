/*
 * Makes key pairs, signs packages and checks their signatures from the command line. run_sign_tool
 * matches the command together with its argument count and calls one of three functions, which
 * report success by their return value and most failures by throwing. It turns whatever
 * std::exception escapes them into one error line and status 1, while arguments that match no form
 * get the usage text and status 2.
 */
#include "app/sign_tool.hpp"

#include <exception>
#include <stdexcept>

#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "control/package_signature.hpp"
#include "control/workspace.hpp"
#include "fs/fs_ops.hpp"
#include "system/console.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE =
    "usage: halvex-sign keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
    "       halvex-sign sign PRIVATE_KEY_FILE PACKAGE VERSION [--allow-downgrade]\n"
    "       halvex-sign verify PUBLIC_KEY_FILE PACKAGE";

// A failure that the tool reports in one line.
class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The permissions are checked before the file is read, so a key that others may read is never
// used. Whitespace is stripped because keygen ends the line with a newline; what remains must
// decode to exactly 32 bytes.
Ed25519Seed read_private_key(const fs::path& path) {
    if (readable_by_others(path)) {
        throw ToolError(path_to_utf8(path) +
                        ": the private key file may be read by others; allow its owner alone "
                        "(chmod 600)");
    }
    const std::string text = read_whole_file(path);
    const auto seed = base64_decode_exactly<32>(strip_whitespace(text));
    if (!seed) {
        throw ToolError(path_to_utf8(path) + ": not a private key written by halvex-sign keygen");
    }
    return *seed;
}

int keygen(const fs::path& private_file, const fs::path& public_file) {
    // Both paths are checked before either file is written, so that a taken public key path does
    // not leave a lone private key behind.
    for (const fs::path& path : {private_file, public_file}) {
        if (path_is_taken(path)) {
            throw ToolError(path_to_utf8(path) + " exists already; a key is never overwritten");
        }
    }
    const Ed25519Seed seed = ed25519_new_seed();
    write_private_file(private_file, base64_encode(seed) + "\n");
    write_new_file(public_file, base64_encode(ed25519_public_key(seed)) + "\n");
    console_line("private key: " + path_to_utf8(private_file));
    console_line("public key:  " + path_to_utf8(public_file));
    return 0;
}

int sign(const fs::path& private_file, const fs::path& package, const std::string& version,
         bool allow_downgrade) {
    const Ed25519Seed seed = read_private_key(private_file);
    // Checked before signing, so a bad version leaves no signature file. The two tests are
    // separate: a lone 0xff byte, for example, is not valid UTF-8.
    if (!is_valid_signed_version(version) || !is_valid_utf8(version)) {
        throw ToolError("the version must be non-empty UTF-8 text without control characters");
    }
    const PackageSignature signature = sign_package(package, seed, version, allow_downgrade);
    const fs::path signature_path = signature_file_of(package);
    // Written atomically, so that a reader does not find a half-written signature beside the
    // package.
    write_file_atomically(signature_path, signature_file_text(signature));
    console_line("signed " + path_to_utf8(package) + " as version " + version + ": " +
                 path_to_utf8(signature_path));
    return 0;
}

int verify(const fs::path& public_file, const fs::path& package) {
    const auto keys = parse_trusted_keys(read_whole_file(public_file), path_to_utf8(public_file));
    // A key file that parses but lists nothing is reported as such, not as an invalid signature.
    if (keys.empty()) {
        throw ToolError(path_to_utf8(public_file) + " holds no key");
    }
    try {
        const CheckedPackage checked = check_package_signature(package, keys, std::nullopt);
        console_line("valid: " + path_to_utf8(package) + " version " + checked.signature.version +
                     (checked.signature.allow_downgrade ? " (downgrade allowed)" : ""));
        return 0;
    } catch (const PackageRefused& refusal) {
        // Only a refusal of the package counts as "not valid". Other failures, such as the missing
        // keys above, pass on to run_sign_tool, which also gives 1 but with the tool's own prefix.
        console_error_line(std::string("not valid: ") + refusal.what());
        return 1;
    }
}

}  // namespace

int run_sign_tool(const std::vector<std::string>& args) {
    const std::string command = args.size() > 1 ? args[1] : std::string();
    try {
        if (command == "keygen" && args.size() == 4) {
            return keygen(path_from_utf8(args[2]), path_from_utf8(args[3]));
        }
        // The count includes the program name: "sign KEY PACKAGE 1.0" makes 5, and a sixth must be
        // the downgrade flag. With "--force" there instead, no branch matches and the usage
        // follows.
        if (command == "sign" && (args.size() == 5 ||
                                  (args.size() == 6 && args[5] == "--allow-downgrade"))) {
            // Six arguments can only mean that the flag was given, so the count serves as
            // allow_downgrade.
            return sign(path_from_utf8(args[2]), path_from_utf8(args[3]), args[4],
                        args.size() == 6);
        }
        if (command == "verify" && args.size() == 4) {
            return verify(path_from_utf8(args[2]), path_from_utf8(args[3]));
        }
    } catch (const std::exception& exc) {
        console_error_line(std::string("halvex-sign: ") + exc.what());
        return 1;
    }
    console_error_line(USAGE);
    return 2;
}

}  // namespace updater
