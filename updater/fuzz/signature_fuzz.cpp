// libFuzzer target: the readers of what a publisher ships beside the updater and its packages.
// The input is read as a signature file (a value, or a refusal that says why) and as a file of
// trusted keys (keys, or a refusal that names the line); nothing else may come out of either.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/package_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const updater::PackageSignature signature = updater::parse_package_signature(text);
        // What was read writes back as a file that reads the same.
        const updater::PackageSignature again =
            updater::parse_package_signature(updater::signature_file_text(signature));
        if (updater::signed_text(again) != updater::signed_text(signature) ||
            again.signature != signature.signature) {
            __builtin_trap();
        }
    } catch (const updater::PackageRefused&) {
    }
    try {
        updater::parse_trusted_keys(text, "fuzz");
    } catch (const updater::BrokenKeyFile&) {
    }
    return 0;
}
