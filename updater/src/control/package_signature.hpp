// Signed packages. A publisher that ships trusted Ed25519 public keys with the application (the
// file halvex_update_keys beside the updater, and/or keys built in) has every package checked
// before it is applied: the signature file beside the package must be signed by one of those
// keys and must name the package's exact size and SHA-256. The package is opened once for the
// check and applied from that same open file. A version floor (the highest signed version
// applied, kept in update/halvex_state.json) refuses older signed packages unless their
// signature allows the downgrade. Without any key, packages are applied unchecked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fs/package_file.hpp"
#include "system/ed25519.hpp"

namespace updater {

// The file of trusted keys, in the folder of the updater's program.
inline constexpr const char* TRUSTED_KEYS_FILE_NAME = "halvex_update_keys";

// The first line of the text that a package signature signs.
inline constexpr const char* SIGNATURE_CONTEXT = "halvex-package-signature-v1";

// A file of trusted keys (or a built-in key) that holds something other than keys.
class BrokenKeyFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A package that must not be applied; what() says why, in the words the user sees.
class PackageRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The keys in `text`: each line one key, the standard base64 of its 32 bytes; empty lines and
// lines that start with "#" are passed over, and spaces around a key too. Throws BrokenKeyFile,
// naming `origin` and the line, for any other line.
std::vector<Ed25519PublicKey> parse_trusted_keys(std::string_view text, const std::string& origin);

// The keys built into this program and those in `key_file` when it exists (a link to a regular
// file counts). Throws BrokenKeyFile when either holds anything else, or when `key_file` exists
// but cannot be read.
std::vector<Ed25519PublicKey> load_trusted_keys(const std::filesystem::path& key_file);

// The content of a signature file.
struct PackageSignature {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    std::string version;
    bool allow_downgrade = false;
    Ed25519Signature signature{};
};

// Whether `version` may stand in a signature: a non-empty text without control characters (the
// signed text is made of lines).
bool is_valid_signed_version(std::string_view version);

// The exact text that `signature` signs: five lines, each ending in "\n".
std::string signed_text(const PackageSignature& signature);

// The signature file's text: one JSON object with the keys in their documented order.
std::string signature_file_text(const PackageSignature& signature);

// Reads a signature file's text. Throws PackageRefused for anything but a JSON object with
// exactly the six keys and their types: "format" 1, "sha256" 64 lower-case hexadecimal digits,
// "size" a whole number, "version" a non-empty text without control characters,
// "allow_downgrade" true or false, and "signature" the base64 of 64 bytes.
PackageSignature parse_package_signature(std::string_view text);

// Signs the package at `package` with the private key `seed`: its size and SHA-256, read once,
// with `version` and `allow_downgrade`. Throws std::invalid_argument for a version that
// is_valid_signed_version refuses, and PackageRefused when the package cannot be read.
PackageSignature sign_package(const std::filesystem::path& package, const Ed25519Seed& seed,
                              const std::string& version, bool allow_downgrade);

// A package that passed the check: the file that was read, and what its signature said.
struct CheckedPackage {
    PackageFile file;
    PackageSignature signature;
};

// Opens the package once and checks it against its signature file (signature_file_of) and
// `keys` (at least one): the signature must be valid for one of the keys, and the package's
// size and SHA-256, read through the opened file, must be the signed ones. Then the version
// floor: a signed version lower than `floor` is refused unless its signature allows the
// downgrade; versions that are not comparable (compare_versions) pass, with a WARNING. Throws
// PackageRefused saying why.
CheckedPackage check_package_signature(const std::filesystem::path& package,
                                       const std::vector<Ed25519PublicKey>& keys,
                                       const std::optional<std::string>& floor);

// The version floor in `state_file`: nothing when the file is missing, and nothing with a
// WARNING when it cannot be read or holds no text under "highest_signed_version".
std::optional<std::string> read_version_floor(const std::filesystem::path& state_file);

// After a signed package of `version` was applied: raises the floor in `state_file` (written
// atomically, other keys kept) when `version` is higher than `floor`, or when there was no
// floor or it cannot be compared with a numeric `version`. A failure is logged as an ERROR.
void raise_version_floor(const std::filesystem::path& state_file, const std::string& version,
                         const std::optional<std::string>& floor);

}  // namespace updater
