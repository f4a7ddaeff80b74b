/*
 * Signs update packages and decides whether a signed package may be applied. sign_package hashes a
 * package and signs a text built from its digest, version and downgrade flag, and
 * signature_file_text turns the result into JSON. check_package_signature goes the other way: it
 * parses the JSON, rebuilds the same text, verifies it against the trusted keys and then compares
 * the opened package with the signed size and hash. The version floor links one update to the
 * next: read_version_floor supplies it for the check, and raise_version_floor stores a new one
 * after the package was applied.
 */
#include "control/package_signature.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>

#include "base/json.hpp"
#include "base/lexical_path.hpp"
#include "base/text.hpp"
#include "base/version_order.hpp"
#include "control/update_state.hpp"
#include "control/workspace.hpp"
#include "fs/fs_ops.hpp"
#include "system/log.hpp"
#include "system/sha256.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The keys built in at build time (CMake option HALVEX_UPDATE_PUBLIC_KEYS), separated by spaces.
#ifdef HALVEX_UPDATE_PUBLIC_KEYS
constexpr std::string_view BUILT_IN_KEYS = HALVEX_UPDATE_PUBLIC_KEYS;
#else
constexpr std::string_view BUILT_IN_KEYS;
#endif

// The largest signature file read: a real one is about 300 bytes.
constexpr std::uintmax_t SIGNATURE_FILE_LIMIT = 64 * 1024;

// True for an empty text as well, so the caller checks the length of 64 separately. Upper case is
// refused because check_package_signature compares the hash as text.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The SHA-256 and size of what the open package holds.
PackageDigest digest_of(const PackageFile& file) {
    try {
        return file.digest();
    } catch (const std::system_error& exc) {
        throw PackageRefused(
            fmt::format("无法读取更新包 {}: {}", path_to_utf8(file.path()), exc.code().message()));
    }
}

// The result refers into `object`, which must outlive it; parse_package_signature keeps `record`
// alive until it returns.
const Json& member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw PackageRefused(fmt::format("签名文件缺少 \"{}\"", key));
    }
    return *it;
}

// `expected` follows the Chinese text directly, so callers put a space before Latin text or
// digits: " 1" gives 不是 1. Since this never returns, the code after a failed test may rely on the
// field being valid.
[[noreturn]] void refuse_field(const char* key, const char* expected) {
    throw PackageRefused(fmt::format("签名文件的 \"{}\" 不是{}", key, expected));
}

}  // namespace

std::vector<Ed25519PublicKey> parse_trusted_keys(std::string_view text, const std::string& origin) {
    std::vector<Ed25519PublicKey> keys;
    std::size_t line_number = 0;
    for (const std::string_view line : split_lines(text)) {
        // Counted before the skip below, so the number in the error message is the line's place in
        // the file, comments and blank lines included.
        ++line_number;
        const std::string_view entry = strip_whitespace(line);
        if (entry.empty() || entry.front() == '#') {
            continue;
        }
        const auto key = base64_decode_exactly<32>(entry);
        if (!key) {
            throw BrokenKeyFile(
                fmt::format("{} 第 {} 行不是有效的 Ed25519 公钥（应为 32 字节的标准 base64）",
                            origin, line_number));
        }
        keys.push_back(*key);
    }
    return keys;
}

std::vector<Ed25519PublicKey> load_trusted_keys(const fs::path& key_file) {
    std::string built_in(BUILT_IN_KEYS);
    std::replace(built_in.begin(), built_in.end(), ' ', '\n');
    std::vector<Ed25519PublicKey> keys = parse_trusted_keys(built_in, "内置公钥");
    std::error_code ec;
    // Only a file that is definitely absent ends here. When the lookup itself fails, `ec` is set
    // and the read below is tried, so a failure there becomes BrokenKeyFile and is not taken for
    // "no key file".
    if (!fs::exists(key_file, ec) && !ec) {
        return keys;
    }
    std::string text;
    try {
        text = read_whole_file(key_file);
    } catch (const std::exception& exc) {
        throw BrokenKeyFile(
            fmt::format("无法读取公钥文件 {}: {}", path_to_utf8(key_file), exc.what()));
    }
    const auto from_file = parse_trusted_keys(text, "公钥文件 " + path_to_utf8(key_file));
    keys.insert(keys.end(), from_file.begin(), from_file.end());
    return keys;
}

bool is_valid_signed_version(std::string_view version) {
    // The cast matters where char is signed: the bytes of UTF-8 text such as 测试 would be negative
    // there, count as below 0x20 and be refused.
    return !version.empty() && std::none_of(version.begin(), version.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

std::string signed_text(const PackageSignature& signature) {
    // Signer and checker both build the text here, so any change to it invalidates the signatures
    // already issued. The JSON itself is not signed, which leaves its spacing and key order free.
    // No field can hold a line break, so a version like "1.0\n1" cannot pass itself off as a
    // version line followed by a flag line.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n", SIGNATURE_CONTEXT, signature.sha256, signature.size,
                       signature.version, signature.allow_downgrade ? 1 : 0);
}

std::string signature_file_text(const PackageSignature& signature) {
    Json record = Json::object();
    record["format"] = 1;
    record["sha256"] = signature.sha256;
    record["size"] = signature.size;
    record["version"] = signature.version;
    record["allow_downgrade"] = signature.allow_downgrade;
    record["signature"] = base64_encode(signature.signature);
    return record.dump(2) + "\n";
}

PackageSignature parse_package_signature(std::string_view text) {
    Json record;
    try {
        record = parse_json_document(text);
    } catch (const std::exception& exc) {
        throw PackageRefused(fmt::format("签名文件不是有效的 JSON: {}", exc.what()));
    }
    if (!record.is_object()) {
        throw PackageRefused("签名文件不是 JSON 对象");
    }
    static constexpr const char* KEYS[] = {"format",  "sha256",          "size",
                                           "version", "allow_downgrade", "signature"};
    // Unknown keys are refused here and missing ones by member(), which together demand exactly
    // these six.
    for (const auto& [key, value] : record.items()) {
        if (std::find(std::begin(KEYS), std::end(KEYS), key) == std::end(KEYS)) {
            throw PackageRefused(fmt::format("签名文件含有未知的键 \"{}\"", key));
        }
    }
    const Json& format = member(record, "format");
    if (!format.is_number_integer() || format.get<std::int64_t>() != 1) {
        refuse_field("format", " 1");
    }
    PackageSignature signature;
    const Json& sha256 = member(record, "sha256");
    // The type test must come first: get_ref on a value that is not a string throws a JSON error
    // instead of PackageRefused.
    if (!sha256.is_string() || sha256.get_ref<const std::string&>().size() != 64 ||
        !is_lower_hex(sha256.get_ref<const std::string&>())) {
        refuse_field("sha256", "64 位小写十六进制数");
    }
    signature.sha256 = sha256.get<std::string>();
    const Json& size = member(record, "size");
    // The parser stores a whole number without a minus sign as unsigned, so 3 passes while -1 and
    // 3.5 are refused.
    if (!size.is_number_unsigned()) {
        refuse_field("size", "非负整数");
    }
    signature.size = size.get<std::uint64_t>();
    const Json& version = member(record, "version");
    if (!version.is_string() || !is_valid_signed_version(version.get_ref<const std::string&>())) {
        refuse_field("version", "不含控制字符的非空文本");
    }
    signature.version = version.get<std::string>();
    const Json& allow_downgrade = member(record, "allow_downgrade");
    if (!allow_downgrade.is_boolean()) {
        refuse_field("allow_downgrade", " true 或 false");
    }
    signature.allow_downgrade = allow_downgrade.get<bool>();
    const Json& bytes = member(record, "signature");
    const auto decoded = bytes.is_string()
                             ? base64_decode_exactly<64>(bytes.get_ref<const std::string&>())
                             : std::nullopt;
    if (!decoded) {
        refuse_field("signature", " 64 字节的标准 base64");
    }
    signature.signature = *decoded;
    return signature;
}

PackageSignature sign_package(const fs::path& package, const Ed25519Seed& seed,
                              const std::string& version, bool allow_downgrade) {
    // Checked before the package is opened and hashed; parse_package_signature would refuse a
    // signature file with such a version.
    if (!is_valid_signed_version(version)) {
        throw std::invalid_argument(
            "a version must be a non-empty text without control characters");
    }
    const PackageFile file = PackageFile::open(package);
    PackageSignature signature;
    PackageDigest digest = digest_of(file);
    signature.sha256 = std::move(digest.sha256);
    signature.size = digest.size;
    signature.version = version;
    signature.allow_downgrade = allow_downgrade;
    // Must come last, because signed_text reads the four fields set above.
    signature.signature = ed25519_sign(seed, signed_text(signature));
    return signature;
}

CheckedPackage check_package_signature(const fs::path& package,
                                       const std::vector<Ed25519PublicKey>& keys,
                                       const std::optional<std::string>& floor) {
    const fs::path signature_path = signature_file_of(package);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(signature_path, ec))) {
        throw PackageRefused("缺少签名文件 " + path_to_utf8(signature_path.filename()));
    }
    std::string text;
    try {
        // Tested before the read so that an oversized file is not loaded into memory; exactly
        // 65536 bytes still pass.
        if (fs::file_size(signature_path) > SIGNATURE_FILE_LIMIT) {
            throw PackageRefused("签名文件过大");
        }
        text = read_whole_file(signature_path);
    } catch (const PackageRefused&) {
        // PackageRefused is itself a std::exception, so without this the handler below would
        // report 签名文件过大 as a read failure.
        throw;
    } catch (const std::exception& exc) {
        throw PackageRefused(fmt::format("无法读取签名文件: {}", exc.what()));
    }
    const PackageSignature signature = parse_package_signature(text);
    const std::string message = signed_text(signature);
    // One matching key is enough, and an empty list of keys refuses the package. Verifying before
    // the package is opened means the size, hash, version and flag used below are already known to
    // be signed.
    if (std::none_of(keys.begin(), keys.end(), [&](const Ed25519PublicKey& key) {
            return ed25519_verify(key, message, signature.signature);
        })) {
        throw PackageRefused("签名无效或不是由受信任的公钥签署");
    }

    // From here on the package is read only through this one open file.
    PackageFile file = [&package] {
        // The lambda confines the try block to the open, while `file` stays in scope and non-const
        // so that it can be moved into the result.
        try {
            return PackageFile::open(package);
        } catch (const std::exception& exc) {
            throw PackageRefused(fmt::format("无法打开更新包: {}", exc.what()));
        }
    }();
    const auto [sha256, size] = digest_of(file);
    // A package of another length has another hash too; comparing sizes first gives the more
    // telling reason.
    if (size != signature.size) {
        throw PackageRefused(
            fmt::format("更新包大小 {} 字节与签名中的 {} 字节不符", size, signature.size));
    }
    if (sha256 != signature.sha256) {
        throw PackageRefused("更新包的 SHA-256 与签名不符");
    }

    // With floor 2.0.1, a signed 2.0.0 is refused unless its flag allows the downgrade, and
    // 2.0.0-beta has no order against the floor, so it passes with a warning. The flag is part of
    // the signed text, so editing it in the file breaks the signature.
    if (floor) {
        const auto order = compare_versions(signature.version, *floor);
        if (!order) {
            update_logger->warn("签名版本 {} 与已应用的最高签名版本 {} 无法比较，不做降级检查",
                                signature.version, *floor);
        } else if (*order < 0 && !signature.allow_downgrade) {
            throw PackageRefused(
                fmt::format("签名版本 {} 低于已应用的签名版本 {}，且签名不允许降级",
                            signature.version, *floor));
        }
    }
    return {std::move(file), signature};
}

std::optional<std::string> read_version_floor(const fs::path& state_file) {
    try {
        const std::optional<Json> state = load_update_state(state_file);
        if (!state) {
            return std::nullopt;
        }
        // For a state that is not an object, the test below stops at is_object() and the warning
        // is logged.
        const auto it = state->is_object() ? state->find("highest_signed_version") : state->end();
        if (state->is_object() && it != state->end() && it->is_string()) {
            return it->get<std::string>();
        }
        update_logger->warn("状态文件 {} 中没有已应用的最高签名版本", path_to_utf8(state_file));
    } catch (const std::exception& exc) {
        update_logger->warn("无法读取状态文件 {}: {}", path_to_utf8(state_file), exc.what());
    }
    return std::nullopt;
}

void raise_version_floor(const fs::path& state_file, const std::string& version,
                         const std::optional<std::string>& floor) {
    // `floor` is the caller's value; the file is not read again for the comparison. A missing
    // floor counts as lower than any version. Comparing `version` with itself tells whether it has
    // a numeric order at all.
    const auto order = floor ? compare_versions(version, *floor) : std::optional<int>(1);
    const bool numeric = compare_versions(version, version).has_value();
    // With floor 1.5, 1.10 is stored, while 1.4 and "nightly" leave the floor alone. With floor
    // "beta" there is no order, so the numeric 0.1 replaces it. An allowed downgrade therefore
    // does not lower the floor.
    if (!(order ? *order > 0 : numeric)) {
        return;
    }
    try {
        // A failure to save is logged and not thrown, since the package has already been applied
        // by now.
        change_update_state(state_file,
                            [&](Json& state) { state["highest_signed_version"] = version; });
        update_logger->info("已应用的最高签名版本更新为 {}", version);
    } catch (const std::exception& exc) {
        update_logger->error("无法保存已应用的最高签名版本 {}: {}", version, exc.what());
    }
}

}  // namespace updater
