// libFuzzer target: the archive layer opening an arbitrary byte string as a ZIP archive, with
// both name decodings, and reading every member to its end. Any failure must be a ZipError (or
// another std::exception), never a crash, a hang or unbounded output.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zip_archive.hpp"

namespace {

const std::filesystem::path& archive_path() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("halvex_zip_fuzz_" + std::to_string(::getpid()));
    return path;
}

void open_and_read(updater::NameEncoding encoding) {
    try {
        updater::ZipArchive archive(archive_path(), encoding);
        std::vector<char> buffer(64 * 1024);
        for (const updater::ZipMember& member : archive.members()) {
            try {
                updater::ZipMemberReader reader = archive.open(member);
                std::uint64_t total = 0;
                while (const std::size_t n = reader.read(buffer.data(), buffer.size())) {
                    total += n;
                }
                if (total != member.size) {
                    std::abort();  // a member that ends cleanly has given what it declares
                }
            } catch (const std::exception&) {
                // a damaged member fails on its own
            }
        }
    } catch (const std::exception&) {
        // not an archive, or one that is refused as a whole
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(archive_path().c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    open_and_read(updater::NameEncoding::utf8);
    open_and_read(updater::NameEncoding::flagged_or_cp437);
    return 0;
}
